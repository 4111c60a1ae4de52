#pragma once

#include "app/Services/Cloud/CloudError.hpp"

#include <QString>

namespace quillo::app {

// A failure of the AI formatting client. The controller types the raw transcript instead, so
// these texts only reach a developer.
struct LLMError : CloudError {
    QString description() const;
};

} // namespace quillo::app
