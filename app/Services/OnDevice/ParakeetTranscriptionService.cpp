/*
 * Runs on-device recognition from the main thread: each blocking engine call goes to the pool
 * through runOffMainThread, and its completion is handled back on the main thread. Loading fills
 * recognizer_ and answers every waiting caller. transcribe() queues requests, and runNext() starts
 * them one at a time, first re-encoding the vocabulary boosting whenever boostingStale_ is set.
 * While a dictation records, the feed from beginEarlyTranscription decodes settled windows ahead
 * and a single-shot timer paces previews; transcribe() then hands the surviving EarlyTranscription
 * to the final decode. Transcriptions and boosting encodes share the transcribing_ flag, so they
 * never overlap.
 */
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"

#include "app/Services/OffMainThread.hpp"
#include "app/Services/OnDevice/EarlyTranscription.hpp"
#include "app/Services/OnDevice/ModelPaths.hpp"
#include "app/Services/OnDevice/ParakeetError.hpp"
#include "speech/ASR/ASRConstants.hpp"
#include "speech/Recognizer.hpp"

#include <QDebug>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <filesystem>

namespace quillo::app {

namespace {

// The first words show a second into the dictation, then about once a second.
constexpr int firstPreviewDelay = 1000;

// Checked against the lowercased first word of a transcript; a match makes addTerminalPunctuation
// close it with "?".
const QSet<QString>& questionWords() {
    static const QSet<QString> words = {"who",   "what",  "when",  "where",  "why",  "how",   "is",
                                        "are",   "was",   "were",  "am",     "do",   "does",  "did",
                                        "can",   "could", "would", "should", "will", "shall", "may",
                                        "might", "have",  "has",   "had"};
    return words;
}

// Checked against the lowercased last word; a transcript ending in one of these gets no closing
// mark.
const QSet<QString>& fillerWords() {
    static const QSet<QString> words = {"um", "uh", "er",      "ah",  "like", "and", "but",
                                        "or", "so", "because", "the", "a",    "an"};
    return words;
}

// What a load on the pool produced.
using LoadOutcome = Expected<std::shared_ptr<speech::Recognizer>, QString>;

// Opens the engine on the pool. A failure becomes its description as text, which loadModel reports
// as a transcription failure.
LoadOutcome loadFrom(const speech::ModelStore& store) {
    auto recognizer = speech::Recognizer::open(store);
    if (!recognizer) {
        return Unexpected{QString::fromStdString(recognizer.error().description())};
    }
    return std::move(*recognizer);
}

using EngineResult = Expected<speech::ASRResult, QString>;

} // namespace

ParakeetTranscriptionService& ParakeetTranscriptionService::shared() {
    // The instance is allocated and never deleted, so the references handed out stay valid for the
    // life of the program.
    static auto* const instance = new ParakeetTranscriptionService(ModelPaths::parakeetV3());
    return *instance;
}

ParakeetTranscriptionService::ParakeetTranscriptionService(QString modelFolder, QObject* parent)
    : QObject(parent), modelFolder_(std::move(modelFolder)),
      store_(std::filesystem::path(modelFolder_.toStdString())) {
    // The timer is single-shot because previewEarly starts it again after each preview, with a
    // pause based on how long that preview took.
    previewTimer_.setSingleShot(true);
    connect(&previewTimer_, &QTimer::timeout, this, &ParakeetTranscriptionService::previewEarly);
}

ParakeetTranscriptionService::~ParakeetTranscriptionService() = default;

void ParakeetTranscriptionService::setLoaded(bool loaded) {
    // Emits only on a real change, so listeners see each transition once.
    if (isLoaded_ != loaded) {
        isLoaded_ = loaded;
        emit isLoadedChanged();
    }
}

void ParakeetTranscriptionService::setLoading(bool loading) {
    // Emits only on a real change, so listeners see each transition once.
    if (isLoading_ != loading) {
        isLoading_ = loading;
        emit isLoadingChanged();
    }
}

void ParakeetTranscriptionService::loadModel(std::function<void(LoadResult)> done) {
    if (isLoaded_) {
        // Even the immediate answer is queued, so done never runs inside the caller's own call.
        QMetaObject::invokeMethod(
            this, [done] { done({}); }, Qt::QueuedConnection);
        return;
    }
    // A caller arriving while a load runs waits for that load's outcome: answering at once
    // would let a dictation made just after launch find no model.
    loadWaiters_.push_back(std::move(done));
    if (isLoading_) {
        return;
    }
    // A missing folder is reported without using the pool. Since no load is running, the waiter
    // list holds only this caller, and finishLoad answers it through the event queue.
    if (!store_.exists()) {
        finishLoad(Unexpected{
            LocalTranscriptionError{ParakeetError::modelNotFound(modelFolder_).description()}});
        return;
    }
    setLoading(true);
    // The task captures a copy of store_, so the pool works on its own ModelStore.
    runOffMainThread<LoadOutcome>(
        this, [store = store_] { return loadFrom(store); },
        [this](LoadOutcome outcome) {
            if (!outcome) {
                setLoading(false);
                finishLoad(Unexpected{LocalTranscriptionError{
                    ParakeetError::transcriptionFailed(outcome.error()).description()}});
                return;
            }
            recognizer_ = std::move(*outcome);
            // Encoded boosting belongs to the previous engine's tokenizer, so it is dropped.
            encodedBoosting_.reset();
            // A new engine decodes without boosting until it is given the vocabulary.
            boostingStale_ = boosting_.strength.has_value();
            setLoaded(true);
            setLoading(false);
            finishLoad({});
            // When the load began from runNext for a queued request, transcribing_ is still true
            // and this call returns at once; that request's waiter callback carries the work on
            // instead.
            runNext();
        });
}

void ParakeetTranscriptionService::finishLoad(const LoadResult& result) {
    // Answers come back on the main thread after this event, as every completion does.
    for (auto& done : std::exchange(loadWaiters_, {})) {
        QMetaObject::invokeMethod(
            this, [done = std::move(done), result] { done(result); }, Qt::QueuedConnection);
    }
}

void ParakeetTranscriptionService::unloadModel() {
    // A transcription still running on the pool keeps its own reference until it is done.
    recognizer_.reset();
    encodedBoosting_.reset();
    // Ends any dictation being recorded, whose windows were decoded by the engine now dropped.
    endEarlyTranscription();
    setLoaded(false);
}

LocalTranscriber::SampleFeed
ParakeetTranscriptionService::beginEarlyTranscription(PreviewHandler preview) {
    // A new dictation first ends the previous one, so early_ only ever holds the one begun last.
    endEarlyTranscription();
    if (!isLoaded_ || !recognizer_) {
        // Without a loaded engine the feed is empty, and the dictation records without early
        // decoding or previews.
        return {};
    }
    auto early = std::make_shared<EarlyTranscription>(
        recognizer_, speech::RecognitionRequest{.boosting = encodedBoosting_});
    early_ = early;
    preview_ = std::move(preview);
    if (preview_) {
        previewTimer_.start(firstPreviewDelay);
    }
    // The feed runs on the recorder's writer thread; the decodes are scheduled from the main
    // thread, and only for the dictation still begun last.
    return [weak = std::weak_ptr(early), self = QPointer(this)](std::span<const float> block,
                                                                double sampleRate) {
        // The feed holds only a weak reference, so once early_ is replaced or reset the
        // EarlyTranscription can go away and later blocks are dropped here.
        auto fed = weak.lock();
        if (!fed || !fed->feed(block, sampleRate)) {
            return;
        }
        // A decode is scheduled only when feed returns true. The call is posted to the application
        // object, and the QPointer check skips it if the service is gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, fed] {
                if (self) {
                    self->decodeEarly(fed);
                }
            },
            Qt::QueuedConnection);
    };
}

