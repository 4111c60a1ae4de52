/*
 * Checks how AppState loads, stores and announces the user's settings, through a QSettings INI
 * file in a temporary directory of each test. The fixture writes a file as an earlier run might
 * have left it, and each load() builds a new AppState on that same file, so a second load stands
 * for a restart. The tests cover the defaults of a new install and good and bad stored values,
 * which must give the default. They also cover settings kept across a restart, vocabulary limits,
 * and signals sent only on a real change, and they end with the names HotkeyConfig gives to key
 * codes.
 */
#include "app/State/AppState.hpp"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

namespace quillo::app {
namespace {

class AppStateTest : public ::testing::Test {
protected:
    // The file lives in dir_, so no test sees another test's settings or the user's own.
    QString path() const { return dir_.filePath(QStringLiteral("Quillo.conf")); }

    // The settings file as another run (or a hand edit) left it.
    void writeFile(const std::string& text) {
        // The QFile closes when this function returns, so the text is on disk before the next
        // load() reads it.
        QFile file{path()};
        // ASSERT_TRUE in a void helper only returns from the helper; the test itself carries on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.c_str());
    }

    // Each call gives a new AppState with its own QSettings on path(). The tests rely on a value
    // set on one instance being read back by a later load().
    std::unique_ptr<AppState> load() {
        return std::make_unique<AppState>(
            std::make_unique<QSettings>(path(), QSettings::IniFormat));
    }

