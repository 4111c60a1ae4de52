// quillo-transcribe as a user runs it, on the compiled tiny model; and the subtitles it writes.

#include "AudioTestFiles.hpp"
#include "SpeechEngineFixture.hpp"
#include "speech/ASR/SubtitleWriter.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace quillo::speech {
namespace {

struct Run {
    int status = -1;
    std::string out;
};

// Runs the command with standard error sent to `errorFile`.
Run run(const std::string& command, const std::filesystem::path& errorFile) {
    Run result;
    FILE* pipe = ::popen((command + " 2>" + errorFile.string()).c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        result.out += buffer.data();
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return {std::istreambuf_iterator<char>(stream), {}};
}

TEST(TranscribeCli, JsonPerFileAndBrokenFilesReportedWithoutStoppingTheOthers) {
    testing::TempDir dir;
    std::ofstream(dir / "broken.wav") << "not audio";
    const auto clips = testing::tinyFixture() / "clips";
    const std::string binary = std::string(QUILLO_BINARY_DIR) + "/cli/quillo-transcribe";
    auto result = run(binary + " --model " + testing::compiledTinySet().string() + " --json " +
                          (clips / "short.wav").string() + " " + (dir / "broken.wav").string() +
                          " " + (clips / "long.wav").string(),
                      dir / "stderr");
    EXPECT_EQ(result.status, 1);
    std::istringstream lines(result.out);
    std::vector<ASRResult> results;
    for (std::string line; std::getline(lines, line);) {
        results.push_back(nlohmann::json::parse(line).get<ASRResult>());
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NEAR(results[0].duration, 47993.0 / 16000, 1e-6);
    EXPECT_NEAR(results[1].duration, 137285.0 / 16000, 1e-6);
    for (const auto& transcript : results) {
        ASSERT_TRUE(transcript.tokenTimings);
        EXPECT_FALSE(transcript.tokenTimings->empty());
        EXPECT_FALSE(transcript.text.empty());
    }
    const auto errors = readAll(dir / "stderr");
    EXPECT_NE(errors.find((dir / "broken.wav").string() + ": Cannot open audio file"),
              std::string::npos)
        << errors;
}

TEST(TranscribeCli, IncompleteModelFolderIsRefusedAndLeftAlone) {
    testing::TempDir dir;
    const auto folder = dir / "parakeet-tdt-0.6b-v3";
    std::filesystem::copy(testing::compiledTinySet(), folder,
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(folder / "decoder" / "header.bin");
    const std::string binary = std::string(QUILLO_BINARY_DIR) + "/cli/quillo-transcribe";
    auto result = run(binary + " --model " + folder.string() + " " +
                          (testing::tinyFixture() / "clips" / "short.wav").string(),
                      dir / "stderr");
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(readAll(dir / "stderr").find("the speech model's decoder is missing from"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder / "encoder" / "header.bin"));
}

TEST(SubtitleWriter, GroupsWordsIntoShortCues) {
    std::vector<TokenTiming> timings;
    double at = 0;
    // Twelve two-token words of 0.4 s each: " wordN" split as " wo" + "rdN".
    for (int i = 0; i < 12; ++i) {
        timings.push_back({" wo", 1, at, at + 0.2, 0.9f});
        timings.push_back({"rd" + std::to_string(i), 2, at + 0.2, at + 0.4, 0.9f});
        at += (i == 5 ? 8.0 : 0.4); // a long pause after the sixth word
    }
    const auto cues = SubtitleWriter::cues(timings);
    ASSERT_EQ(cues.size(), 2u); // split at the pause: no cue spans more than 7 s
    EXPECT_EQ(cues[0].text, "word0 word1 word2 word3 word4 word5");
    EXPECT_DOUBLE_EQ(cues[0].start, 0.0);
    EXPECT_DOUBLE_EQ(cues[0].end, 2.4);
    EXPECT_EQ(cues[1].text, "word6 word7 word8 word9 word10 word11");

    std::vector<TokenTiming> long_;
    for (int i = 0; i < 5; ++i) {
        long_.push_back({" abcdefghi" + std::to_string(i), 1, i * 0.5, i * 0.5 + 0.5, 0.9f});
    }
    const auto byLength = SubtitleWriter::cues(long_);
    ASSERT_EQ(byLength.size(), 2u); // four 10-letter words and spaces would make 43 characters
    EXPECT_EQ(byLength[0].text, "abcdefghi0 abcdefghi1 abcdefghi2");
    EXPECT_EQ(SubtitleWriter::timestamp(3725.0405), "01:02:05,041");
    EXPECT_EQ(SubtitleWriter::srt({}), "");
}

} // namespace
} // namespace quillo::speech
