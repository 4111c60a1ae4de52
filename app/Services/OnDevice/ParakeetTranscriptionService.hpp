#pragma once

#include "app/Services/OnDevice/LocalTranscriber.hpp"
#include "speech/ModelSet/ModelStore.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillo::speech {
class Recognizer;
struct VocabularyBoosting;
} // namespace quillo::speech

namespace quillo::app {

class EarlyTranscription;

// On-device recognition for the application: loads the v3 model set from the model folder into
// the engine, turns a recording's samples into text and closes the text with a punctuation mark.
// Lives on the main thread; the engine's blocking work runs on the thread pool and every
// completion comes back to the main thread. Transcriptions run one at a time, in order, and the
// vocabulary boosting the engine decodes with is changed only between them.
class ParakeetTranscriptionService : public QObject, public LocalTranscriber {
    Q_OBJECT
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY isLoadedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    static constexpr float defaultConfidenceThreshold = 0.3F;

    // The application's instance, loading from ModelPaths::parakeetV3.
    static ParakeetTranscriptionService& shared();

    explicit ParakeetTranscriptionService(QString modelFolder, QObject* parent = nullptr);
    ~ParakeetTranscriptionService() override;

    bool isLoaded() const override { return isLoaded_; }
    bool isLoading() const { return isLoading_; }
    float confidenceThreshold() const { return confidenceThreshold_; }
    void setConfidenceThreshold(float threshold) { confidenceThreshold_ = threshold; }

    // Answers at once when loaded; a call made while a load runs waits for its outcome. Loads
    // the folder as it is: a missing or damaged set is reported, never fetched here.
    void loadModel(std::function<void(LoadResult)> done) override;
    void unloadModel() override;
    // Recognises the recording (the engine resamples it and pads a short one) with the current
    // vocabulary boosting.
    void transcribe(RecordedAudio audio, std::function<void(Result)> done) override;
    // Encoded with the engine's tokenizer on the pool before the next transcription (and again
    // for every engine loaded later); transcriptions then decode with it. A model set that cannot
    // boost (one compiled without its tokenizer) still transcribes; `applied` hears why, and the
    // log says so.
    void boostVocabulary(QStringList terms, std::optional<VocabularyBoostStrength> strength,
                         std::function<void(BoostResult)> applied) override;
    // Windows are decoded on the pool as the feed settles them, with the vocabulary boosting
    // of the moment; transcribe() then decodes only the rest, unless the recording fits one
    // window (it is transcribed as a whole) or the model was unloaded meanwhile.
    // Previews run on the pool too, paced so that they cost at most one core on average.
    SampleFeed beginEarlyTranscription(PreviewHandler preview) override;
    void cancelEarlyTranscription() override;
    bool isBusy() const override { return earlyDecodes_ > 0; }
    // How many windows of the dictation begun last were decoded ahead so far.
    std::size_t earlyWindowsDecoded() const;
    // The strength's weight of the vocabulary's bonus against the model's own label scores.
    static float boostingAlpha(VocabularyBoostStrength strength);

    // Trims the text and closes it with "?" when it opens with a question word, "." otherwise;
    // text that already ends in ".", "?" or "!", or ends in a filler word, gets no mark.
    static QString addTerminalPunctuation(const QString& text);

signals:
    void isLoadedChanged();
    void isLoadingChanged();

private:
    struct Request {
        RecordedAudio audio;
        std::function<void(Result)> done;
        std::shared_ptr<EarlyTranscription> early; // windows decoded while it was recorded
    };

    void setLoaded(bool loaded);
    void setLoading(bool loading);
    void finishLoad(const LoadResult& result);
    struct Boosting {
        std::vector<std::string> terms;
        std::optional<VocabularyBoostStrength> strength;
        std::function<void(BoostResult)> applied;
    };

    void runNext();
    void runTranscription(Request request);
    void finishTranscription(const std::function<void(Result)>& done, Result result);
    void applyBoosting();
    void finishJob();
    void decodeEarly(const std::shared_ptr<EarlyTranscription>& early);
    void endEarlyTranscription(); // the dictation begun last is transcribed, dropped or gone
    void previewEarly();

    QString modelFolder_;
    speech::ModelStore store_;
    std::vector<std::function<void(LoadResult)>> loadWaiters_;
    bool isLoaded_ = false;
    bool isLoading_ = false;
    float confidenceThreshold_ = defaultConfidenceThreshold;
    std::shared_ptr<speech::Recognizer> recognizer_;
    std::deque<Request> queue_;
    bool transcribing_ = false; // a transcription or a boosting change runs on the pool
    Boosting boosting_;
    bool boostingStale_ = false; // boosting_ has not been encoded for the engine yet
    // What transcriptions decode with (null: no boosting), made from boosting_ for recognizer_.
    std::shared_ptr<const speech::VocabularyBoosting> encodedBoosting_;
    std::shared_ptr<EarlyTranscription> early_; // the dictation begun last, while recorded
    int earlyDecodes_ = 0;   // early window decodes and previews running on the pool
    PreviewHandler preview_; // the dictation begun last's, while it is recorded
    QTimer previewTimer_;    // the next preview is due
};

} // namespace quillo::app
