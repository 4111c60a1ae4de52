#pragma once

#include "app/Services/Cloud/CloudError.hpp"
#include "base/Expected.hpp"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillo::app {

// Reading the cloud's answers. They come from the network, so any bytes at all must end in a
// value or a typed error.

// The transcript from a verbose transcription answer: the segments that are likely speech and
// confident enough, joined as they are, or the top-level text when there are no segments.
Expected<QString, CloudError> transcriptFromVerboseJson(const QByteArray& body);

// The first choice's content of a chat completion; every choice must be well formed.
Expected<QString, CloudError> contentFromChatCompletion(const QByteArray& body);

// The message of an error answer ({"error":{"message":...}}), when there is one.
std::optional<QString> errorBodyMessage(const QByteArray& body);

} // namespace quillo::app
