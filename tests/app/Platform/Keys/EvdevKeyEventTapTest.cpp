// The evdev backend's logic, fed with kernel input_event records through pipes (there is no
// /dev/input on the test machines).
#include "app/Platform/Keys/EvdevKeyEventTap.hpp"

#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/support/TestDesktop.hpp"

#include <QTest>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace quillo::app {
namespace {

// One kernel input_event to write, with the index (0 or 1) of the pipe in pipes_ that it goes to.
struct Record {
    int device; // which pipe
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};

// A key record; value follows the kernel's convention: 1 press, 0 release, 2 autorepeat.
Record key(int device, int code, int value) {
    return {device, EV_KEY, static_cast<std::uint16_t>(code), value};
}
// SYN_REPORT closes a batch of records from one device.
Record report(int device) {
    return {device, EV_SYN, SYN_REPORT, 0};
}
// SYN_DROPPED tells the reader that records of this device were lost before it.
Record dropped(int device) {
    return {device, EV_SYN, SYN_DROPPED, 0};
}

// Two keyboards, each a pipe whose read end belongs to the tap.
class EvdevKeyEventTapTest : public ::testing::Test {
protected:
    // Each test gets two fresh non-blocking pipes. The tap is handed only their read ends, and
    // every service callback appends its name to calls_ so a test can compare the whole sequence
    // as one string.
    void SetUp() override {
        testing::desktopApplication(); // the event loop; one kind of application per process
        for (auto& pipe : pipes_) {
            // O_NONBLOCK lets the tap read an empty pipe without stalling the event loop.
            ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK), 0);
        }
        auto tap = std::make_unique<EvdevKeyEventTap>([this] {
            return std::vector<int>{pipes_[0][0], pipes_[1][0]};
        });
        service_ = std::make_unique<HotkeyService>(std::move(tap));
        service_->onKeyDown = [this] { calls_ += "keyDown,"; };
        service_->onKeyUp = [this] { calls_ += "keyUp,"; };
        service_->onCancel = [this] { calls_ += "cancel,"; };
        service_->onLockedStart = [this] { calls_ += "lockedStart,"; };
        service_->onLockedStop = [this] { calls_ += "lockedStop,"; };
        ASSERT_TRUE(service_->start());
    }

    // The service goes first, then the write ends; a write end set to -1 by closeKeyboard is
    // skipped.
    void TearDown() override {
        service_.reset();
        for (auto& pipe : pipes_) {
            if (pipe[1] >= 0) {
                ::close(pipe[1]);
            }
        }
    }

    // Writes the records (optionally cut into pieces of `chunk` bytes) and lets the loop read.
    void feed(const std::vector<Record>& records, size_t chunk = sizeof(input_event)) {
        for (const Record& record : records) {
            input_event event{};
            event.type = record.type;
            event.code = record.code;
            event.value = record.value;
            const auto* bytes = reinterpret_cast<const char*>(&event);
            // With chunk 5 and a 24-byte input_event, as on a 64-bit machine, the pieces are 5, 5,
            // 5, 5 and 4 bytes.
            for (size_t offset = 0; offset < sizeof event; offset += chunk) {
                const size_t size = std::min(chunk, sizeof event - offset);
                ASSERT_EQ(
                    ::write(pipes_[static_cast<size_t>(record.device)][1], bytes + offset, size),
                    static_cast<ssize_t>(size));
                // A 1 ms wait after each piece lets the loop read it alone, so a record really
                // arrives split across reads.
                QTest::qWait(1);
            }
        }
        // The final wait gives the callbacks time to run before the test checks calls_.
        QTest::qWait(20);
    }

    // Closing the write end makes the tap's read end reach end of file, which stands for a
    // keyboard being unplugged; -1 keeps TearDown from closing it twice.
    void closeKeyboard(int device) {
        ::close(pipes_[static_cast<size_t>(device)][1]);
        pipes_[static_cast<size_t>(device)][1] = -1;
        QTest::qWait(20);
    }

    std::array<std::array<int, 2>, 2> pipes_{{{-1, -1}, {-1, -1}}};
    std::unique_ptr<HotkeyService> service_;
    std::string calls_;
};

// One table row: the hotkey code set before feeding, the records, and the expected calls_ string.
struct Case {
    const char* name;
    std::uint16_t hotkey;
    std::vector<Record> records;
    const char* calls;
};

// gtest prints a failing row by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class EvdevRules : public EvdevKeyEventTapTest, public ::testing::WithParamInterface<Case> {};