void ParakeetTranscriptionService::cancelEarlyTranscription() {
    endEarlyTranscription();
}

void ParakeetTranscriptionService::endEarlyTranscription() {
    if (early_) {
        early_->incremental().abandon(); // a preview running frees the engine at once
    }
    early_.reset();
    // Clearing the handler and stopping the timer keeps a pending timeout or a running preview
    // from reaching the old dictation's handler.
    preview_ = {};
    previewTimer_.stop();
}

void ParakeetTranscriptionService::previewEarly() {
    // A timeout left over after the dictation ended does nothing.
    if (!early_ || !preview_) {
        return;
    }
    // Counted so isBusy() reports work on the pool until the completion below runs.
    ++earlyDecodes_;
    // The words, or none when the preview gave way to a window or the release, and its time.
    using Previewed = Expected<std::pair<std::optional<QString>, double>, QString>;
    runOffMainThread<Previewed>(
        this,
        [early = early_]() -> Previewed {
            QElapsedTimer clock;
            clock.start();
            auto text = early->incremental().preview();
            if (!text) {
                return Unexpected{QString::fromStdString(text.error().description())};
            }
            std::optional<QString> words;
            if (*text) {
                words = QString::fromStdString(**text);
            }
            // Elapsed time is converted to seconds, for example 250000000 ns becomes 0.25, and
            // sets the pause before the next preview.
            return std::pair{std::move(words), clock.nsecsElapsed() / 1e9};
        },
        [this, early = early_](Previewed previewed) {
            --earlyDecodes_;
            if (early != early_ || !preview_) {
                return; // the dictation ended meanwhile: its words are no longer shown
            }
            if (!previewed) {
                qWarning().noquote() << "The words so far could not be shown:" << previewed.error();
                return; // the dictation itself goes on and is transcribed at its end
            }
            if (previewed->first) {
                preview_(*previewed->first);
            }
            // previewPause turns the last preview's duration and the core count into seconds. It
            // is converted to milliseconds, so a pause of 1.5 starts the timer at 1500.
            const double pause = speech::IncrementalTranscription::previewPause(
                previewed->second, QThread::idealThreadCount());
            previewTimer_.start(static_cast<int>(pause * 1000));
        });
}

