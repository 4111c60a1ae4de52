/*
 * Carries a stopped recording through recognition, optional cleanup and typing, all on the main
 * thread. open() numbers each dictation. Every asynchronous answer (a device or cloud result, a
 * token, a cleanup, a guard timeout, an error reset) carries the number it started with, and
 * isCurrent drops it once the dictation is closed or a newer number exists. transcribe picks the
 * device or cloud path. Both paths meet in onTranscribed, which applies voice commands and passes
 * the text to format or deliver. end, endUnheard and fail close the dictation, and token_ caches
 * the proxy token while callers wait in awaitingToken_ for the first answer.
 */
#include "app/Dictation/DictationPipeline.hpp"

#include "app/Dictation/DictationIndicator.hpp"
#include "app/Dictation/DictationServices.hpp"
#include "app/Dictation/VoiceCommandRewriter.hpp"
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"
#include "app/Services/Cloud/ChatCompletionsClient.hpp"
#include "app/Services/Cloud/ProxySettings.hpp"
#include "app/Services/OnDevice/LocalTranscriber.hpp"
#include "app/Services/OnDevice/ParakeetError.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/State/AppState.hpp"

#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QSettings>

#include <utility>

namespace quillo::app {

namespace {

QString noRecordingDescription() {
    return QStringLiteral("No recording was made.");
}

QString timedOutDescription() {
    return QStringLiteral("Transcription timed out");
}

QString fileTooLargeDescription() {
    return QStringLiteral("The recording is too large to transcribe (more than 25 MB).");
}

// Text made only of spaces or line breaks counts as blank, so it ends the dictation as unheard
// instead of being typed.
bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

} // namespace

DictationPipeline::DictationPipeline(const DictationServices& services, DictationTimings timings,
                                     DictationIndicator& indicator, QObject* parent)
    : QObject(parent), services_(services), timings_(timings), indicator_(indicator) {
    // startGuard sets a new interval for each dictation. Single-shot means each start fires the
    // guard at most once.
    guardTimer_.setSingleShot(true);
    guardTimer_.setInterval(timings_.stateTimeout);
}

QString DictationPipeline::finishText(const QString& text) {
    // A line break at the start was asked for ("new line"); blanks were not.
    qsizetype start = 0;
    // For "  \nhi", start stops at index 2 and the result is "\nhi ". Text of only spaces becomes
    // empty and gets no trailing space.
    while (start < text.size() && text.at(start).isSpace() && text.at(start) != u'\n') {
        ++start;
    }
    QString finished = text.mid(start);
    // One space is added only when the text does not already end in white space. So "hi\n" stays
    // as it is, and empty text stays empty.
    if (!finished.isEmpty() && !finished.back().isSpace()) {
        finished.append(QLatin1Char(' '));
    }
    return finished;
}

void DictationPipeline::later(std::function<void()> step) {
    // The step runs from the event loop after the current call returns. Qt drops it if this object
    // is destroyed first.
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

std::uint64_t DictationPipeline::open() {
    dictationOpen_ = true;
    // Pre-increment makes the first dictation number 1, so the initial 0 in lateDictation_ never
    // matches a real dictation.
    return ++dictation_;
}

bool DictationPipeline::isCurrent(std::uint64_t dictation) const {
    // The number rejects results of an older dictation. The flag rejects late results of the
    // current one once end, fail or close has run.
    return dictationOpen_ && dictation == dictation_;
}

void DictationPipeline::beginTranscribing(bool onDevice, double recordingSeconds) {
    services_.appState->setRecordingState(RecordingState::transcribing());
    startGuard(onDevice ? onDeviceGuard(recordingSeconds) : timings_.stateTimeout);
}

void DictationPipeline::refreshToken() {
    // Only the newest lookup may fill token_ and drain the queue. An answer carrying an older
    // lookup number is ignored.
    const std::uint64_t lookup = ++tokenLookup_;
    // Clearing the cache makes withToken queue its callers until this lookup answers, instead of
    // handing them the old value.
    token_.reset();
    tokenLookupInFlight_ = true;
    QPointer<DictationPipeline> self(this);
    services_.fetchToken(this, [self, lookup](DictationServices::TokenResult token) {
        DictationPipeline* p = self.data();
        if (p == nullptr || lookup != p->tokenLookup_) {
            return;
        }
        p->tokenLookupInFlight_ = false;
        p->token_ = std::move(token);
        // The queue is swapped out before any callback runs, so a callback that queues more work
        // cannot change the vector being iterated.
        for (auto& use : std::exchange(p->awaitingToken_, {})) {
            use(*p->token_);
        }
    });
}

void DictationPipeline::withToken(std::function<void(DictationServices::TokenResult)> use) {
    // A cached error is handed out just like a token. Only refreshToken replaces it.
    if (token_) {
        use(*token_);
        return;
    }
    awaitingToken_.push_back(std::move(use));
    // Callers that arrive before the first answer share one lookup.
    if (!tokenLookupInFlight_) {
        refreshToken();
    }
}

void DictationPipeline::transcribe(AudioRecorderService& recorder, bool onDevice) {
    // The choice follows the model folder, not whether the model is loaded yet.
    if (onDevice) {
        // The current dictation number goes with the samples. A missing local service is reported
        // later, by transcribeOnDevice.
        transcribeOnDevice(dictation_, recorder.takeRecordedAudio());
        return;
    }
    // The cloud hears a dictation only when the user chose it; otherwise the model is missing.
    if (!services_.appState->cloudTranscriptionChosen()) {
        // fail runs first, which closes the dictation and emits dictationFailed. Only then is
        // modelNotInstalled emitted.
        fail(ParakeetError::modelNotInstalled().description());
        emit modelNotInstalled();
        return;
    }
    // Only the cloud path reads the file. A read error fails the dictation directly, without
    // passing through onTranscribed.
    auto upload = readRecordingForUpload(recorder);
    if (!upload) {
        fail(upload.error());
        return;
    }
    transcribeInCloud(dictation_, std::move(*upload));
}

Expected<QByteArray, QString>
DictationPipeline::readRecordingForUpload(AudioRecorderService& recorder) {
    const QUrl url = recorder.recordingURL();
    if (url.isEmpty()) {
        return Unexpected{noRecordingDescription()};
    }
    QFile file(url.toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) {
        // If the file cannot be opened because it does not exist, the user is told no recording
        // was made. Any other open error is reported with its text.
        return Unexpected{
            file.exists()
                ? QStringLiteral("The recording could not be read: %1").arg(file.errorString())
                : noRecordingDescription()};
    }
    // The cloud takes at most 25 MiB per upload; on the device any length goes.
    if (file.size() > AudioRecorderService::maxFileSize) {
        return Unexpected{fileTooLargeDescription()};
    }
    QByteArray audio = file.readAll();
    // Both the size the file reports and the bytes actually read must be within maxFileSize before
    // anything is uploaded.
    if (audio.size() > AudioRecorderService::maxFileSize) {
        return Unexpected{fileTooLargeDescription()};
    }
    return audio;
}

std::chrono::milliseconds DictationPipeline::onDeviceGuard(double recordingSeconds) const {
    // Recognition on the device takes longer the longer the recording is (a slow CPU may need a
    // multiple of its length), so the guard grows with it instead of cutting off a long
    // dictation at a fixed time.
    const auto perSecond = static_cast<double>(timings_.onDeviceGuardPerRecordedSecond.count());
    // Example: with stateTimeout at 30000 ms and 2000 ms per recorded second, a 12.5 s recording
    // gets 30000 + 25000 = 55000 ms. The cast truncates any fraction of a millisecond.
    return timings_.stateTimeout +
           std::chrono::milliseconds(static_cast<std::int64_t>(perSecond * recordingSeconds));
}

void DictationPipeline::transcribeOnDevice(std::uint64_t dictation, RecordedAudio audio) {
    if (audio.samples.empty()) {
        // An empty sample buffer is reported as an error with heardNothing false, not as an
        // unheard dictation.
        onTranscribed(dictation, Unexpected{noRecordingDescription()}, false);
        return;
    }
    if (services_.localTranscriptionService == nullptr) {
        onTranscribed(dictation,
                      Unexpected{QStringLiteral("On-device recognition is not available.")}, false);
        return;
    }
    QPointer<DictationPipeline> self(this);
    services_.localTranscriptionService->transcribe(
        std::move(audio), [self, dictation](LocalTranscriber::Result result) {
            DictationPipeline* p = self.data();
            if (p == nullptr) {
                return;
            }
            if (result) {
                p->onTranscribed(dictation, std::move(result).value(), false);
            } else {
                p->onTranscribed(dictation, Unexpected{result.error().description()}, false);
            }
        });
}

void DictationPipeline::transcribeInCloud(std::uint64_t dictation, QByteArray audio) {
    QPointer<DictationPipeline> self(this);
    // Without a cloud client, the proxy settings are loaded only to explain why. If they fail to
    // load, the user sees that error's description; otherwise a generic message.
    if (services_.transcriptionService == nullptr) {
        QSettings settings;
        auto baseUrl = ProxySettings::load(settings);
        onTranscribed(dictation,
                      Unexpected{baseUrl ? QStringLiteral("Cloud transcription is not available.")
                                         : baseUrl.error().description()},
                      false);
        return;
    }
    // The audio is moved into the callback, so it waits there while a token lookup is still
    // pending.
    withToken(
        [self, dictation, audio = std::move(audio)](DictationServices::TokenResult token) mutable {
            DictationPipeline* p = self.data();
            // A dictation that ended or was replaced while waiting for the token uploads nothing.
            if (p == nullptr || !p->isCurrent(dictation)) {
                return;
            }
            if (!token) {
                p->onTranscribed(dictation, Unexpected{token.error()}, false);
                return;
            }
            p->services_.transcriptionService->transcribe(
                std::move(audio), *token, p->services_.appState->buildPrompt(),
                [self, dictation](AudioTranscriptionsClient::Result result) {
                    DictationPipeline* owner = self.data();
                    if (owner == nullptr) {
                        return;
                    }
                    if (result) {
                        owner->onTranscribed(dictation, std::move(result).value(), false);
                        return;
                    }
                    // An empty cloud response counts as silence, not an error, so the dictation
                    // ends through endUnheard.
                    const bool heardNothing = result.error().kind == CloudErrorKind::emptyResponse;
                    owner->onTranscribed(dictation, Unexpected{result.error().description()},
                                         heardNothing);
                });
        });
}

void DictationPipeline::onTranscribed(std::uint64_t dictation, Expected<QString, QString> result,
                                      bool heardNothing) {
    if (!isCurrent(dictation)) {
        // The guard already ended this dictation. Its text is not typed, but it is not lost
        // either: "Paste Last Transcript" offers it, unless a newer dictation has begun.
        if (dictation == lateDictation_ && dictation == dictation_ && result && !isBlank(*result)) {
            const QString text = obeyVoiceCommands(*result);
            if (!text.isEmpty()) {
                services_.appState->setLastTranscript(finishText(text));
            }
        }
        return;
    }
    // heardNothing is checked before the result, so an empty cloud response ends as unheard even
    // though it arrives as an error.
    if (heardNothing) {
        endUnheard();
        return;
    }
    if (!result) {
        fail(result.error());
        return;
    }
    QString raw = std::move(result).value();
    if (isBlank(raw)) {
        endUnheard();
        return;
    }
    // Commands are applied before formatting, so the cleanup sees the rewritten text.
    raw = obeyVoiceCommands(raw);
    if (raw.isEmpty()) {
        end(); // "scratch that" took all there was: nothing to type, and nothing went wrong
        return;
    }
    // Cleanup needs both the setting and a cleanup client. Without either, the rewritten text is
    // typed as it is.
    if (services_.appState->shouldUseFormatting() && services_.llmService != nullptr) {
        format(dictation, std::move(raw));
        return;
    }
    deliver(dictation, raw);
}

QString DictationPipeline::obeyVoiceCommands(const QString& recognised) const {
    if (!services_.appState->voiceCommands()) {
        return recognised;
    }
    // The command table is chosen by the default QLocale.
    return VoiceCommandRewriter::rewrite(recognised, VoiceCommandTable::forLocale(QLocale()));
}

void DictationPipeline::format(std::uint64_t dictation, QString raw) {
    // The guard started in beginTranscribing keeps running, so cleanup gets only the time left.
    // onGuardTimeout looks for this processing state to type the raw text instead.
    services_.appState->setRecordingState(RecordingState::processing());
    // This copy is what the guard types if cleanup does not answer in time.
    pendingRawTranscription_ = raw;
    QPointer<DictationPipeline> self(this);
    withToken([self, dictation, raw](DictationServices::TokenResult token) {
        DictationPipeline* p = self.data();
        if (p == nullptr || !p->isCurrent(dictation)) {
            return;
        }
        // An empty token means none is configured. That case skips cleanup just as a lookup error
        // does.
        if (!token || token->isEmpty()) {
            p->pendingRawTranscription_.reset();
            p->deliver(dictation, raw); // no cleanup without a token: type what was heard
            return;
        }
        p->services_.llmService->format(
            raw, *token, p->services_.appState->vocabulary(),
            [self, dictation, raw](ChatCompletionsClient::Result result) {
                DictationPipeline* owner = self.data();
                if (owner == nullptr || !owner->isCurrent(dictation)) {
                    return;
                }
                owner->pendingRawTranscription_.reset();
                // A failed or empty cleanup is not the user's problem: type what was heard.
                const bool useFormatted = result && !isBlank(*result);
                owner->deliver(dictation, useFormatted ? *result : raw);
            });
    });
}

void DictationPipeline::deliver(std::uint64_t dictation, const QString& text) {
    if (!isCurrent(dictation)) {
        return;
    }
    // end runs before typing, so the indicator is hidden, the state is idle and the dictation is
    // closed before text reaches the focused application.
    end();
    type(text);
}

void DictationPipeline::type(const QString& text) {
    const QString finished = finishText(text);
    // The finished text, trailing space included, becomes the last transcript.
    services_.appState->setLastTranscript(finished);
    services_.typeText(finished);
    emit textDelivered(finished);
}

void DictationPipeline::end() {
    indicator_.hide();
    guardTimer_.stop();
    // Once this is cleared, every later callback for this dictation is ignored, including a queued
    // guard timeout.
    dictationOpen_ = false;
    services_.appState->setRecordingState(RecordingState::idle());
    services_.audioRecorder->cleanupTempFile();
}

void DictationPipeline::endUnheard() {
    end();
    emit nothingHeard();
}

void DictationPipeline::fail(const QString& message) {
    // The toast tells the error; the indicator goes at once instead of lingering beside it.
    indicator_.hide();
    services_.appState->setRecordingState(RecordingState::error(message));
    dictationOpen_ = false; // nothing more may be typed for this dictation
    // The error state stays visible for errorDisplay, then returns to idle unless a newer
    // dictation has opened meanwhile.
    hideAfterDelay(timings_.errorDisplay);
    services_.audioRecorder->cleanupTempFile();
    emit dictationFailed(message);
}

void DictationPipeline::hideAfterDelay(std::chrono::milliseconds delay) {
    // The reset belongs to this dictation: a dictation started while the error was shown
    // keeps its own state.
    const std::uint64_t dictation = dictation_;
    // fail has already cleared dictationOpen_, so the number captured here is the only way to tell
    // this dictation from a newer one.
    QTimer::singleShot(delay, this, [this, dictation] {
        if (dictation != dictation_) {
            return;
        }
        indicator_.hide();
        guardTimer_.stop();
        services_.appState->setRecordingState(RecordingState::idle());
    });
}

void DictationPipeline::startGuard(std::chrono::milliseconds limit) {
    guardTimer_.stop();
    // The previous dictation's timeout handler is removed, so the restarted guard fires only for
    // the number captured below.
    guardTimer_.disconnect(this);
    guardTimer_.setInterval(limit);
    connect(&guardTimer_, &QTimer::timeout, this, [this, dictation = dictation_] {
        // The timeout is queued again, so events already waiting, such as a result that just
        // arrived, are handled before the guard judges the state.
        later([this, dictation] { onGuardTimeout(dictation); });
    });
    guardTimer_.start();
}

void DictationPipeline::stopGuard() {
    guardTimer_.stop();
}

void DictationPipeline::onGuardTimeout(std::uint64_t dictation) {
    if (!isCurrent(dictation)) {
        return;
    }
    // Only the transcribing and processing states are acted on. In any other state the timeout
    // changes nothing.
    const auto kind = services_.appState->recordingState().kind();
    if (kind == RecordingState::Kind::Transcribing) {
        // The user is told; a text arriving later is kept as the last transcript (never typed
        // into whatever has focus by then), unless a newer dictation has begun.
        lateDictation_ = dictation;
        fail(timedOutDescription());
    } else if (kind == RecordingState::Kind::Processing) {
        // std::exchange takes the raw text out, so it is typed at most once.
        const std::optional<QString> raw = std::exchange(pendingRawTranscription_, std::nullopt);
        end();
        if (raw && !isBlank(*raw)) {
            type(*raw);
        }
    }
}

} // namespace quillo::app
