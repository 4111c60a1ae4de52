/*
 * Builds the application model from a QSettings store and keeps the store in step with it. At
 * construction each setting is read back and checked with the asBool, asInteger and asStringList
 * helpers, which accept both typed and text values. A missing key gets its default quietly, and a
 * value of the wrong kind is logged and also gets its default. The stored settings' setters write
 * through store(), which syncs at once, and emit their signal only when the value really changes.
 * The live state (recording phase, level, transcript, preview text, hotkey capture) is never
 * written to the store.
 */
#include "app/State/AppState.hpp"

#include "app/State/SettingsFile.hpp"
#include "app/State/VocabularyTerm.hpp"
#include "speech/System/DataFolder.hpp"

#include <QDebug>

#include <algorithm>
#include <limits>
#include <utility>

namespace quillo::app {

namespace {

// QSettings hands back typed values while its cache is warm and plain text once the INI file
// has been read from disk, so every check accepts both forms.
std::optional<bool> asBool(const QVariant& value) {
    // Only the exact lowercase texts count: "True", "1" or "yes" give nullopt, so the caller falls
    // back to its default.
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("false")) {
            return false;
        }
    }
    return std::nullopt;
}

// Integer-typed values and base-10 text are accepted. A double or any other type gives nullopt,
// and so does text such as "15.0" that toLongLong rejects.
std::optional<qlonglong> asInteger(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    // An unsigned value above the signed maximum (for example 2^63) would turn negative in the
    // cast, so it is refused instead.
    case QMetaType::ULongLong: {
        const qulonglong wide = value.toULongLong();
        if (wide > static_cast<qulonglong>(std::numeric_limits<qlonglong>::max())) {
            return std::nullopt;
        }
        return static_cast<qlonglong>(wide);
    }
    case QMetaType::QString: {
        bool ok = false;
        const qlonglong number = value.toString().toLongLong(&ok, 10);
        return ok ? std::optional{number} : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Any value that is neither a list nor non-empty text, including a missing key, gives an empty
// vocabulary.
QStringList asStringList(const QVariant& value) {
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList();
    }
    // The INI form of a one-term list is a plain string.
    if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) {
        return {value.toString()};
    }
    return {};
}

} // namespace

// The vocabulary loads first, and its vocabularyChanged emit reaches no one, because nothing can
// be connected to an object that is still being built. keepHistory_ must be read before the
// history is attached to its file below.
AppState::AppState(std::unique_ptr<QSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
    loadVocabulary();
    enableFormatting_ = storedBool(enableFormattingKey, true);
    boostVocabulary_ = storedBool(boostVocabularyKey, true);
    vocabularyBoostStrength_ = storedBoostStrength();
    muteSystemAudio_ = storedBool(muteSystemAudioKey, false);
    useNotchMode_ = storedBool(useNotchModeKey, false);
    voiceCommands_ = storedBool(voiceCommandsKey, false);
    livePreview_ = storedBool(livePreviewKey, true);
    keepHistory_ = storedBool(keepHistoryKey, false);
    unloadModelAfterMinutes_ = storedUnloadMinutes();
    microphone_ = storedMicrophone();
    // Without the stored switch, keepIn is not called here at all; setKeepHistory attaches or
    // detaches the file later.
    if (keepHistory_) {
        history_.keepIn(historyFile());
    }
    hotkeyConfig_ = storedHotkey();
    cloudTranscriptionChosen_ = storedBool(cloudTranscriptionChosenKey, false);
}

AppState::~AppState() = default;

// A function-local static: built on the first call, with C++ guaranteeing one initialisation. The
// legacy file is migrated before the store is opened, and both happen only once per process.
AppState& AppState::shared() {
    static AppState instance{[] {
        SettingsFile::migrateLegacyFile();
        return SettingsFile::open();
    }()};
    return instance;
}

// A missing key gives an invalid QVariant and returns the fallback without a warning. A present
// but unreadable value such as "yes" is logged, cut to 40 characters, and then replaced by the
// fallback.
bool AppState::storedBool(const char* key, bool fallback) const {
    const QVariant value = settings_->value(QLatin1String(key));
    const auto stored = asBool(value);
    if (!stored && value.isValid()) {
        qWarning().noquote() << "Settings:" << key << "holds" << value.toString().left(40)
                             << "which is not true or false; using" << fallback;
    }
    return stored.value_or(fallback);
}