std::size_t ParakeetTranscriptionService::earlyWindowsDecoded() const {
    // Gives 0 when no dictation is being recorded.
    return early_ ? early_->incremental().decodedWindows() : 0;
}

void ParakeetTranscriptionService::decodeEarly(const std::shared_ptr<EarlyTranscription>& early) {
    if (early != early_) {
        early->finishDecode(); // cancelled or transcribed meanwhile: nothing more for it
        return;
    }
    // Counted so isBusy() reports this decode until its completion runs.
    ++earlyDecodes_;
    using Decoded = Expected<std::size_t, QString>;
    runOffMainThread<Decoded>(
        this,
        [early]() -> Decoded {
            auto decoded = early->incremental().decodeSettledWindows();
            if (!decoded) {
                return Unexpected{QString::fromStdString(decoded.error().description())};
            }
            return *decoded;
        },
        [this, early](Decoded decoded) {
            --earlyDecodes_;
            if (!decoded) { // the transcription decodes the window again and reports it
                qWarning().noquote() << "A window could not be decoded ahead:" << decoded.error();
                early->finishDecode();
                return;
            }
            // When finishDecode returns true, decodeEarly starts another round for the same
            // dictation straight away, unless the dictation has ended meanwhile.
            if (early->finishDecode()) {
                decodeEarly(early);
            }
        });
}

void ParakeetTranscriptionService::transcribe(RecordedAudio audio,
                                              std::function<void(Result)> done) {
    // Only a recording longer than one window has windows decoded ahead; a shorter one is
    // transcribed as a whole, and a preview of it still running stops.
    auto early = std::exchange(early_, {});
    // early_ was taken out first, so this call abandons nothing; it only clears the preview
    // handler and stops the timer.
    endEarlyTranscription();
    // The recording's length in model samples (seconds times the model rate) is compared with what
    // one window holds.
    const bool long_ =
        audio.duration() * speech::ASRConstants::sampleRate > speech::ASRConstants::maxModelSamples;
    if (early && !long_) {
        early->incremental().abandon();
        early.reset();
    }
    // The early decoder, if kept, travels with its request through the queue.
    queue_.push_back({std::move(audio), std::move(done), std::move(early)});
    // While a job runs, it calls runNext when it finishes, so queueing the request is enough.
    if (!transcribing_) {
        runNext();
    }
}

