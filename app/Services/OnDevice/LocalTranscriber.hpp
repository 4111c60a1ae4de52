#pragma once

#include "app/Services/Recording/RecordedAudio.hpp"
#include "app/State/VocabularyBoostStrength.hpp"
#include "base/Expected.hpp"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>

namespace quillo::app {

// Why an on-device transcription failed, as the user should read it.
struct LocalTranscriptionError {
    QString text;
    QString description() const { return text; }
};

// What the session controller needs of on-device recognition: load the model set (again after an
// unload), then turn
// a recording's samples into text, leaning towards the personal vocabulary's terms when asked.
// Completions arrive on the main thread.
class LocalTranscriber {
public:
    using LoadResult = Expected<void, LocalTranscriptionError>;
    using Result = Expected<QString, LocalTranscriptionError>;
    using BoostResult = Expected<void, LocalTranscriptionError>;

    virtual ~LocalTranscriber() = default;

    virtual void loadModel(std::function<void(LoadResult)> done) = 0;
    // Frees the model's memory; the next transcription (or loadModel) loads it again.
    virtual void unloadModel() = 0;
    virtual bool isLoaded() const = 0;
    virtual void transcribe(RecordedAudio audio, std::function<void(Result)> done) = 0;
    // The terms every later transcription leans towards, and how hard; no strength (or no
    // terms) turns that off. Never blocks: it takes effect before the next transcription, and
    // `applied` hears (on the main thread) each time the engine takes it, or why it cannot.
    virtual void boostVocabulary(QStringList terms, std::optional<VocabularyBoostStrength> strength,
                                 std::function<void(BoostResult)> applied) = 0;

    // Where the recorder hands a recording's samples as they are captured: mono blocks at the
    // capture rate, in order, from the recorder's writer thread.
    using SampleFeed = std::function<void(std::span<const float> block, double sampleRate)>;
    // The words recognised so far while a dictation is recorded, on the main thread.
    using PreviewHandler = std::function<void(const QString& text)>;
    // A dictation begins: when the model is loaded, a long recording is decoded window by
    // window while it is recorded, from what the returned feed is given, and the next
    // transcribe() only finishes it (with the text of the whole recording). With a `preview`
    // handler, the text the recording so far gives is worked out about once a second and
    // handed to it until the dictation ends. None: the finished recording is transcribed as a
    // whole.
    virtual SampleFeed beginEarlyTranscription(PreviewHandler preview) {
        (void)preview;
        return {};
    }
    // The dictation begun last ends without being transcribed: what was decoded of it is
    // dropped, and a decode still running is abandoned.
    virtual void cancelEarlyTranscription() {}
    // Whether the engine is at work outside a transcription (decoding a recording ahead), so
    // the model must stay in memory.
    virtual bool isBusy() const { return false; }
};

} // namespace quillo::app