// Only text is looked up by name, so a stored value of any other type is logged and replaced by
// medium.
VocabularyBoostStrength AppState::storedBoostStrength() const {
    const QVariant value = settings_->value(QLatin1String(vocabularyBoostStrengthKey));
    if (!value.isValid()) {
        return VocabularyBoostStrength::medium;
    }
    const auto strength = value.typeId() == QMetaType::QString
                              ? vocabularyBoostStrengthNamed(value.toString())
                              : std::nullopt;
    if (!strength) {
        qWarning().noquote() << "Settings:" << vocabularyBoostStrengthKey << "holds"
                             << value.toString().left(40)
                             << "which is not light, medium or strong; using medium";
        return VocabularyBoostStrength::medium;
    }
    return *strength;
}

// longest is 10080 (a week in minutes). A stored 30 or "30" gives 30. A stored -1, 20000 or "abc"
// is logged and gives 15.
int AppState::storedUnloadMinutes() const {
    const QVariant value = settings_->value(QLatin1String(unloadModelAfterMinutesKey));
    if (!value.isValid()) {
        return defaultUnloadModelAfterMinutes;
    }
    // A week is far more than anyone means; a larger count is a damaged value, not a choice.
    constexpr qlonglong longest = 7 * 24 * 60;
    const auto minutes = asInteger(value);
    if (!minutes || *minutes < 0 || *minutes > longest) {
        qWarning().noquote() << "Settings:" << unloadModelAfterMinutesKey << "holds"
                             << value.toString().left(40)
                             << "which is not a whole number of minutes; using"
                             << defaultUnloadModelAfterMinutes;
        return defaultUnloadModelAfterMinutes;
    }
    return static_cast<int>(*minutes);
}

// A missing key and any value that is not text both mean the default microphone, shown as the
// empty name. A list is joined with ", " only so the warning shows it readably.
QString AppState::storedMicrophone() const {
    const QVariant value = settings_->value(QLatin1String(microphoneKey));
    if (!value.isValid()) {
        return {};
    }
    // A list (the INI form of "a, b") or any other type is no source name.
    if (value.typeId() != QMetaType::QString) {
        const QString shown = value.typeId() == QMetaType::QStringList
                                  ? value.toStringList().join(QStringLiteral(", "))
                                  : value.toString();
        qWarning().noquote() << "Settings:" << microphoneKey << "holds" << shown.left(40)
                             << "which is not a microphone's name; using the default microphone";
        return {};
    }
    return value.toString();
}

// A missing, unreadable or out-of-range code (for example 70000 or -1) silently gives the default
// HotkeyConfig, with no warning logged.
HotkeyConfig AppState::storedHotkey() const {
    const auto code = asInteger(settings_->value(QLatin1String(hotkeyKeyCodeKey)));
    // A number outside the 16-bit range cannot be a key code: keep the default key.
    if (!code || *code < 0 || *code > std::numeric_limits<std::uint16_t>::max()) {
        return HotkeyConfig{};
    }
    return HotkeyConfig{static_cast<std::uint16_t>(*code)};
}

// Syncing after every write puts each change on disk at once, at the cost of one file write per
// setter call.
void AppState::store(const char* key, const QVariant& value) {
    settings_->setValue(QLatin1String(key), value);
    settings_->sync();
}

// The live-state setters compare first so that bound views see no signal for repeated values. The
// audio level uses exact float equality.
void AppState::setRecordingState(const RecordingState& state) {
    if (state == recordingState_) {
        return;
    }
    recordingState_ = state;
    emit recordingStateChanged();
}

void AppState::setAudioLevel(float level) {
    if (level == audioLevel_) {
        return;
    }
    audioLevel_ = level;
    emit audioLevelChanged();
}

QString AppState::historyFile() {
    return QString::fromStdString((speech::dataFolder() / "history.json").string());
}

// The history entry is added before the equality check, so delivering the same text twice still
// adds it to the history twice. nullopt adds nothing.
void AppState::setLastTranscript(std::optional<QString> text) {
    if (text) {
        history_.add(*text);
    }
    if (text == lastTranscript_) {
        return;
    }
    lastTranscript_ = std::move(text);
    emit lastTranscriptChanged();
}

// An invalid QVariant reaches QML as null while nothing has been delivered.
QVariant AppState::lastTranscriptValue() const {
    return lastTranscript_ ? QVariant{*lastTranscript_} : QVariant{};
}

void AppState::setHotkeyAccessAdvice(const QString& advice) {
    if (advice == hotkeyAccessAdvice_) {
        return;
    }
    hotkeyAccessAdvice_ = advice;
    emit hotkeyAccessAdviceChanged();
}