void ParakeetTranscriptionService::runNext() {
    if (transcribing_) {
        return;
    }
    // A pending boosting change runs before the next queued transcription. applyBoosting sets
    // transcribing_, and its completion calls runNext.
    if (isLoaded_ && recognizer_ && boostingStale_) {
        applyBoosting();
        return;
    }
    if (queue_.empty()) {
        return;
    }
    transcribing_ = true;
    Request request = std::move(queue_.front());
    queue_.pop_front();
    if (isLoaded_) {
        runTranscription(std::move(request));
        return;
    }
    // The request moves into a shared_ptr because the std::function callback needs a copyable
    // callable. The model loads first.
    auto shared = std::make_shared<Request>(std::move(request));
    loadModel([this, shared](LoadResult loaded) {
        if (!loaded) {
            finishTranscription(shared->done, Unexpected{loaded.error()});
            return;
        }
        if (boostingStale_) { // the vocabulary goes to the new engine first
            // The request goes back to the front so it stays ahead of later requests. runNext then
            // encodes the boosting and takes the request again.
            queue_.push_front(std::move(*shared));
            // Cleared so that runNext does not return at once.
            transcribing_ = false;
            runNext();
            return;
        }
        runTranscription(std::move(*shared));
    });
}

void ParakeetTranscriptionService::runTranscription(Request request) {
    if (!recognizer_) {
        finishTranscription(request.done, Unexpected{LocalTranscriptionError{
                                              ParakeetError::modelNotLoaded().description()}});
        return;
    }
    // Windows decoded ahead by an engine since unloaded are of no use.
    auto early = request.early && request.early->recognizer() == recognizer_
                     ? std::move(request.early)
                     : nullptr;
    // The engine, boosting and audio are captured by value, so an unload or boosting change during
    // the run does not affect this transcription.
    runOffMainThread<EngineResult>(
        this,
        [recognizer = recognizer_, boosting = encodedBoosting_, early = std::move(early),
         audio = std::move(request.audio)]() -> EngineResult {
            const auto rate = static_cast<int>(audio.sampleRate);
            // With an early decoder, finish decodes only what was not decoded ahead; otherwise the
            // whole recording goes through the engine with the current boosting.
            auto result = early
                              ? early->incremental().finish(audio.samples, rate)
                              : recognizer->transcribe(audio.samples, rate, {.boosting = boosting});
            if (!result) {
                return Unexpected{QString::fromStdString(result.error().description())};
            }
            if (early) {
                const auto& incremental = early->incremental();
                qInfo().noquote() << QStringLiteral("%1 of the recording's windows were decoded "
                                                    "while it was recorded; %2 of them were kept")
                                         .arg(incremental.decodedWindows())
                                         .arg(incremental.keptWindows());
            }
            return std::move(*result);
        },
        [this, done = std::move(request.done)](EngineResult result) {
            if (!result) {
                finishTranscription(done, Unexpected{LocalTranscriptionError{result.error()}});
                return;
            }
            // When isConfident says no, the caller gets an empty text rather than an error.
            const bool confident = speech::Recognizer::isConfident(*result, confidenceThreshold_);
            finishTranscription(
                done, confident ? addTerminalPunctuation(QString::fromStdString(result->text))
                                : QString());
        });
}

void ParakeetTranscriptionService::finishTranscription(const std::function<void(Result)>& done,
                                                       Result result) {
    // transcribing_ is cleared before done runs. A transcribe() made inside done therefore starts
    // at once, and the runNext after it finds the service busy.
    finishJob();
    done(std::move(result));
    runNext();
}

void ParakeetTranscriptionService::finishJob() {
    transcribing_ = false;
}

float ParakeetTranscriptionService::boostingAlpha(VocabularyBoostStrength strength) {
    // Light halves the library's default alpha and strong doubles it. For example, a default of
    // 0.4 gives 0.2 and 0.8.
    const float medium = speech::VocabularyBoostingOptions{}.alpha;
    switch (strength) {
    case VocabularyBoostStrength::light:
        return medium / 2;
    case VocabularyBoostStrength::strong:
        return medium * 2;
    case VocabularyBoostStrength::medium:
        break;
    }
    return medium;
}

