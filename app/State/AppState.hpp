#pragma once

#include "app/State/HotkeyConfig.hpp"
#include "app/State/RecordingState.hpp"
#include "app/State/TranscriptHistory.hpp"
#include "app/State/VocabularyBoostStrength.hpp"
#include "app/State/VocabularyFile.hpp"

#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace quillo::app {

// The one observable model of the application: the dictation phase and input level the
// indicators draw, the last delivered text, the personal vocabulary and the user's settings.
// Settings live in QSettings (~/.config/Quillo/Quillo.conf) under their historical keys.
// Main thread only.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillo::app::RecordingState recordingState READ recordingState WRITE
                   setRecordingState NOTIFY recordingStateChanged)
    Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY audioLevelChanged)
    // The last transcript, or null when nothing has been delivered yet.
    Q_PROPERTY(QVariant lastTranscript READ lastTranscriptValue NOTIFY lastTranscriptChanged)
    Q_PROPERTY(QStringList vocabulary READ vocabulary NOTIFY vocabularyChanged)
    Q_PROPERTY(bool enableFormatting READ enableFormatting WRITE setEnableFormatting NOTIFY
                   enableFormattingChanged)
    // Whether on-device recognition leans towards the vocabulary's terms, and how hard ("light",
    // "medium" or "strong").
    Q_PROPERTY(bool boostVocabulary READ boostVocabulary WRITE setBoostVocabulary NOTIFY
                   boostVocabularyChanged)
    Q_PROPERTY(QString vocabularyBoostStrength READ vocabularyBoostStrengthName WRITE
                   setVocabularyBoostStrengthName NOTIFY vocabularyBoostStrengthChanged)
    // Why on-device recognition cannot boost the vocabulary now; empty when it can.
    Q_PROPERTY(QString vocabularyBoostProblem READ vocabularyBoostProblem NOTIFY
                   vocabularyBoostProblemChanged)
    Q_PROPERTY(bool muteSystemAudio READ muteSystemAudio WRITE setMuteSystemAudio NOTIFY
                   muteSystemAudioChanged)
    // Spoken punctuation and commands ("comma", "new line", "scratch that") in dictations.
    Q_PROPERTY(
        bool voiceCommands READ voiceCommands WRITE setVoiceCommands NOTIFY voiceCommandsChanged)
    // Whether the words recognised so far show in the indicator while recording.
    Q_PROPERTY(bool livePreview READ livePreview WRITE setLivePreview NOTIFY livePreviewChanged)
    // Those words during the dictation being recorded; empty otherwise.
    Q_PROPERTY(QString livePreviewText READ livePreviewText NOTIFY livePreviewTextChanged)
    // Whether the tray's transcript history is kept in the data folder between launches.
    Q_PROPERTY(bool keepHistory READ keepHistory WRITE setKeepHistory NOTIFY keepHistoryChanged)
    // After how many idle minutes the on-device model leaves memory; 0 keeps it loaded.
    Q_PROPERTY(int unloadModelAfterMinutes READ unloadModelAfterMinutes WRITE
                   setUnloadModelAfterMinutes NOTIFY unloadModelAfterMinutesChanged)
    // The microphone dictations record from, by the sound server's name for it; empty for the
    // system's default microphone.
    Q_PROPERTY(QString microphone READ microphone WRITE setMicrophone NOTIFY microphoneChanged)
    // Why dictations do not record from the chosen microphone now (for the settings window and
    // the tray); empty while they do.
    Q_PROPERTY(QString microphoneNotice READ microphoneNotice NOTIFY microphoneNoticeChanged)
    Q_PROPERTY(bool useNotchMode READ useNotchMode WRITE setUseNotchMode NOTIFY useNotchModeChanged)
    Q_PROPERTY(quillo::app::HotkeyConfig hotkeyConfig READ hotkeyConfig WRITE setHotkeyConfig NOTIFY
                   hotkeyConfigChanged)
    Q_PROPERTY(bool cloudTranscriptionChosen READ cloudTranscriptionChosen WRITE
                   setCloudTranscriptionChosen NOTIFY cloudTranscriptionChosenChanged)
    Q_PROPERTY(bool isCapturingHotkey READ isCapturingHotkey WRITE setCapturingHotkey NOTIFY
                   isCapturingHotkeyChanged)
    // While Quillo cannot read the keyboard: how the user gets hold-to-talk on this desktop
    // (for the settings window and the tray); empty otherwise.
    Q_PROPERTY(QString hotkeyAccessAdvice READ hotkeyAccessAdvice NOTIFY hotkeyAccessAdviceChanged)

