#pragma once

#include "app/Dictation/DictationServices.hpp"
#include "app/Dictation/DictationTimings.hpp"
#include "app/Services/Recording/RecordedAudio.hpp"
#include "base/Expected.hpp"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillo::app {

class AudioRecorderService;
class DictationIndicator;

// What happens to a dictation once its recording has stopped: recognition on the device or in
// the cloud, the cloud's cleanup when formatting is on, delivery to the focused application,
// and the end of the dictation, heard, unheard or failed. A guard ends a transcription or a
// cleanup that takes too long. Lives on the main thread; every step runs there.
class DictationPipeline : public QObject {
    Q_OBJECT

public:
    DictationPipeline(const DictationServices& services, DictationTimings timings,
                      DictationIndicator& indicator, QObject* parent = nullptr);

    // Trim a transcript's leading blanks and make it end in white space, so the next dictation
    // does not run into it. Leading line breaks stay: only a spoken "new line" makes them.
    static QString finishText(const QString& text);

    // A new dictation begins; its number is the one its results must carry.
    std::uint64_t open();
    // The current dictation ends without a result (cancelled): nothing more is typed for it.
    void close() { dictationOpen_ = false; }
    bool isCurrent(std::uint64_t dictation) const;

    // The recording stopped and is worth hearing: the state shows it is being transcribed and
    // the guard starts, longer on the device for a longer recording.
    void beginTranscribing(bool onDevice, double recordingSeconds);
    // Hears the stopped recording: its samples on the device, else its file in the cloud.
    void transcribe(AudioRecorderService& recorder, bool onDevice);
    void endUnheard(); // the dictation ends without text: too short, silent or unrecognised
    void fail(const QString& message);
    void stopGuard();
    // Looks the proxy token up (at start, and again whenever one was saved). Dictations use
    // what was found, so none waits for the keyring, with or without a token.
    void refreshToken();

signals:
    void textDelivered(const QString& text);
    // A dictation ended without text: too short, silent, or nothing was recognised.
    void nothingHeard();
    // A dictation failed; `description` is what the error state carries.
    void dictationFailed(const QString& description);
    // A dictation failed because the speech model is not installed and the user has not
    // chosen cloud transcription: the download should be offered.
    void modelNotInstalled();

private:
    static Expected<QByteArray, QString> readRecordingForUpload(AudioRecorderService& recorder);
    std::chrono::milliseconds onDeviceGuard(double recordingSeconds) const;
    void transcribeOnDevice(std::uint64_t dictation, RecordedAudio audio);
    void transcribeInCloud(std::uint64_t dictation, QByteArray audio);
    void onTranscribed(std::uint64_t dictation, Expected<QString, QString> result,
                       bool heardNothing);
    // The recognised text with its spoken commands carried out, when the user turned them on.
    QString obeyVoiceCommands(const QString& recognised) const;
    void format(std::uint64_t dictation, QString raw);
    void deliver(std::uint64_t dictation, const QString& text);
    void type(const QString& text); // finish, keep as the last transcript, type
    void end();                     // hide, clear the guard, back to idle, delete the recording
    void hideAfterDelay(std::chrono::milliseconds delay);
    void startGuard(std::chrono::milliseconds limit);
    void onGuardTimeout(std::uint64_t dictation);
    void later(std::function<void()> step); // run on the main thread after this event
    // Hands `use` the token as last looked up; only before the first answer does it wait.
    void withToken(std::function<void(DictationServices::TokenResult)> use);

    const DictationServices& services_;
    DictationTimings timings_;
    DictationIndicator& indicator_;
    QTimer guardTimer_;
    std::optional<QString> pendingRawTranscription_;
    std::optional<DictationServices::TokenResult> token_;
    bool tokenLookupInFlight_ = false;
    std::uint64_t tokenLookup_ = 0; // an answer to an older lookup is dropped
    std::vector<std::function<void(DictationServices::TokenResult)>> awaitingToken_;

    // Every dictation gets a number. A result, a guard or an error reset that belongs to an
    // earlier dictation finds a different number here and is dropped, so nothing is typed twice
    // or into a later dictation.
    std::uint64_t dictation_ = 0;
    bool dictationOpen_ = false;      // the current number still awaits its result
    std::uint64_t lateDictation_ = 0; // the last dictation the guard ended while transcribing
};

} // namespace quillo::app
