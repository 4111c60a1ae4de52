// The hotkey service on a real X server: XTest presses keys, the X11 tap reports them, and a
// focused Qt text field shows which keys still reach applications.
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/support/TestDesktop.hpp"

#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quillo::app {
namespace {

using testing::desktopApplication;
using testing::desktopDisplay;
using testing::settle;
using testing::SyntheticKeyboard;

// A text field that remembers every key press it was given.
class KeyRecorder : public QLineEdit {
public:
    // Qt key codes of every press the field received, in order; a key the tap swallowed never gets
    // here, which is what windowGotSpace looks for.
    std::vector<int> keys;

protected:
    // Records the key before passing it on, so the field still edits as usual; only presses are
    // kept, never releases.
    void keyPressEvent(QKeyEvent* event) override {
        keys.push_back(event->key());
        QLineEdit::keyPressEvent(event);
    }
};

// One line of the state table; hotkey is the configured key code (numbered as in the comment above
// the instantiation) and goes straight into HotkeyConfig.
struct Row {
    const char* name;
    std::uint16_t hotkey;
    // "+Key" presses, "-Key" releases (X keysym names); "=a,b" checks the callbacks so far.
    const char* script;
    // Compared with calls() after the whole script; an empty string means no callback fired at
    // all.
    const char* callbacks; // all callbacks at the end, comma-separated
    // True when a Space press reached the focused field, false when the tap dropped it.
    bool spaceReachesWindow = false;
    // Copied into service_.isDisabled before the script runs.
    bool disabled = false;
};

// Lets gtest show a row by its name alone in failure messages instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class HotkeyServiceX11Test : public ::testing::TestWithParam<Row> {
protected:
    // The desktop application must exist before any window of the suite is built.
    static void SetUpTestSuite() { desktopApplication(); }

    // The field is made active first so keys the tap lets through land in it, and the callbacks
    // are set before start() so no event slips by unrecorded; a failed start aborts the test.
    void SetUp() override {
        window_.show();
        window_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
        service_.onKeyDown = [this] { calls_.push_back("keyDown"); };
        service_.onKeyUp = [this] { calls_.push_back("keyUp"); };
        service_.onCombination = [this] { calls_.push_back("combination"); };
        service_.onCancel = [this] { calls_.push_back("cancel"); };
        service_.onLockedStart = [this] { calls_.push_back("lockedStart"); };
        service_.onLockedStop = [this] { calls_.push_back("lockedStop"); };
        ASSERT_TRUE(service_.start());
    }

    // Comma-joined with no trailing comma, e.g. keyDown then keyUp gives "keyDown,keyUp"; no calls
    // give "".
    std::string calls() const {
        std::string joined;
        for (const auto& call : calls_) {
            joined += (joined.empty() ? "" : ",") + call;
        }
        return joined;
    }

    bool windowGotSpace() const {
        return std::find(window_.keys.begin(), window_.keys.end(), Qt::Key_Space) !=
               window_.keys.end();
    }

    // Runs a script and checks the callbacks seen at each "=" step.
    void play(const std::string& script) {
        std::istringstream steps{script};
        std::string step;
        // Steps are split on whitespace; the first character picks the action and the rest is the
        // argument. Any step that is neither "+" nor "-" is a check, and "=none" compares against
        // "" because an empty list cannot be written after "=".
        while (steps >> step) {
            const std::string argument = step.substr(1);
            if (step[0] == '+') {
                keyboard_.press(argument);
            } else if (step[0] == '-') {
                keyboard_.release(argument);
            } else {
                // Lets pending events reach the callbacks before comparing.
                settle();
                ASSERT_EQ(calls(), argument == "none" ? "" : argument) << "at step " << step;
                continue;
            }
            // Let the tap see the key (and take or leave its grab) before the next one.
            settle(std::chrono::milliseconds{20});
        }
        // Delivers the callbacks caused by the script's last release before the test's final
        // comparisons.
        settle();
    }

    KeyRecorder window_;
    // The service owns its tap, opened on the test desktop's display.
    HotkeyService service_{std::make_unique<X11KeyEventTap>(desktopDisplay())};
    SyntheticKeyboard keyboard_;
    std::vector<std::string> calls_;
};