public:
    static constexpr const char* vocabularyKey = "vocabulary";
    static constexpr const char* enableFormattingKey = "enable_formatting";
    static constexpr const char* boostVocabularyKey = "boost_vocabulary_on_device";
    static constexpr const char* vocabularyBoostStrengthKey = "vocabulary_boost_strength";
    static constexpr const char* muteSystemAudioKey = "mute_system_audio";
    static constexpr const char* useNotchModeKey = "use_notch_mode";
    static constexpr const char* hotkeyKeyCodeKey = "hotkey_key_code";
    static constexpr const char* cloudTranscriptionChosenKey = "cloud_transcription_chosen";
    static constexpr const char* voiceCommandsKey = "voice_commands";
    static constexpr const char* livePreviewKey = "live_preview";
    static constexpr const char* keepHistoryKey = "keep_history";
    static constexpr const char* unloadModelAfterMinutesKey = "unload_model_after_minutes";
    static constexpr const char* microphoneKey = "microphone";
    static constexpr int defaultUnloadModelAfterMinutes = 15;
    static constexpr qsizetype maxVocabularyTerms = 150;

    // Loads from the given store; shared() uses the user's settings file.
    explicit AppState(std::unique_ptr<QSettings> settings, QObject* parent = nullptr);
    ~AppState() override;

    static AppState& shared();

    RecordingState recordingState() const { return recordingState_; }
    void setRecordingState(const RecordingState& state);
    float audioLevel() const { return audioLevel_; }
    void setAudioLevel(float level);
    std::optional<QString> lastTranscript() const { return lastTranscript_; }
    // A transcript that is not blank also goes into the history.
    void setLastTranscript(std::optional<QString> text);
    TranscriptHistory& history() { return history_; }
    // Where the history is kept between launches: history.json in the data folder.
    static QString historyFile();
    QStringList vocabulary() const { return vocabulary_; }
    bool isCapturingHotkey() const { return isCapturingHotkey_; }
    QString hotkeyAccessAdvice() const { return hotkeyAccessAdvice_; }
    void setHotkeyAccessAdvice(const QString& advice);
    void setCapturingHotkey(bool capturing);

    // The stored settings. Their setters also write the new value to the store, so the settings
    // window only has to set the property.
    bool enableFormatting() const { return enableFormatting_; }
    void setEnableFormatting(bool enabled);
    bool boostVocabulary() const { return boostVocabulary_; }
    void setBoostVocabulary(bool boost);
    VocabularyBoostStrength vocabularyBoostStrength() const { return vocabularyBoostStrength_; }
    void setVocabularyBoostStrength(VocabularyBoostStrength strength);
    QString vocabularyBoostStrengthName() const;
    // A name that is not a strength changes nothing (and is logged).
    void setVocabularyBoostStrengthName(const QString& name);
    QString vocabularyBoostProblem() const { return vocabularyBoostProblem_; }
    void setVocabularyBoostProblem(const QString& problem);
    bool muteSystemAudio() const { return muteSystemAudio_; }
    void setMuteSystemAudio(bool mute);
    QString microphone() const { return microphone_; }
    // An empty name goes back to the default microphone (and removes the stored key).
    void setMicrophone(const QString& name);
    QString microphoneNotice() const { return microphoneNotice_; }
    void setMicrophoneNotice(const QString& notice);
    bool useNotchMode() const { return useNotchMode_; }
    void setUseNotchMode(bool useNotch);
    bool voiceCommands() const { return voiceCommands_; }
    void setVoiceCommands(bool enabled);
    bool livePreview() const { return livePreview_; }
    void setLivePreview(bool enabled);
    QString livePreviewText() const { return livePreviewText_; }
    void setLivePreviewText(const QString& text);
    bool keepHistory() const { return keepHistory_; }
    int unloadModelAfterMinutes() const { return unloadModelAfterMinutes_; }
    // A negative count is refused (logged); 0 means never.
    void setUnloadModelAfterMinutes(int minutes);
    void setKeepHistory(bool keep);
    HotkeyConfig hotkeyConfig() const { return hotkeyConfig_; }
    void setHotkeyConfig(HotkeyConfig config);
    // The user chose cloud transcription in the onboarding: later launches without the
    // on-device model set the hotkey up at once instead of asking again.
    bool cloudTranscriptionChosen() const { return cloudTranscriptionChosen_; }
    void setCloudTranscriptionChosen(bool chosen);

    // Adds a term (VocabularyTerm's rules: normalised, not blank, not too long, no control
    // characters, not already there ignoring case, room left); false when it added nothing.
    Q_INVOKABLE bool addWord(const QString& word);
    // Why addWord would add nothing, as the settings window says it; empty when it would add the
    // word, or the word is blank, or the vocabulary is full (the window shows those itself).
    Q_INVOKABLE QString addWordProblem(const QString& word) const;
    // Adds the new terms of a list file (see VocabularyFile); an error adds nothing.
    Expected<VocabularyImport, VocabularyFileError> importVocabulary(const QString& path);
    Expected<void, VocabularyFileError> exportVocabulary(const QString& path) const;
    Q_INVOKABLE void removeWord(qsizetype index);
    Q_INVOKABLE void removeWord(const QString& word);
    void loadVocabulary();
    void saveVocabulary();
    // The vocabulary as one prompt for cloud transcription: terms joined by ", ", none if empty.
    std::optional<QString> buildPrompt() const;
    bool shouldUseFormatting() const { return enableFormatting_; }

    // Installed by the session controller; the settings window calls it after storing a new
    // hotkey.
    std::function<void()> onHotkeyChanged;