// The hotkey is configured before any record is fed, so it is in effect for the first one.
TEST_P(EvdevRules, TurnsRecordsIntoCallbacks) {
    service_->hotkeyConfig = HotkeyConfig{GetParam().hotkey};
    feed(GetParam().records);
    EXPECT_EQ(calls_, GetParam().calls);
}

// Rows are named by their name field; 58 is the code the fixture tests below mark as left Alt.
INSTANTIATE_TEST_SUITE_P(
    Records, EvdevRules,
    ::testing::Values(
        Case{"PressRelease",
             58,
             {key(0, KEY_LEFTALT, 1), report(0), key(0, KEY_LEFTALT, 0), report(0)},
             "keyDown,keyUp,"},
        Case{"AutoRepeatOfTheModifierIsNoNews",
             58,
             {key(0, KEY_RIGHTALT, 1), key(0, KEY_RIGHTALT, 2), key(0, KEY_RIGHTALT, 2),
              key(0, KEY_RIGHTALT, 0)},
             "keyDown,keyUp,"},
        Case{"RepeatedLetterCancels",
             58,
             {key(0, KEY_LEFTALT, 1), key(0, KEY_A, 1), key(0, KEY_A, 2), key(0, KEY_A, 0),
              key(0, KEY_LEFTALT, 0)},
             "keyDown,cancel,"},
        Case{"FnReleaseFromItsKeyUp", 63, {key(0, KEY_FN, 1), key(0, KEY_FN, 0)}, "keyDown,keyUp,"},
        Case{"SpaceLocksAndPressAgainStops",
             58,
             {key(0, KEY_LEFTALT, 1), key(0, KEY_SPACE, 1), key(0, KEY_SPACE, 0),
              key(0, KEY_LEFTALT, 0), key(0, KEY_LEFTALT, 1), key(0, KEY_LEFTALT, 0)},
             "keyDown,lockedStart,lockedStop,"},
        // The modifier is held on one keyboard and the other side on another: both count.
        Case{"HeldAcrossKeyboards",
             58,
             {key(0, KEY_LEFTALT, 1), key(1, KEY_RIGHTALT, 1), key(0, KEY_LEFTALT, 0)},
             "keyDown,"},
        Case{"ChordAcrossKeyboards",
             58,
             {key(1, KEY_LEFTCTRL, 1), key(0, KEY_LEFTALT, 1), key(0, KEY_LEFTALT, 0)},
             ""},
        // Lost events: the device is asked what it holds (a pipe holds nothing), so the lost
        // release still ends the dictation; what came between the drop and the report is skipped.
        Case{"ReleaseLostInOverflow",
             58,
             {key(0, KEY_LEFTALT, 1), report(0), dropped(0), key(0, KEY_A, 1), report(0)},
             "keyDown,keyUp,"},
        Case{"OtherEventTypesIgnored",
             58,
             {{0, EV_MSC, MSC_SCAN, 0x700e2},
              {0, EV_LED, LED_NUML, 1},
              key(0, KEY_LEFTALT, 1),
              key(0, KEY_LEFTALT, 0)},
             "keyDown,keyUp,"}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string{row.param.name}; });

// Chunks of 5 bytes force the tap to join partial reads into whole records.
TEST_F(EvdevKeyEventTapTest, RecordsSplitAcrossReadsAreJoined) {
    service_->hotkeyConfig = HotkeyConfig{58}; // left Alt
    feed({key(0, KEY_LEFTALT, 1), key(0, KEY_LEFTALT, 0)}, 5);
    EXPECT_EQ(calls_, "keyDown,keyUp,");
}

// Unplugging while the modifier is held must end the dictation, and the other keyboard must keep
// working.
TEST_F(EvdevKeyEventTapTest, UnpluggedKeyboardReleasesItsKeys) {
    service_->hotkeyConfig = HotkeyConfig{58}; // left Alt
    feed({key(0, KEY_LEFTALT, 1)});
    closeKeyboard(0);
    EXPECT_EQ(calls_, "keyDown,keyUp,");
    feed({key(1, KEY_RIGHTALT, 1), key(1, KEY_RIGHTALT, 0)}); // the other one still works
    EXPECT_EQ(calls_, "keyDown,keyUp,keyDown,keyUp,");
}

// With no descriptors to read, start() fails and the tap does not count as running.
TEST(EvdevKeyEventTap, NoReadableKeyboardMeansNoPermission) {
    EvdevKeyEventTap tap{[] { return std::vector<int>{}; }};
    EXPECT_FALSE(tap.start([](const KeyEvent&) { return TapVerdict::Pass; }));
    EXPECT_FALSE(tap.isRunning());
}

} // namespace
} // namespace quillo::app
