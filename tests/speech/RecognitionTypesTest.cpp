/*
 * Checks the encoder frame count for a sample count, the default recognition and TDT decoder
 * settings, the JSON form of ASRResult and TokenTiming, and the texts of recognition errors. JSON
 * must write optional members only when they are set, and reading it back must give an equal
 * value.
 */
#include "speech/ASR/AsrTypes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillo::speech {
namespace {

using nlohmann::json;

TEST(RecognitionTypesTest, EncoderFramesRoundUp) {
    // Frames are samples divided by 1280, rounded up. 1281 gives 2, 16000 (12.5) gives 13, and
    // 240000 (187.5) gives 188; zero and negative counts give 0.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {16000, 13}, {240000, 188}, {-5, 0}};
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
}

TEST(RecognitionTypesTest, DefaultConfigurations) {
    const ASRConfig config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_TRUE(config.streamingEnabled);
    EXPECT_EQ(config.streamingThreshold, 480000);
    EXPECT_EQ(config.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(config.tdtConfig.blankId, 8192);
    EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.tdtConfig.maxSymbolsPerStep, 10);
    EXPECT_EQ(config.tdtConfig.maxTokensPerChunk, 150);
    EXPECT_EQ(config.tdtConfig.consecutiveBlankLimit, 5);
}

TEST(RecognitionTypesTest, ResultJsonWritesOptionalMembersOnlyWhenPresent) {
    ASRResult bare{
        .text = "hello world", .confidence = 0.9f, .duration = 10.0, .processingTime = 0.5};
    // A result with no optional members set writes exactly its four required keys.
    const json bareJson = bare;
    EXPECT_EQ(bareJson, json::parse(R"({"text": "hello world", "confidence": 0.9,
                                        "duration": 10.0, "processingTime": 0.5})"));
    // rtfx is duration over processing time: 10.0 / 0.5 = 20.
    EXPECT_FLOAT_EQ(bare.rtfx(), 20.0f);

    ASRResult empty = bare;
    // An engaged but empty tokenTimings is still written, as an empty array.
    empty.tokenTimings.emplace();
    EXPECT_EQ(json(empty).at("tokenTimings"), json::array());

    // withRescoring replaces the text and records the applied terms, which appear in the JSON as
    // ctcAppliedTerms.
    ASRResult full = bare.withRescoring("hello Quillo", {"Quillo"}, {"Quillo"});
    full.tokenTimings = {{" hello", 42, 0.0, 0.32, 0.97f}, {" world", 77, 0.32, 0.64, 0.5f}};
    // No GPU utilization is given here, and its key must be left out of the JSON.
    full.performanceMetrics = ASRPerformanceMetrics{0.01, 0.2, 0.05, 0.26, 38.5f, 812.0f, {}};
    const json fullJson = full;
    EXPECT_EQ(fullJson.at("text"), "hello Quillo");
    EXPECT_EQ(fullJson.at("ctcAppliedTerms"), json::array({"Quillo"}));
    EXPECT_EQ(fullJson.at("tokenTimings").at(0),
              json::parse(R"({"token": " hello", "tokenId": 42, "startTime": 0.0,
                              "endTime": 0.32, "confidence": 0.97})"));
    EXPECT_FALSE(fullJson.at("performanceMetrics").contains("gpuUtilization"));
    // Reading the written JSON back must reproduce both the full result and the bare one.
    EXPECT_EQ(fullJson.get<ASRResult>(), full);
    EXPECT_EQ(json(bare).get<ASRResult>(), bare);
}

// A result without processingTime, and a timing whose tokenId is a string, must both throw rather
// than read in defaults.
TEST(RecognitionTypesTest, ResultJsonMissingARequiredKeyIsRejected) {
    EXPECT_THROW(
        json::parse(R"({"text": "x", "confidence": 0.5, "duration": 1.0})").get<ASRResult>(),
        json::exception);
    EXPECT_THROW(json::parse(R"({"token": "x", "tokenId": "seven", "startTime": 0,
                                 "endTime": 1, "confidence": 1})")
                     .get<TokenTiming>(),
                 json::exception);
}

TEST(RecognitionTypesTest, ErrorDescriptions) {
    // Some errors put a fixed phrase in front of their detail, some are one fixed sentence, and
    // one passes its detail through unchanged. An error from a lower layer keeps its own text.
    const std::pair<RecognitionError, std::string> cases[] = {
        {RecognitionError::processingFailed("decoder"), "ASR processing failed: decoder"},
        {RecognitionError::unsupportedPlatform("needs AVX2"), "needs AVX2"},
        {RecognitionError::streamingConversionFailed("Processing failed: disk full"),
         "Streaming audio conversion failed: Processing failed: disk full"},
        {RecognitionError::fileAccessFailed("/tmp/a.wav", "No such file or directory"),
         "Failed to access audio file at /tmp/a.wav: No such file or directory"},
        {RecognitionError::notInitialized(),
         "AsrManager not initialized. Call initialize() first."},
        {RecognitionError::invalidAudioData(),
         "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {RecognitionError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {RecognitionError::modelCompilationFailed(),
         "CoreML model compilation failed after recovery attempts."},
        // A failure underneath keeps its own text.
        {AudioError::streamingFailed("disk full"), "Processing failed: disk full"},
        {ml::MLError{ml::MLError::Kind::invalidInput, "token 9000 is out of range"},
         "token 9000 is out of range"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
    }
}

} // namespace
} // namespace quillo::speech
