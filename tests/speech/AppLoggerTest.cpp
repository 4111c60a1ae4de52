/*
 * Checks what AppLogger writes to the console and to the journal. The console tests capture stderr
 * or stdout around the calls. The journal tests run their logging inside captureJournal, which
 * gathers the entries as field maps and reports a setupFailure when no private journal socket
 * could be made. In that case the test is skipped.
 */
#include "speech/System/AppLogger.hpp"

#include "JournalCapture.hpp"
#include "speech/System/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quillo::speech {
namespace {

using testing::captureJournal;

// This is a macro and not a function because GTEST_SKIP returns from the enclosing test body.
#define SKIP_WITHOUT_PRIVATE_JOURNAL(capture)                                                      \
    if (!(capture).setupFailure.empty()) {                                                         \
        GTEST_SKIP() << "cannot make a private journal socket: " << (capture).setupFailure;        \
    }

// Debug, info and notice reach no console. Warning and worse give one line each: a millisecond
// timestamp, the level tag and the category prefixed with "Quillo.".
TEST(AppLoggerTest, WarningsAndWorseReachStandardErrorInOneLineEach) {
    AppLogger logger("ASR");
    ::testing::internal::CaptureStderr();
    logger.debug("quiet");
    logger.info("quiet");
    logger.notice("quiet");
    logger.warning("x");
    logger.error("broken pipe");
    logger.fault("model gone");
    const std::string console = ::testing::internal::GetCapturedStderr();

    const std::regex expected(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Quillo\.ASR\] x
\[\d\d:\d\d:\d\d\.\d\d\d\] \[ERROR\] \[Quillo\.ASR\] broken pipe
\[\d\d:\d\d:\d\d\.\d\d\d\] \[FAULT\] \[Quillo\.ASR\] model gone
)");
    EXPECT_TRUE(std::regex_match(console, expected)) << console;
}

// /dev/full makes every write fail with "No space left on device". The real stderr is restored
// before the expectation so that gtest's own output still reaches it.
TEST(AppLoggerTest, AFailingStandardErrorIsReportedOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    const int savedStderr = dup(STDERR_FILENO);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    dup2(full, STDERR_FILENO);
    AppLogger("ASR").error("lost");
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(full);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed to write to stderr: No space left on device\n");
}

// PRIORITY holds syslog levels: 6 for info, 4 for warning, 2 for fault. setDefaultSubsystem is
// called only after the first two entries are written, so only the third entry shows the new
// subsystem. A two-argument logger sets its subsystem explicitly, and a message with a newline
// stays one entry.
TEST(AppLoggerTest, JournalEntriesCarrySubsystemCategoryAndPriority) {
    const auto capture = captureJournal([] {
        AppLogger("TDT").info("decoded 12 tokens");
        AppLogger("com.example.engine", "ChunkProcessor").warning("multi\nline");
        AppLogger::setDefaultSubsystem("org.quillo.test");
        AppLogger("ASR").fault("gone");
    });
    SKIP_WITHOUT_PRIVATE_JOURNAL(capture);
    ASSERT_EQ(capture.entries.size(), 3U);

    EXPECT_EQ(capture.entries[0].at("MESSAGE"), "decoded 12 tokens");
    EXPECT_EQ(capture.entries[0].at("PRIORITY"), "6");
    EXPECT_EQ(capture.entries[0].at("SUBSYSTEM"), "com.nimbrel");
    EXPECT_EQ(capture.entries[0].at("CATEGORY"), "TDT");

    EXPECT_EQ(capture.entries[1].at("MESSAGE"), "multi\nline");
    EXPECT_EQ(capture.entries[1].at("PRIORITY"), "4");
    EXPECT_EQ(capture.entries[1].at("SUBSYSTEM"), "com.example.engine");
    EXPECT_EQ(capture.entries[1].at("CATEGORY"), "ChunkProcessor");

    EXPECT_EQ(capture.entries[2].at("PRIORITY"), "2");
    EXPECT_EQ(capture.entries[2].at("SUBSYSTEM"), "org.quillo.test");
}

// The second logOnce call must add no entry.
TEST(AppLoggerTest, HostLineIsLoggedOncePerProcess) {
    const auto capture = captureJournal([] {
        const AppLogger logger("AsrModels");
        SystemInfo::logOnce(logger);
        SystemInfo::logOnce(logger);
    });
    SKIP_WITHOUT_PRIVATE_JOURNAL(capture);
    ASSERT_EQ(capture.entries.size(), 1U);
    EXPECT_EQ(capture.entries[0].at("MESSAGE"), "Host environment: " + SystemInfo::summary());
    EXPECT_EQ(capture.entries[0].at("PRIORITY"), "6");
}

} // namespace
} // namespace quillo::speech
