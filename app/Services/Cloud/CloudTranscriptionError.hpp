#pragma once

#include "app/Services/Cloud/CloudError.hpp"

#include <QString>

namespace quillo::app {

// A failure of the cloud transcription client, with the text the user sees.
struct CloudTranscriptionError : CloudError {
    QString description() const;
};

} // namespace quillo::app