void ParakeetTranscriptionService::boostVocabulary(QStringList terms,
                                                   std::optional<VocabularyBoostStrength> strength,
                                                   std::function<void(BoostResult)> applied) {
    // The latest callback is stored even when the terms and strength are unchanged.
    boosting_.applied = std::move(applied);
    Boosting wanted;
    for (const QString& term : std::as_const(terms)) {
        wanted.terms.push_back(term.toStdString());
    }
    // An empty list turns boosting off whatever strength was asked for, so it compares equal to
    // "no boosting".
    if (wanted.terms.empty()) {
        strength.reset();
    }
    wanted.strength = strength;
    // Unchanged terms and strength cause no encode, and applied is not called.
    if (wanted.terms == boosting_.terms && wanted.strength == boosting_.strength) {
        return;
    }
    boosting_.terms = std::move(wanted.terms);
    boosting_.strength = wanted.strength;
    // Without an engine nothing is encoded now; the next successful load sets boostingStale_ from
    // the stored strength.
    if (recognizer_) {
        boostingStale_ = true;
        runNext();
    }
}

// Between transcriptions, on the pool: the terms are encoded with the engine's tokenizer once,
// and every transcription after this decodes with the result.
void ParakeetTranscriptionService::applyBoosting() {
    // Marked busy so no transcription starts while the terms are encoded.
    transcribing_ = true;
    // Cleared before the encode, so a change that arrives meanwhile sets it again and gets its own
    // encode afterwards.
    boostingStale_ = false;
    std::optional<speech::VocabularyBoostingOptions> options;
    if (boosting_.strength) {
        options.emplace();
        options->alpha = boostingAlpha(*boosting_.strength);
    }
    using Encoded = Expected<std::shared_ptr<const speech::VocabularyBoosting>, QString>;
    runOffMainThread<Encoded>(
        this,
        [recognizer = recognizer_, terms = boosting_.terms, options]() mutable -> Encoded {
            // No strength means boosting is off: a null result clears encodedBoosting_ without
            // calling the engine.
            if (!options) {
                return std::shared_ptr<const speech::VocabularyBoosting>();
            }
            auto encoded = recognizer->boosting(std::move(terms), *options);
            if (!encoded) {
                return Unexpected{QString::fromStdString(encoded.error().description())};
            }
            return std::move(*encoded);
        },
        [this, recognizer = recognizer_](Encoded encoded) {
            if (!encoded) {
                qWarning().noquote() << "Vocabulary boosting is off:" << encoded.error();
            }
            if (recognizer == recognizer_) { // not unloaded or reloaded meanwhile
                // A failed encode also leaves no boosting, so later transcriptions decode without
                // it.
                encodedBoosting_ = encoded ? *encoded : nullptr;
            }
            finishJob();
            // Copied first because the callback may call boostVocabulary, which replaces
            // boosting_.applied.
            if (auto applied = boosting_.applied) {
                applied(encoded
                            ? BoostResult()
                            : BoostResult(Unexpected{LocalTranscriptionError{encoded.error()}}));
            }
            runNext();
        });
}

QString ParakeetTranscriptionService::addTerminalPunctuation(const QString& text) {
    const QString trimmed = text.trimmed();
    // Text that is only whitespace gives an empty string.
    if (trimmed.isEmpty()) {
        return {};
    }
    const QChar last = trimmed.back();
    if (last == u'.' || last == u'?' || last == u'!') {
        return trimmed;
    }
    // The text is lowercased so "Um" matches "um". It is split on spaces only, so a word with
    // punctuation attached, such as "so,", does not match.
    const QStringList words = trimmed.toLower().split(u' ', Qt::SkipEmptyParts);
    if (!words.isEmpty() && fillerWords().contains(words.back())) {
        return trimmed;
    }
    const bool question = !words.isEmpty() && questionWords().contains(words.front());
    // For example, "How are you" becomes "How are you?", "okay so" is returned unchanged, and "it
    // works" becomes "it works.".
    return trimmed + (question ? u'?' : u'.');
}

} // namespace quillo::app
