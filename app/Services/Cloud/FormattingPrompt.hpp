#pragma once

#include <QString>
#include <QStringList>

namespace quillo::app {

// The system prompt of AI formatting: the cleanup rules, then the user's vocabulary when there
// is one, then worked examples.
QString buildFormattingSystemPrompt(const QStringList& vocabulary);

} // namespace quillo::app