    // Removed with its files when the fixture is destroyed.
    QTemporaryDir dir_;
};

TEST_F(AppStateTest, FreshInstallationDefaults) {
    const auto state = load();
    EXPECT_TRUE(state->enableFormatting());
    EXPECT_FALSE(state->muteSystemAudio());
    EXPECT_FALSE(state->useNotchMode());
    EXPECT_FALSE(state->voiceCommands());
    EXPECT_FALSE(state->keepHistory());
    EXPECT_EQ(state->hotkeyConfig().symbol(), QStringLiteral("Right Ctrl"));
    EXPECT_TRUE(state->vocabulary().isEmpty());
    EXPECT_EQ(state->recordingState(), RecordingState::idle());
    EXPECT_FALSE(state->lastTranscript().has_value());
    EXPECT_FALSE(state->buildPrompt().has_value());
}

// One stored file and what AppState must read from it. Rows that leave out the last two fields
// expect voice commands off and the default unload time.
struct StoredFile {
    const char* name;
    const char* ini;
    bool formatting;
    bool mute;
    bool notch;
    int hotkey;
    QStringList vocabulary;
    bool voiceCommands = false;
    int unloadMinutes = AppState::defaultUnloadModelAfterMinutes;
};

// gtest prints this name for a failing row instead of the struct's raw bytes.
void PrintTo(const StoredFile& file, std::ostream* out) {
    *out << file.name;
}

class AppStateLoading : public AppStateTest, public ::testing::WithParamInterface<StoredFile> {};

TEST_P(AppStateLoading, TakesGoodValuesAndKeepsDefaultsForBadOnes) {
    const StoredFile& file = GetParam();
    // QSettings keeps keys that are in no group under the [General] section, which is where
    // AppState's top-level keys are read from.
    writeFile(std::string{"[General]\n"} + file.ini);
    const auto state = load();
    EXPECT_EQ(state->enableFormatting(), file.formatting);
    EXPECT_EQ(state->muteSystemAudio(), file.mute);
    EXPECT_EQ(state->useNotchMode(), file.notch);
    EXPECT_EQ(state->hotkeyConfig().keyCode, file.hotkey);
    EXPECT_EQ(state->vocabulary(), file.vocabulary);
    EXPECT_EQ(state->voiceCommands(), file.voiceCommands);
    EXPECT_EQ(state->unloadModelAfterMinutes(), file.unloadMinutes);
}

// Rows whose hotkey value is refused expect this code instead.
constexpr int defaultKey = HotkeyConfig::defaultKeyCode;

// In AllStored, the quoted "Kubernetes, k8s" stays one term because QSettings splits an INI list
// only on commas outside quotes, so three terms come back. Among the boolean rows, only the words
// true and false count: enable_formatting=0 keeps the default true, and mute=yes keeps false. A
// hotkey code must be a whole number from 0 to 65535, the range of the uint16_t that HotkeyConfig
// is built from, so 65535 is kept and 65536 gives the default. Each row's name becomes the test's
// name.
INSTANTIATE_TEST_SUITE_P(
    Files, AppStateLoading,
    ::testing::Values(
        StoredFile{"AllStored",
                   "enable_formatting=false\nmute_system_audio=true\nuse_notch_mode=true\n"
                   "hotkey_key_code=61\nvocabulary=Quillo, \"Kubernetes, k8s\", PipeWire\n"
                   "voice_commands=true\nunload_model_after_minutes=42\n",
                   false, true, true, 61, QStringList{"Quillo", "Kubernetes, k8s", "PipeWire"},
                   true, 42},
        StoredFile{"UnloadNever",
                   "unload_model_after_minutes=0\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {},
                   false,
                   0},
        // Not a whole number of minutes: the default.
        StoredFile{"UnloadNegative",
                   "unload_model_after_minutes=-1\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}},
        StoredFile{"UnloadFraction",
                   "unload_model_after_minutes=2.5\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}},
        StoredFile{
            "UnloadWord", "unload_model_after_minutes=soon\n", true, false, false, defaultKey, {}},
        StoredFile{"UnloadBeyondAWeek",
                   "unload_model_after_minutes=99999999999\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}},
        StoredFile{"HotkeyOfAnEarlierDefault", "hotkey_key_code=58\n", true, false, false, 58, {}},
        StoredFile{
            "OneTermList", "vocabulary=Quillo\n", true, false, false, defaultKey, {"Quillo"}},
        StoredFile{"EmptyList", "vocabulary=@Invalid()\n", true, false, false, defaultKey, {}},
        StoredFile{"NotBooleans",
                   "enable_formatting=0\nmute_system_audio=yes\nuse_notch_mode=@Invalid()\n"
                   "voice_commands=on\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}},
        StoredFile{
            "HotkeyNotAnInteger", "hotkey_key_code=option\n", true, false, false, defaultKey, {}},
        StoredFile{"HotkeyFraction", "hotkey_key_code=61.5\n", true, false, false, defaultKey, {}},
        StoredFile{"HotkeyNegative", "hotkey_key_code=-1\n", true, false, false, defaultKey, {}},
        StoredFile{"HotkeyBeyondSixteenBits",
                   "hotkey_key_code=65536\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}},
        StoredFile{"HotkeyLargestCode", "hotkey_key_code=65535\n", true, false, false, 65535, {}},
        StoredFile{"VocabularyNotText",
                   "vocabulary=@ByteArray(\\0\\x1)\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}},
        StoredFile{"UnrelatedGarbage",
                   "this is not = an ini [file\n\x01\x02\n",
                   true,
                   false,
                   false,
                   defaultKey,
                   {}}),
    [](const ::testing::TestParamInfo<StoredFile>& row) { return std::string{row.param.name}; });

// The microphone is kept by the sound server's name for it; anything but one text is no name
// and means the default microphone (empty).
TEST_F(AppStateTest, MicrophoneIsStoredByNameAndABadValueMeansTheDefault) {
    // Only a single text is taken as a name. The second row is read by QSettings as a two-item
    // list, so it is refused.
    const std::array<std::pair<const char*, QString>, 4> files{{
        {"microphone=bluez_input.AC_80_0A_2E_81_6A.0\n", "bluez_input.AC_80_0A_2E_81_6A.0"},
        {"microphone=alsa_input.usb, alsa_input.pci\n", ""}, // a list
        {"microphone=@ByteArray(\\0\\x1)\n", ""},
        {"microphone=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\0\\x7)\n", ""}, // an int
    }};
    // writeFile replaces the whole file on each pass, so every row is loaded alone.
    for (const auto& [ini, microphone] : files) {
        writeFile(std::string{"[General]\n"} + ini);
        EXPECT_EQ(load()->microphone(), microphone) << ini;
    }

    auto state = load();
    QSignalSpy changed(state.get(), &AppState::microphoneChanged);
    // The new name is on disk at once, since a fresh load reads it back without this state being
    // destroyed.
    state->setMicrophone(QStringLiteral("alsa_input.usb-Blue_Yeti"));
    EXPECT_EQ(load()->microphone(), QStringLiteral("alsa_input.usb-Blue_Yeti"));
    // Going back to the default removes the key instead of storing an empty name. That is a second
    // change, so the spy counts two.
    state->setMicrophone(QString());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(QSettings(path(), QSettings::IniFormat).contains(AppState::microphoneKey))
        << "the default is no stored name";
}

TEST_F(AppStateTest, ModelUnloadMinutesPersistAndANegativeCountIsRefused) {
    auto state = load();
    // The default when nothing is stored; a negative count leaves it as it was.
    EXPECT_EQ(state->unloadModelAfterMinutes(), 15);
    state->setUnloadModelAfterMinutes(-5);
    EXPECT_EQ(state->unloadModelAfterMinutes(), 15);
    state->setUnloadModelAfterMinutes(60);
    EXPECT_EQ(load()->unloadModelAfterMinutes(), 60);
}

TEST_F(AppStateTest, SettingsSurviveARestartAndARemovedKeyMeansTheDefault) {
    {
        const auto state = load();
        state->setEnableFormatting(false);
        state->setHotkeyConfig(HotkeyConfig{55});
        EXPECT_TRUE(state->addWord(QStringLiteral("Quillo")));
    }
    {
        const auto state = load();
        EXPECT_FALSE(state->enableFormatting());
        EXPECT_EQ(state->hotkeyConfig(), HotkeyConfig{55});
        EXPECT_EQ(state->vocabulary(), QStringList{"Quillo"});
    }
    // Removing one key through a separate QSettings shows that a missing key reads as the default,
    // not as the last value set.
    QSettings{path(), QSettings::IniFormat}.remove(AppState::enableFormattingKey);
    EXPECT_TRUE(load()->enableFormatting());
}

// Boosting the vocabulary on the device: on and medium unless the file says otherwise; what is
// not a switch or a strength there gives the default, and a restart keeps what was chosen.
TEST_F(AppStateTest, VocabularyBoostingSettingsLoadWithDefaultsForBadValuesAndPersist) {
    using enum VocabularyBoostStrength;
    // The empty row means no key at all, so both defaults. "off" is not a boolean here, and
    // "Strong" does not match because case counts. A number or a list is not a strength name
    // either.
    const struct {
        const char* ini;
        bool boost;
        VocabularyBoostStrength strength;
    } files[] = {
        {"", true, medium},
        {"boost_vocabulary_on_device=false\nvocabulary_boost_strength=strong\n", false, strong},
        {"vocabulary_boost_strength=light\n", true, light},
        {"boost_vocabulary_on_device=off\nvocabulary_boost_strength=Strong\n", true, medium},
        {"vocabulary_boost_strength=3\n", true, medium},
        {"vocabulary_boost_strength=@Invalid()\n", true, medium},
        {"vocabulary_boost_strength=light, strong\n", true, medium},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.ini);
        writeFile(std::string{"[General]\n"} + file.ini);
        const auto state = load();
        EXPECT_EQ(state->boostVocabulary(), file.boost);
        EXPECT_EQ(state->vocabularyBoostStrength(), file.strength);
    }
    {
        const auto state = load();
        QSignalSpy changed(state.get(), &AppState::vocabularyBoostStrengthChanged);
        state->setVocabularyBoostStrengthName(QStringLiteral("light"));
        state->setVocabularyBoostStrengthName(QStringLiteral("loud")); // refused, nothing stored
        state->setBoostVocabulary(true);
        EXPECT_EQ(changed.count(), 1);
    }
    const auto state = load();
    EXPECT_TRUE(state->boostVocabulary());
    EXPECT_EQ(state->vocabularyBoostStrengthName(), QStringLiteral("light"));
}

// The term is trimmed before storing. "pipewire" is refused because a term that differs only in
// case counts as a duplicate. Only the first, accepted call emits.
TEST_F(AppStateTest, AddWordTrimsAndRefusesDuplicatesBlanksAndTheHundredFirstAndFiftieth) {
    const auto state = load();
    QSignalSpy changes{state.get(), &AppState::vocabularyChanged};
    EXPECT_TRUE(state->addWord(QStringLiteral("  PipeWire \n")));
    EXPECT_FALSE(state->addWord(QStringLiteral("pipewire")));
    EXPECT_FALSE(state->addWord(QStringLiteral(" \t\n ")));
    EXPECT_EQ(state->vocabulary(), QStringList{"PipeWire"});
    EXPECT_EQ(changes.count(), 1);

    // The loop adds maxVocabularyTerms - 1 more terms, filling the list. The size check below
    // shows that limit is 150 (1 + 149 = 150), so "brand new" would be the hundred-fifty-first.
    for (int i = 1; i < AppState::maxVocabularyTerms; ++i) {
        ASSERT_TRUE(state->addWord(QStringLiteral("term%1").arg(i)));
    }
    EXPECT_FALSE(state->addWord(QStringLiteral("brand new")));
    // Indices run from 0 to 149, so 150 and -1 are both out of range and ignored, and the size
    // stays 150.
    state->removeWord(qsizetype{150});
    state->removeWord(qsizetype{-1});
    EXPECT_EQ(state->vocabulary().size(), 150);
    EXPECT_EQ(load()->vocabulary(), state->vocabulary()); // every change is saved
}

TEST_F(AppStateTest, RemovingKeepsTheOrderOfTheRest) {
    const auto state = load();
    for (const char* word : {"Alpha", "beta", "Gamma", "delta"}) {
        ASSERT_TRUE(state->addWord(QString::fromLatin1(word)));
    }
    // Removing index 1 drops "beta". buildPrompt then joins the rest, in order, with ", ".
    state->removeWord(qsizetype{1});
    EXPECT_EQ(state->vocabulary(), (QStringList{"Alpha", "Gamma", "delta"}));
    EXPECT_EQ(state->buildPrompt(), QStringLiteral("Alpha, Gamma, delta"));

    // A file can hold case variants that addWord would refuse. Removing by text drops every one
    // that matches regardless of case ("Qt", "QT" and "qt" for "qT") and saves the result.
    writeFile("[General]\nvocabulary=Qt, QT, Gtk, qt\n");
    const auto variants = load();
    variants->removeWord(QStringLiteral("qT"));
    EXPECT_EQ(variants->vocabulary(), QStringList{"Gtk"});
    EXPECT_EQ(load()->vocabulary(), QStringList{"Gtk"});
}

TEST_F(AppStateTest, PropertiesNotifyOnlyOnChange) {
    const auto state = load();
    QSignalSpy recording{state.get(), &AppState::recordingStateChanged};
    // The second call sets an equal state and sends nothing, and the third differs in its second
    // argument, so two signals in all. The checks after it show that states differ by their
    // message and by their kind.
    state->setRecordingState(RecordingState::recording(0.5, false));
    state->setRecordingState(RecordingState::recording(0.5, false));
    state->setRecordingState(RecordingState::recording(0.5, true));
    EXPECT_EQ(recording.count(), 2);
    EXPECT_NE(RecordingState::error(QStringLiteral("a")), RecordingState::error("b"));
    EXPECT_NE(RecordingState::success(QStringLiteral("a")), RecordingState::error("a"));

    QSignalSpy transcript{state.get(), &AppState::lastTranscriptChanged};
    // The text is kept as given, trailing space included, and can also be read through Qt's
    // property system by the name "lastTranscript".
    state->setLastTranscript(QStringLiteral("hello "));
    EXPECT_EQ(state->property("lastTranscript").toString(), QStringLiteral("hello "));
    EXPECT_EQ(transcript.count(), 1);
}

// Each row holds a key code, the name shown for it and its short label. A code without a name,
// such as 12, gives "?" and "key".
TEST(HotkeyConfig, SymbolsAndLabels) {
    // Linux key names: no other platform's key glyphs where a user reads them.
    const std::array<std::tuple<int, const char*, const char*>, 9> table{{
        {58, "Left Alt", "alt"},
        {61, "Right Alt", "alt"},
        {54, "Right Super", "super"},
        {55, "Left Super", "super"},
        {60, "Right Shift", "shift"},
        {57, "Caps Lock", "caps lock"},
        {62, "Right Ctrl", "ctrl"},
        {63, "Fn", "fn"},
        {12, "?", "key"},
    }};
    for (const auto& [code, symbol, label] : table) {
        // The code is narrowed to the uint16_t that HotkeyConfig is built from; all codes in the
        // table fit.
        const HotkeyConfig config{static_cast<std::uint16_t>(code)};
        EXPECT_EQ(config.symbol(), QString::fromUtf8(symbol)) << code;
        EXPECT_EQ(config.label(), QString::fromUtf8(label)) << code;
    }
}

} // namespace
} // namespace quillo::app
