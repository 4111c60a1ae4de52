// The transcription pipeline end to end on the tiny NeMo model compiled by our compiler:
// files in, NeMo's greedy tokens out.

#include "SpeechEngineFixture.hpp"

#include <gtest/gtest.h>

namespace quillo::speech {
namespace {

using testing::readJson;
using testing::tinyFixture;
using testing::tokenIds;

TEST(AsrManagerOnTinyModel, EachClipGivesNemoGreedyTokensAtTheirFrames) {
    auto manager = testing::tinyManager();
    ASSERT_TRUE(manager);
    for (const char* clip : {"short", "medium", "long"}) {
        SCOPED_TRACE(clip);
        const auto golden = readJson(tinyFixture() / "golden" / (std::string(clip) + ".json"));
        auto result = manager->transcribe(tinyFixture() / "clips" / (std::string(clip) + ".wav"));
        ASSERT_TRUE(result.hasValue()) << result.error().description();
        EXPECT_EQ(tokenIds(*result), golden["tokens"].get<std::vector<int>>());
        std::vector<int> frames;
        for (const auto& timing : *result->tokenTimings) {
            frames.push_back(static_cast<int>(std::lround(timing.startTime / 0.08)));
        }
        EXPECT_EQ(frames, golden["token_frames"].get<std::vector<int>>());
        EXPECT_EQ(result->text, golden["text"].get<std::string>());
    }
}

} // namespace
} // namespace quillo::speech