std::string rowName(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// Config and disabled flag are set after SetUp started the service. Every script releases all the
// keys it pressed, so the service must not be left believing the hotkey is still down.
TEST_P(HotkeyServiceX11Test, FollowsTheStateTable) {
    const Row& row = GetParam();
    service_.hotkeyConfig = HotkeyConfig{row.hotkey};
    service_.isDisabled = row.disabled;
    play(row.script);
    EXPECT_EQ(calls(), row.callbacks);
    EXPECT_EQ(windowGotSpace(), row.spaceReachesWindow);
    EXPECT_FALSE(service_.isKeyPressed());
}

// Left Option (58) is left Alt; 61 right Option; 55 Command (Super); 59 Control; 57 Caps Lock.
INSTANTIATE_TEST_SUITE_P(
    Rows, HotkeyServiceX11Test,
    ::testing::Values(
        Row{"PlainPressAndRelease", 58, "+Alt_L =keyDown -Alt_L", "keyDown,keyUp"},
        Row{"OtherSideOfThePair", 58, "+Alt_R -Alt_R", "keyDown,keyUp"},
        Row{"RightConfiguredLeftPressed", 61, "+Alt_L -Alt_L", "keyDown,keyUp"},
        Row{"ChordWithBlockingModifier", 58, "+Shift_L +Alt_L -Alt_L -Shift_L", ""},
        Row{"CancelByOtherKey", 58, "+Alt_L +a -a =keyDown,combination -Alt_L",
            "keyDown,combination,cancel"},
        Row{"CancelByOtherModifier", 58, "+Alt_L +Shift_L -Shift_L -Alt_L",
            "keyDown,combination,cancel"},
        Row{"AltTabReportsTheCombinationOnce", 58,
            "+Alt_L +Tab -Tab =keyDown,combination +Tab -Tab -Alt_L", "keyDown,combination,cancel"},
        Row{"AltF4", 58, "+Alt_L +F4 -F4 -Alt_L", "keyDown,combination,cancel"},
        Row{"BothSidesReleaseWhenBothUp", 58, "+Alt_L +Alt_R -Alt_L =keyDown -Alt_R",
            "keyDown,keyUp"},
        Row{"SpaceLocksAndIsDropped", 58,
            "+Alt_L +space -space =keyDown,lockedStart -Alt_L =keyDown,lockedStart "
            "+Alt_L =keyDown,lockedStart,lockedStop -Alt_L",
            "keyDown,lockedStart,lockedStop"},
        Row{"SpaceLockWithNumLockOn", 58,
            "+Num_Lock -Num_Lock +Alt_L +space -space -Alt_L +Alt_L -Alt_L +Num_Lock -Num_Lock",
            "keyDown,lockedStart,lockedStop"},
        Row{"SpaceLockWithControl", 62, "+Control_L +space -space -Control_L +Control_R -Control_R",
            "keyDown,lockedStart,lockedStop"},
        Row{"CommandIsSuper", 55, "+Super_R -Super_R +Control_L +Super_L -Super_L -Control_L",
            "keyDown,keyUp"},
        Row{"CapsLockReleaseFromItsKeyUp", 57,
            "+Caps_Lock =keyDown -Caps_Lock =keyDown,keyUp +Caps_Lock -Caps_Lock",
            "keyDown,keyUp,keyDown,keyUp"},
        Row{"SpaceWithoutHotkeyPasses", 58, "+space -space", "", true},
        Row{"DisabledPassesEverything", 58, "+Alt_L +space -space -Alt_L", "", true, true},
        // The default key and its hands-free lock, Space dropped before any window sees it.
        Row{"DefaultKeyLocksWithSpace", HotkeyConfig::defaultKeyCode,
            "+Control_R =keyDown +space -space -Control_R +Control_R -Control_R",
            "keyDown,lockedStart,lockedStop"}),
    rowName);

// A tap of the default key while stopped gives no keyDown; after restarting, the same tap gives
// exactly one.
TEST(HotkeyServiceX11, StopsListeningUntilStartedAgain) {
    desktopApplication();
    HotkeyService service{std::make_unique<X11KeyEventTap>(desktopDisplay())};
    int downs = 0;
    service.onKeyDown = [&] { ++downs; };
    SyntheticKeyboard keyboard;
    ASSERT_TRUE(service.start());
    service.stop();
    keyboard.tap("Control_R"); // the default key
    settle();
    EXPECT_EQ(downs, 0);
    ASSERT_TRUE(service.start());
    keyboard.tap("Control_R");
    settle();
    EXPECT_EQ(downs, 1);
}

// No X server answers on this display name, so start() must report false.
TEST(HotkeyServiceX11, CannotStartWithoutAnXServer) {
    HotkeyService service{std::make_unique<X11KeyEventTap>(":4242")};
    EXPECT_FALSE(service.start());
}

} // namespace
} // namespace quillo::app
