#pragma once

#include "app/Services/RecordedAudio.hpp"
#include "base/Expected.hpp"

#include <QString>

#include <functional>

namespace quillo::app {

// Why an on-device transcription failed, as the user should read it.
struct LocalTranscriptionError {
    QString text;
    QString description() const { return text; }
};

// What the session controller needs of on-device recognition: load the model set once, then turn
// a recording's samples into text. Completions arrive on the main thread.
class LocalTranscriber {
public:
    using LoadResult = Expected<void, LocalTranscriptionError>;
    using Result = Expected<QString, LocalTranscriptionError>;

    virtual ~LocalTranscriber() = default;

    virtual void loadModel(std::function<void(LoadResult)> done) = 0;
    virtual void transcribe(RecordedAudio audio, std::function<void(Result)> done) = 0;
};

} // namespace quillo::app