void AppState::setCapturingHotkey(bool capturing) {
    if (capturing == isCapturingHotkey_) {
        return;
    }
    isCapturingHotkey_ = capturing;
    emit isCapturingHotkeyChanged();
}

// The value is written even when it is unchanged, so the store always holds what was last set. The
// signal goes out through the member pointer only when the field differs.
void AppState::storeSwitch(const char* key, bool& field, bool value, void (AppState::*changed)()) {
    store(key, value);
    if (value != field) {
        field = value;
        emit(this->*changed)();
    }
}

void AppState::setEnableFormatting(bool enabled) {
    storeSwitch(enableFormattingKey, enableFormatting_, enabled,
                &AppState::enableFormattingChanged);
}

void AppState::setBoostVocabulary(bool boost) {
    storeSwitch(boostVocabularyKey, boostVocabulary_, boost, &AppState::boostVocabularyChanged);
}

// Negative counts are refused before anything is stored. 0 is accepted here.
void AppState::setUnloadModelAfterMinutes(int minutes) {
    if (minutes < 0) {
        qWarning() << "Not a number of minutes to keep the model:" << minutes;
        return;
    }
    store(unloadModelAfterMinutesKey, minutes);
    if (minutes != unloadModelAfterMinutes_) {
        unloadModelAfterMinutes_ = minutes;
        emit unloadModelAfterMinutesChanged();
    }
}

void AppState::setVocabularyBoostStrength(VocabularyBoostStrength strength) {
    // The strength is stored as its name, because storedBoostStrength reads back only text.
    store(vocabularyBoostStrengthKey, app::vocabularyBoostStrengthName(strength));
    if (strength != vocabularyBoostStrength_) {
        vocabularyBoostStrength_ = strength;
        emit vocabularyBoostStrengthChanged();
    }
}

QString AppState::vocabularyBoostStrengthName() const {
    return app::vocabularyBoostStrengthName(vocabularyBoostStrength_);
}

// An unknown name is logged and stores nothing.
void AppState::setVocabularyBoostStrengthName(const QString& name) {
    if (const auto strength = vocabularyBoostStrengthNamed(name)) {
        setVocabularyBoostStrength(*strength);
        return;
    }
    qWarning().noquote() << "Not a vocabulary boost strength:" << name.left(40);
}

void AppState::setVocabularyBoostProblem(const QString& problem) {
    if (problem != vocabularyBoostProblem_) {
        vocabularyBoostProblem_ = problem;
        emit vocabularyBoostProblemChanged();
    }
}

// The empty name removes the key instead of storing "", so the next load sees a missing key and
// uses the default microphone. The sync is called directly because store() is bypassed here.
void AppState::setMicrophone(const QString& name) {
    if (name.isEmpty()) {
        settings_->remove(QLatin1String(microphoneKey));
        settings_->sync();
    } else {
        store(microphoneKey, name);
    }
    if (name != microphone_) {
        microphone_ = name;
        emit microphoneChanged();
    }
}

void AppState::setMicrophoneNotice(const QString& notice) {
    if (notice != microphoneNotice_) {
        microphoneNotice_ = notice;
        emit microphoneNoticeChanged();
    }
}

void AppState::setMuteSystemAudio(bool mute) {
    storeSwitch(muteSystemAudioKey, muteSystemAudio_, mute, &AppState::muteSystemAudioChanged);
}

void AppState::setUseNotchMode(bool useNotch) {
    storeSwitch(useNotchModeKey, useNotchMode_, useNotch, &AppState::useNotchModeChanged);
}

void AppState::setVoiceCommands(bool enabled) {
    storeSwitch(voiceCommandsKey, voiceCommands_, enabled, &AppState::voiceCommandsChanged);
}

void AppState::setLivePreview(bool enabled) {
    storeSwitch(livePreviewKey, livePreview_, enabled, &AppState::livePreviewChanged);
}

void AppState::setLivePreviewText(const QString& text) {
    if (livePreviewText_ != text) {
        livePreviewText_ = text;
        emit livePreviewTextChanged();
    }
}

// The history is re-attached or detached on every call, even when the switch did not change.
void AppState::setKeepHistory(bool keep) {
    storeSwitch(keepHistoryKey, keepHistory_, keep, &AppState::keepHistoryChanged);
    history_.keepIn(keep ? std::optional{historyFile()} : std::nullopt);
}

