#pragma once

#include "base/Expected.hpp"

#include <QByteArray>
#include <QString>

#include <functional>

namespace quillo::app {

// Why an on-device transcription failed, as the user should read it.
struct LocalTranscriptionError {
    QString text;
    QString description() const { return text; }
};

// What the session controller needs of on-device recognition: load the model set once, then turn
// a recording (the bytes of a WAV file) into text. Completions arrive on the main thread.
class LocalTranscriber {
public:
    using LoadResult = Expected<void, LocalTranscriptionError>;
    using Result = Expected<QString, LocalTranscriptionError>;

    virtual ~LocalTranscriber() = default;

    virtual void loadModel(std::function<void(LoadResult)> done) = 0;
    virtual void transcribe(QByteArray audioData, std::function<void(Result)> done) = 0;
};

} // namespace quillo::app
