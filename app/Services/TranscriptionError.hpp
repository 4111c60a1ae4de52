#pragma once

#include "app/Services/CloudError.hpp"

#include <QString>

namespace quillo::app {

// A failure of the cloud transcription client, with the text the user sees.
struct TranscriptionError : CloudError {
    QString description() const;
};

} // namespace quillo::app
