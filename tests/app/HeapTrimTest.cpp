// Giving the allocator's free pages back: what a burst of work on another thread freed leaves
// the resident size, and it happens once a dictation is over, never during one.
#include "app/Services/HeapTrim.hpp"

#include "app/State/AppState.hpp"
#include "app/support/QtTestApp.hpp"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILLO_TEST_ASAN 1
#endif

namespace quillo::app {
namespace {

[[maybe_unused]] long anonymousResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::atol(line.c_str() + 8);
        }
    }
    return -1;
}

TEST(HeapTrimTest, WhatAThreadFreedLeavesTheResidentSize) {
#if defined(QUILLO_TEST_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine by design";
#else
    constexpr std::size_t blocks = 16 * 1024;
    constexpr std::size_t blockSize = 4096; // small blocks: the thread's arena, not mmap
    constexpr std::size_t pinEvery = 64;
    std::vector<void*> pins;
    pins.reserve(blocks / pinEvery);
    // As the recogniser's or a renderer's thread does: many buffers, freed again, between small
    // objects that live on (one every 256 KiB), so the arena cannot shrink from its top.
    std::thread burst([&] {
        std::vector<void*> buffers;
        buffers.reserve(blocks);
        for (std::size_t i = 0; i < blocks; ++i) {
            buffers.push_back(std::malloc(blockSize));
            std::memset(buffers.back(), 1, blockSize);
            if (i % pinEvery == pinEvery - 1) {
                pins.push_back(std::malloc(64));
            }
        }
        for (void* buffer : buffers) {
            std::free(buffer);
        }
    });
    burst.join();
    const long held = anonymousResidentKiB();
    HeapTrim::releaseFreePages();
    const long released = held - anonymousResidentKiB();
    for (void* pin : pins) {
        std::free(pin);
    }
    EXPECT_GT(released, static_cast<long>(blocks * blockSize / 1024 / 2))
        << "of " << blocks * blockSize / 1024 << " KiB freed";
#endif
}

TEST(HeapTrimTest, TrimsOnceAfterADictationEndsAndNeverDuringOne) {
    test::ensureQtApp();
    QTemporaryDir folder;
    AppState state(std::make_unique<QSettings>(folder.filePath(QStringLiteral("Quillo.conf")),
                                               QSettings::IniFormat));
    int trims = 0;
    constexpr std::chrono::milliseconds quiet{60};
    HeapTrim trim(state, quiet, [&] { ++trims; });

    state.setRecordingState(RecordingState::recording(0, false));
    state.setRecordingState(RecordingState::transcribing());
    QTest::qWait(200);
    EXPECT_EQ(trims, 0) << "while recording and transcribing";

    // A new dictation that starts before the quiet time is up puts the trim off.
    state.setRecordingState(RecordingState::idle());
    state.setRecordingState(RecordingState::recording(0, false));
    QTest::qWait(200);
    EXPECT_EQ(trims, 0);

    state.setRecordingState(RecordingState::idle());
    EXPECT_TRUE(QTest::qWaitFor([&] { return trims == 1; }, 2000));
    QTest::qWait(200);
    EXPECT_EQ(trims, 1) << "once per end";

    state.setRecordingState(RecordingState::recording(0, false));
    state.setRecordingState(RecordingState::error(QStringLiteral("no microphone")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return trims == 2; }, 2000)) << "a failed one too";
}

} // namespace
} // namespace quillo::app
