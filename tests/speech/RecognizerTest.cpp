// The transcription pipeline end to end on the tiny NeMo model compiled by our compiler.

#include "SpeechEngineFixture.hpp"
#include "speech/Audio/AudioConverter.hpp"

#include <gtest/gtest.h>

namespace quillo::speech {
namespace {

using testing::readJson;
using testing::tinyFixture;
using testing::tokenIds;

std::vector<float> clipSamples(const std::filesystem::path& file) {
    auto samples = AudioConverter().resampleAudioFile(file);
    EXPECT_TRUE(samples.hasValue());
    return samples.valueOr(std::vector<float>{});
}

// The window inference with the clip's own length is exactly what NeMo computes: its greedy
// tokens at its frames. (A request rounds the valid length up to whole encoder frames, which
// moves this random tiny model's narrow decisions; the real model does not care.)
TEST(RecognizerOnTinyModel, WindowInferenceGivesNemoGreedyTokensAtTheirFrames) {
    auto models = testing::tinyModels();
    ASSERT_TRUE(models.networks);
    for (const char* clip : {"short", "medium", "long"}) {
        SCOPED_TRACE(clip);
        const auto golden = readJson(tinyFixture() / "golden" / (std::string(clip) + ".json"));
        auto samples = clipSamples(tinyFixture() / "clips" / (std::string(clip) + ".wav"));
        const auto length = static_cast<int>(samples.size());
        samples.resize(240000, 0.0f);
        auto state = TdtDecoderState::make(2, 32);
        auto window = testing::decodeWindow(*models.networks, samples, length, state,
                                            {.actualAudioFrames = (length + 1279) / 1280});
        ASSERT_TRUE(window.hasValue()) << window.error().description();
        EXPECT_EQ(window->ySequence, golden["tokens"].get<std::vector<int>>());
        EXPECT_EQ(window->timestamps, golden["token_frames"].get<std::vector<int>>());
    }
}

// A state that carries the prediction network's start step (the blank from a zero state)
// decodes exactly as a fresh one, which takes that step itself.
TEST(RecognizerOnTinyModel, CarriedStartStepDecodesAlike) {
    auto models = testing::tinyModels();
    ASSERT_TRUE(models.networks);
    const auto golden = readJson(tinyFixture() / "golden" / "short.json");
    auto samples = clipSamples(tinyFixture() / "clips" / "short.wav");
    const auto length = static_cast<int>(samples.size());
    samples.resize(240000, 0.0f);

    auto state = TdtDecoderState::make(2, 32);
    std::vector<float> output(32);
    models.networks->predict(96, state.hiddenState, state.cellState, output);
    state.predictorOutput = output;

    auto window = testing::decodeWindow(*models.networks, samples, length, state,
                                        {.actualAudioFrames = (length + 1279) / 1280});
    ASSERT_TRUE(window.hasValue()) << window.error().description();
    EXPECT_EQ(window->ySequence, golden["tokens"].get<std::vector<int>>());
    EXPECT_EQ(window->timestamps, golden["token_frames"].get<std::vector<int>>());
}

TEST(RecognizerOnTinyModel, EveryRequestDecodesTheSameAudioAlike) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    const auto clip = tinyFixture() / "clips" / "medium.wav";
    auto first = recognizer->transcribe(clip);
    ASSERT_TRUE(first.hasValue()) << first.error().description();
    auto again = recognizer->transcribe(clip);
    // The same audio handed over as samples decodes alike.
    auto samples = clipSamples(clip);
    auto asSamples = recognizer->transcribe(samples, 16000);
    ASSERT_TRUE(again.hasValue() && asSamples.hasValue());
    EXPECT_FALSE(first->text.empty());
    EXPECT_EQ(tokenIds(*again), tokenIds(*first));
    EXPECT_EQ(tokenIds(*asSamples), tokenIds(*first));
    EXPECT_EQ(again->text, first->text);
    EXPECT_NEAR(first->duration, 66584.0 / 16000, 1e-9);
    EXPECT_GE(first->confidence, 0.1f);
    EXPECT_LE(first->confidence, 1.0f);
}

// The 35 s recording through the chunked path: three chunks, two joins. Each chunk is decoded
// as one window over several sentences, so its tokens are not the per-sentence reference
// tokens of a model this small and random; what must hold is that the joins neither double nor
// drop what the chunks recognised: away from the joins the merged tokens are exactly the
// chunk's own, and inside each 2 s overlap there are no more tokens than the busier chunk saw
// there and no fewer than the quieter one.
TEST(RecognizerOnTinyModel, LongRecordingIsStitchedWithoutDoublingOrLosingTokens) {
    auto recognizer = testing::tinyRecognizer();
    ASSERT_TRUE(recognizer);
    auto& networks = *recognizer->models().networks;
    const auto file = tinyFixture() / "longform" / "joined.wav";
    auto result = recognizer->transcribe(file);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    const auto& timings = *result->tokenTimings;
    ASSERT_FALSE(timings.empty());
    EXPECT_NEAR(result->duration, 559015.0 / 16000, 1e-9);
    for (std::size_t i = 1; i < timings.size(); ++i) {
        EXPECT_LE(timings[i - 1].startTime, timings[i].startTime);
    }

    // Decode each chunk on its own, as the walk does.
    const auto samples = clipSamples(file);
    const std::int64_t total = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<std::pair<int, int>>> chunks; // (frame, token)
    for (std::int64_t start = 0, index = 0; start < total; start += 206080, ++index) {
        const std::int64_t context = index == 0 ? 0 : 1280;
        const std::int64_t end = std::min(start + 238080, total);
        std::vector<float> window(samples.begin() + (start - context), samples.begin() + end);
        const auto read = static_cast<int>(window.size());
        window.resize(240000, 0.0f);
        auto state = TdtDecoderState::make(2, 32);
        auto decoded = testing::decodeWindow(
            networks, window, read, state,
            {.actualAudioFrames = static_cast<int>((end - start + 1279) / 1280),
             .contextFrameAdjustment = static_cast<int>(context / 1280),
             .isLastChunk = start + 238080 >= total,
             .globalFrameOffset = static_cast<int>(start / 1280)});
        ASSERT_TRUE(decoded.hasValue());
        std::vector<std::pair<int, int>> tokens;
        for (std::size_t i = 0; i < decoded->ySequence.size(); ++i) {
            tokens.emplace_back(decoded->timestamps[i], decoded->ySequence[i]);
        }
        chunks.push_back(std::move(tokens));
        if (start + 238080 >= total) {
            break;
        }
    }
    ASSERT_EQ(chunks.size(), 3u);

    auto merged = [&](int from, int to) {
        std::vector<std::pair<int, int>> inRange;
        for (const auto& timing : timings) {
            const int frame = static_cast<int>(std::lround(timing.startTime / 0.08));
            if (frame >= from && frame < to) {
                inRange.emplace_back(frame, timing.tokenId);
            }
        }
        return inRange;
    };
    auto chunkRange = [&](std::size_t chunk, int from, int to) {
        std::vector<std::pair<int, int>> inRange;
        for (const auto& token : chunks[chunk]) {
            if (token.first >= from && token.first < to) {
                inRange.push_back(token);
            }
        }
        return inRange;
    };
    // Chunk i covers frames [161 i, 161 i + 186); overlaps [161, 186) and [322, 347).
    EXPECT_EQ(merged(0, 161 - 25), chunkRange(0, 0, 161 - 25));
    EXPECT_EQ(merged(186 + 25, 322 - 25), chunkRange(1, 186 + 25, 322 - 25));
    EXPECT_EQ(merged(347 + 25, 1000), chunkRange(2, 347 + 25, 1000));
    for (auto [left, from, to] : {std::tuple{0u, 161, 186}, std::tuple{1u, 322, 347}}) {
        const auto leftCount = chunkRange(left, from, to).size();
        const auto rightCount = chunkRange(left + 1, from, to).size();
        const auto count = merged(from, to).size();
        EXPECT_LE(count, std::max(leftCount, rightCount)) << "doubled at frame " << from;
        EXPECT_GE(count, std::min(leftCount, rightCount)) << "lost at frame " << from;
    }
}

} // namespace
} // namespace quillo::speech
