/*
 * Reports made before ensureSession are dropped. A session opens with 0.0, clamps each report to
 * [0, 1], and ends with an appended 1.0 on finishSession or with a failure on failSession. Once a
 * stream ends or its consumer cancels, currentStream hands out a fresh one. Destroying the emitter
 * ends the stream without the closing 1.0.
 */
#include "speech/ASR/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillo::speech {
namespace {

using namespace std::chrono_literals;

// Iterating a stream blocks for each value and stops only when the stream ends. The stream must
// therefore be ended first, or drained on another thread.
std::vector<double> drain(const ProgressStream& stream) {
    std::vector<double> values;
    for (double value : stream) {
        values.push_back(value);
    }
    return values;
}

TEST(ProgressEmitterTest, SessionDeliversZeroThenClampedReportsThenOne) {
    ProgressEmitter emitter;
    emitter.report(0.3); // no session yet: nothing to deliver to
    const ProgressStream stream = emitter.ensureSession();
    EXPECT_EQ(emitter.currentStream(), stream);
    // Traced through the clamp, 1.7 becomes 1.0 and -0.2 becomes 0.0. Finishing then appends a
    // final 1.0.
    for (double progress : {0.25, 1.7, -0.2, 0.0, 1.0}) {
        emitter.report(progress);
    }
    emitter.finishSession();

    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 0.0, 1.0, 1.0}));
    EXPECT_TRUE(stream.ended());
    EXPECT_FALSE(stream.failure());
}

TEST(ProgressEmitterTest, EveryEndedSessionIsFollowedByAFreshStream) {
    ProgressEmitter emitter;
    const ProgressStream failed = emitter.ensureSession();
    emitter.failSession({"ASR processing failed: decoder"});
    EXPECT_EQ(drain(failed), std::vector<double>{0.0});
    ASSERT_TRUE(failed.failure());
    EXPECT_EQ(failed.failure()->description, "ASR processing failed: decoder");

    const ProgressStream second = emitter.currentStream();
    EXPECT_FALSE(second == failed);
    EXPECT_TRUE(emitter.isActive());
    // A cancel from the consumer side also retires the stream.
    second.cancel(); // the consumer stops listening
    const ProgressStream third = emitter.currentStream();
    EXPECT_FALSE(third == second);
    emitter.report(0.5);
    emitter.finishSession();
    // A fresh stream starts at 0.0, just like the first one.
    EXPECT_EQ(drain(third), (std::vector<double>{0.0, 0.5, 1.0}));
}

TEST(ProgressEmitterTest, ConsumerOnAnotherThreadWaitsForEachValue) {
    ProgressEmitter emitter;
    const ProgressStream stream = emitter.ensureSession();
    std::vector<double> seen;
    std::thread consumer([&] { seen = drain(stream); });
    for (int chunk = 1; chunk <= 4; ++chunk) {
        std::this_thread::sleep_for(2ms);
        emitter.report(chunk / 4.0);
    }
    emitter.finishSession();
    consumer.join();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0, 1.0}));

    // A bounded wait on a quiet stream returns empty-handed without ending it.
    const ProgressStream next = emitter.currentStream();
    // next with a timeout first returns the waiting 0.0, then an empty result once nothing more
    // arrives.
    EXPECT_EQ(next.next(1ms), 0.0);
    EXPECT_FALSE(next.next(1ms));
    EXPECT_FALSE(next.ended());
}

TEST(ProgressEmitterTest, StreamEndsWhenTheEmitterGoes) {
    std::optional<ProgressStream> stream;
    {
        ProgressEmitter emitter;
        stream = emitter.ensureSession();
        emitter.report(0.4);
    }
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.4})); // ends instead of waiting
    EXPECT_TRUE(stream->ended());
}

} // namespace
} // namespace quillo::speech