void AppState::setCloudTranscriptionChosen(bool chosen) {
    storeSwitch(cloudTranscriptionChosenKey, cloudTranscriptionChosen_, chosen,
                &AppState::cloudTranscriptionChosenChanged);
}

// The code is stored as an int. storedHotkey accepts it back only within 0..65535.
void AppState::setHotkeyConfig(HotkeyConfig config) {
    store(hotkeyKeyCodeKey, static_cast<int>(config.keyCode));
    if (!(config == hotkeyConfig_)) {
        hotkeyConfig_ = config;
        emit hotkeyConfigChanged();
    }
}

// Refusals, checked in this order: the term fails VocabularyTerm::check, 150 terms are already
// stored, or an equal term is known by VocabularyTerm::same. An accepted term goes to the end, is
// saved, and vocabularyChanged is emitted.
bool AppState::addWord(const QString& word) {
    const QString term = VocabularyTerm::normalised(word);
    if (VocabularyTerm::check(term) != VocabularyTerm::Problem::none ||
        vocabulary_.size() >= maxVocabularyTerms) {
        return false;
    }
    if (std::ranges::any_of(
            vocabulary_, [&](const QString& known) { return VocabularyTerm::same(known, term); })) {
        return false;
    }
    vocabulary_.append(term);
    saveVocabulary();
    emit vocabularyChanged();
    return true;
}

// A blank term and a full list both give empty text here. A duplicate message quotes the stored
// spelling of the known term, not the typed one.
QString AppState::addWordProblem(const QString& word) const {
    const QString term = VocabularyTerm::normalised(word);
    switch (VocabularyTerm::check(term)) {
    case VocabularyTerm::Problem::blank:
        return {};
    case VocabularyTerm::Problem::tooLong:
        return QStringLiteral("A term is at most %1 characters long.")
            .arg(VocabularyTerm::maxLength);
    case VocabularyTerm::Problem::invalid:
        return QStringLiteral("A term cannot hold control characters.");
    case VocabularyTerm::Problem::none:
        break;
    }
    for (const QString& known : vocabulary_) {
        if (VocabularyTerm::same(known, term)) {
            return QStringLiteral("\u201c%1\u201d is already in your vocabulary.").arg(known);
        }
    }
    return {};
}

// VocabularyFile receives the current list and the cap, so it decides which terms are new. Only a
// success with at least one added term changes, saves and signals the list. The result is returned
// either way.
Expected<VocabularyImport, VocabularyFileError> AppState::importVocabulary(const QString& path) {
    auto imported = VocabularyFile::importFrom(path, vocabulary_, maxVocabularyTerms);
    if (imported && !imported->added.isEmpty()) {
        vocabulary_.append(imported->added);
        saveVocabulary();
        emit vocabularyChanged();
    }
    return imported;
}

Expected<void, VocabularyFileError> AppState::exportVocabulary(const QString& path) const {
    return VocabularyFile::exportTo(path, vocabulary_);
}

// An index outside the list is ignored without a signal or a save.
void AppState::removeWord(qsizetype index) {
    if (index < 0 || index >= vocabulary_.size()) {
        return;
    }
    vocabulary_.removeAt(index);
    saveVocabulary();
    emit vocabularyChanged();
}

// Matching is case-insensitive through toLower, and every match is removed. The list is saved even
// when nothing matched, but vocabularyChanged is emitted only after a removal.
void AppState::removeWord(const QString& word) {
    const QString lowered = word.toLower();
    const auto removed =
        vocabulary_.removeIf([&](const QString& term) { return term.toLower() == lowered; });
    saveVocabulary();
    if (removed > 0) {
        emit vocabularyChanged();
    }
}

// The signal is emitted only when the stored list differs from the one in memory, so calling this
// again to reload stays quiet when nothing changed.
void AppState::loadVocabulary() {
    QStringList loaded = asStringList(settings_->value(QLatin1String(vocabularyKey)));
    if (loaded != vocabulary_) {
        vocabulary_ = std::move(loaded);
        emit vocabularyChanged();
    }
}

void AppState::saveVocabulary() {
    store(vocabularyKey, vocabulary_);
}

// An empty vocabulary gives nullopt rather than an empty prompt. ["alpha", "beta"] gives "alpha,
// beta".
std::optional<QString> AppState::buildPrompt() const {
    if (vocabulary_.isEmpty()) {
        return std::nullopt;
    }
    return vocabulary_.join(QStringLiteral(", "));
}

} // namespace quillo::app