signals:
    void recordingStateChanged();
    void audioLevelChanged();
    void lastTranscriptChanged();
    void vocabularyChanged();
    void enableFormattingChanged();
    void boostVocabularyChanged();
    void vocabularyBoostStrengthChanged();
    void vocabularyBoostProblemChanged();
    void muteSystemAudioChanged();
    void microphoneChanged();
    void microphoneNoticeChanged();
    void useNotchModeChanged();
    void voiceCommandsChanged();
    void livePreviewChanged();
    void livePreviewTextChanged();
    void keepHistoryChanged();
    void unloadModelAfterMinutesChanged();
    void hotkeyConfigChanged();
    void cloudTranscriptionChosenChanged();
    void isCapturingHotkeyChanged();
    void hotkeyAccessAdviceChanged();

private:
    QVariant lastTranscriptValue() const;
    bool storedBool(const char* key, bool fallback) const;
    HotkeyConfig storedHotkey() const;
    VocabularyBoostStrength storedBoostStrength() const;
    int storedUnloadMinutes() const;
    QString storedMicrophone() const;
    void store(const char* key, const QVariant& value);
    void storeSwitch(const char* key, bool& field, bool value, void (AppState::*changed)());

    std::unique_ptr<QSettings> settings_;
    RecordingState recordingState_;
    float audioLevel_ = 0;
    std::optional<QString> lastTranscript_;
    QStringList vocabulary_;
    bool enableFormatting_ = true;
    bool boostVocabulary_ = true;
    VocabularyBoostStrength vocabularyBoostStrength_ = VocabularyBoostStrength::medium;
    QString vocabularyBoostProblem_;
    bool muteSystemAudio_ = false;
    QString microphone_;
    QString microphoneNotice_;
    bool useNotchMode_ = false;
    bool voiceCommands_ = false;
    bool livePreview_ = true;
    QString livePreviewText_;
    bool keepHistory_ = false;
    int unloadModelAfterMinutes_ = defaultUnloadModelAfterMinutes;
    TranscriptHistory history_;
    HotkeyConfig hotkeyConfig_;
    bool cloudTranscriptionChosen_ = false;
    bool isCapturingHotkey_ = false;
    QString hotkeyAccessAdvice_;
};

} // namespace quillo::app
