// quillo-transcribe as a user runs it, on the compiled tiny model; and the subtitles it writes.

#include "AudioTestFiles.hpp"
#include "SpeechEngineFixture.hpp"
#include "speech/ASR/SubtitleWriter.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <functional>

namespace quillo::speech {
namespace {

// The status stays -1 when popen fails or when the child did not exit normally.
struct Run {
    int status = -1;
    std::string out;
};

// Runs the command with standard error sent to `errorFile`.
Run run(const std::string& command, const std::filesystem::path& errorFile) {
    Run result;
    // popen runs the command through the shell, which is what makes the appended "2>" redirect
    // work; only standard output comes back through the pipe.
    FILE* pipe = ::popen((command + " 2>" + errorFile.string()).c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    // fgets returns at most 4095 characters per call, so long lines arrive in pieces, and
    // appending them all rebuilds the full output.
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        result.out += buffer.data();
    }
    const int status = ::pclose(pipe);
    // WIFEXITED is false for a child killed by a signal, which is then reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream stream(file);
    // A file that cannot be opened yields an empty string, because the failed stream gives no
    // characters.
    return {std::istreambuf_iterator<char>(stream), {}};
}

std::string transcribe() {
    // QUILLO_BINARY_DIR is supplied when the test is compiled and points at the build tree, so the
    // test runs the freshly built tool.
    return std::string(QUILLO_BINARY_DIR) + "/cli/quillo-transcribe";
}

// Of the four inputs, two are good clips, one is text posing as audio and one does not exist. The
// exit status is 1 because files failed, yet the good ones are still transcribed.
TEST(TranscribeCli, JsonPerFileAndBrokenFilesReportedWithoutStoppingTheOthers) {
    testing::TempDir dir;
    std::ofstream(dir / "broken.wav") << "not audio";
    const auto clips = testing::tinyFixture() / "clips";
    auto result =
        run(transcribe() + " --model " + testing::compiledTinySet().string() + " --json " +
                (clips / "short.wav").string() + " " + (dir / "broken.wav").string() + " " +
                (dir / "missing.wav").string() + " " + (clips / "long.wav").string(),
            dir / "stderr");
    EXPECT_EQ(result.status, 1);
    std::istringstream lines(result.out);
    std::vector<ASRResult> results;
    std::vector<std::string> labels;
    // Each successful file prints one JSON object on a line of its own; failed files print nothing
    // to standard output.
    for (std::string line; std::getline(lines, line);) {
        const auto json = nlohmann::json::parse(line);
        results.push_back(json.get<ASRResult>());
        labels.push_back(json.value("file", ""));
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(labels, (std::vector<std::string>{(clips / "short.wav").string(),
                                                (clips / "long.wav").string()}));
    // Durations are sample counts divided by 16000.
    EXPECT_NEAR(results[0].duration, 47993.0 / 16000, 1e-6);
    EXPECT_NEAR(results[1].duration, 137285.0 / 16000, 1e-6);
    for (const auto& transcript : results) {
        ASSERT_TRUE(transcript.tokenTimings);
        EXPECT_FALSE(transcript.tokenTimings->empty());
        EXPECT_FALSE(transcript.text.empty());
    }
    const auto errors = readAll(dir / "stderr");
    // Each failure is named by its path on standard error, in words meant for the user rather than
    // wording from the system layer.
    EXPECT_NE(errors.find((dir / "broken.wav").string() + ": Cannot open audio file"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find((dir / "missing.wav").string() + ": not found\n"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("System error"), std::string::npos) << errors;
}

// Each file's subtitles stay a subtitle file of their own (numbered from 1, timed from the
// file's start) under the file's name, so they can be cut apart; one file prints bare subtitles.
TEST(TranscribeCli, SubtitlesOfSeveralFilesEachUnderTheirName) {
    testing::TempDir dir;
    const auto clips = testing::tinyFixture() / "clips";
    const auto command = transcribe() + " --model " + testing::compiledTinySet().string() +
                         " --srt " + (clips / "short.wav").string();
    const auto one = run(command, dir / "stderr");
    EXPECT_EQ(one.status, 0);
    // A single file prints bare SRT, starting at cue 1 and time zero.
    EXPECT_TRUE(one.out.starts_with("1\n00:00:00,000 --> ")) << one.out;

    const auto several = run(command + " " + (clips / "medium.wav").string(), dir / "stderr");
    EXPECT_EQ(several.status, 0);
    // With several files, each block is headed "==> path <==", and the first block must equal the
    // single-file output exactly.
    const auto first = "==> " + (clips / "short.wav").string() + " <==\n" + one.out;
    EXPECT_TRUE(several.out.starts_with(first)) << several.out;
    const auto second = several.out.find("==> " + (clips / "medium.wav").string() + " <==\n1\n");
    // The second header follows the first block immediately, and its cues restart at 1 and at time
    // zero.
    ASSERT_EQ(second, first.size()) << several.out;
    EXPECT_NE(several.out.find("\n00:00:00,000 --> ", second), std::string::npos);
}

// A recording shorter than the network's window, at a rate other than its own, is resampled and
// padded as a dictation is.
TEST(TranscribeCli, ShortClipAtAnotherRateGivesText) {
    testing::TempDir dir;
    SF_INFO info{};
    // short.wav must be mono for the single-channel interpolation below.
    SNDFILE* source =
        sf_open((testing::tinyFixture() / "clips" / "short.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(info.channels, 1);
    std::vector<float> speech(static_cast<std::size_t>(info.frames));
    sf_readf_float(source, speech.data(), info.frames);
    sf_close(source);
    const double rate = 22050;
    // 0.63 * 22050 is 13891.5, which truncates to 13891 frames.
    const auto frames = static_cast<std::size_t>(0.63 * rate);
    const auto clip = testing::makeSignal(frames, 1, [&](std::size_t i, int) {
        // Each output index is mapped to a position in the source. The clip is 0.63 s and
        // short.wav about 3 s, so before + 1 stays inside speech.
        const double at = static_cast<double>(i) * info.samplerate / rate; // linear interpolation
        const auto before = static_cast<std::size_t>(at);
        const auto weight = static_cast<float>(at - static_cast<double>(before));
        return speech[before] * (1 - weight) + speech[before + 1] * weight;
    });
    testing::writeAudio(dir / "short-22k.wav", static_cast<int>(rate), 1, clip);

    const auto command = transcribe() + " --model " + testing::compiledTinySet().string();
    const auto result =
        run(command + " --json " + (dir / "short-22k.wav").string(), dir / "stderr");
    const auto errors = readAll(dir / "stderr");
    ASSERT_EQ(result.status, 0) << errors;
    const auto transcript = nlohmann::json::parse(result.out).get<ASRResult>();
    EXPECT_FALSE(transcript.text.empty());
    // 13891 / 22050 is about 0.62998 s, within 1 ms of 0.63, so the duration is measured on the
    // file's own rate.
    EXPECT_NEAR(transcript.duration, 0.63, 0.001);
    EXPECT_EQ(errors, "");

    // A file with no samples at all says so, not what the network's own rate would need.
    testing::writeAudio(dir / "empty-22k.wav", static_cast<int>(rate), 1, {});
    // An empty file fails with exit status 1 and exactly one line naming the file.
    const auto empty = run(command + " " + (dir / "empty-22k.wav").string(), dir / "stderr");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(readAll(dir / "stderr"),
              "quillo-transcribe: " + (dir / "empty-22k.wav").string() + ": holds no audio\n");
}

struct CommandLine {
    std::string program;
    std::string arguments;
    // Status 1 marks a failure that is not about the command line, such as a missing checkpoint,
    // and no usage follows it.
    int status;       // 2: the command line itself is wrong, and the usage follows
    std::string says; // on standard output for help, on standard error for a mistake
};

TEST(CommandLines, HelpOnStandardOutputAndAMistakeNamedBeforeTheUsage) {
    const std::vector<CommandLine> cases = {
        {"quillo-transcribe", "--help", 0, "usage: quillo-transcribe"},
        {"quillo-models", "--help", 0, "usage: quillo-models"},
        {"quillo-compile-model", "--help", 0, "usage: quillo-compile-model"},
        {"quillo-transcribe", "--bogus a.wav", 2, "unknown option --bogus\n"},
        {"quillo-transcribe", "--json --srt a.wav", 2, "--json and --srt cannot be combined"},
        {"quillo-transcribe", "--json", 2, "no audio file given\n"},
        {"quillo-transcribe", "a.wav --model", 2, "--model needs a model folder\n"},
        {"quillo-transcribe", "--boost x --boost-weight -1 a.wav", 2,
         "--boost-weight must be a number from 0 to 10, not -1\n"},
        {"quillo-transcribe", "--boost x --boost-weight 2x a.wav", 2,
         "--boost-weight must be a number from 0 to 10, not 2x\n"},
        {"quillo-models", "fetch", 2, "unknown command fetch\n"},
        {"quillo-models", "path --bogus", 2, "unexpected --bogus after path\n"},
        {"quillo-compile-model", "--precision fp8 a.nemo", 2, "unknown precision fp8"},
        {"quillo-compile-model", "--bogus a.nemo", 2, "unknown option --bogus\n"},
        {"quillo-compile-model", "a.nemo b.nemo", 2, "one checkpoint at a time"},
        {"quillo-compile-model", "--output /nonexistent /nonexistent/a.nemo", 1,
         "/nonexistent/a.nemo: not found\n"},
    };
    testing::TempDir dir;
    for (const auto& line : cases) {
        SCOPED_TRACE(line.program + " " + line.arguments);
        const auto result =
            run(std::string(QUILLO_BINARY_DIR) + "/cli/" + line.program + " " + line.arguments,
                dir / "stderr");
        const auto errors = readAll(dir / "stderr");
        EXPECT_EQ(result.status, line.status);
        // Help goes to standard output with a clean standard error. Any mistake leaves standard
        // output empty and starts standard error with the program's name. The usage text appears
        // exactly when the status is 2.
        if (line.status == 0) {
            EXPECT_TRUE(result.out.starts_with(line.says)) << result.out;
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(errors.starts_with(line.program + ": " + line.says)) << errors;
            EXPECT_EQ(errors.find("usage: ") != std::string::npos, line.status == 2) << errors;
        }
    }
}

TEST(TranscribeCli, IncompleteModelFolderIsRefusedAndLeftAlone) {
    struct Damage {
        std::function<void(const std::filesystem::path&)> apply;
        std::string arguments;
        std::string says;
        bool folderFollows; // the folder is named right after `says`
    };
    // The cases are a missing decoder header, a truncated vocabulary file, and a missing tokenizer
    // that only --boost needs.
    const std::vector<Damage> cases = {
        {[](const auto& folder) { std::filesystem::remove(folder / "decoder" / "header.bin"); }, "",
         "the speech model's decoder is missing from ", true},
        {[](const auto& folder) { std::ofstream(folder / "vocabulary.json") << "{\"0\": "; }, "",
         "the speech model's vocabulary.json in ", true},
        {[](const auto& folder) { std::filesystem::remove(folder / "tokenizer.model"); },
         "--boost Quillo ", "quillo-transcribe: Vocabulary boosting needs the model's tokenizer",
         false},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.says);
        testing::TempDir dir;
        // Each case damages its own copy in a fresh TempDir, so the shared compiled model stays
        // intact for the other tests.
        const auto folder = dir / "parakeet-tdt-0.6b-v3";
        std::filesystem::copy(testing::compiledTinySet(), folder,
                              std::filesystem::copy_options::recursive);
        damage.apply(folder);
        // The arguments end in a space, or are empty, so the clip path always follows as a
        // separate word.
        auto result = run(transcribe() + " --model " + folder.string() + " " + damage.arguments +
                              (testing::tinyFixture() / "clips" / "short.wav").string(),
                          dir / "stderr");
        EXPECT_NE(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        // The model (and its folder), what to run; no log lines, categories or parser internals.
        const auto errors = readAll(dir / "stderr");
        EXPECT_NE(errors.find(damage.says + (damage.folderFollows ? folder.string() : "")),
                  std::string::npos)
            << errors;
        // The message tells the user to rebuild the model with quillo-compile-model.
        EXPECT_NE(errors.find("run: quillo-compile-model --output"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("] [Quillo."), std::string::npos) << errors;
        EXPECT_EQ(errors.find("exception"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("ASR"), std::string::npos) << errors;
        // The encoder header still exists, which shows the refusal did not delete or rewrite the
        // damaged folder.
        EXPECT_TRUE(std::filesystem::exists(folder / "encoder" / "header.bin"));
    }
}

TEST(SubtitleWriter, GroupsWordsIntoShortCues) {
    std::vector<TokenTiming> timings;
    double at = 0;
    // Twelve two-token words of 0.4 s each: " wordN" split as " wo" + "rdN".
    for (int i = 0; i < 12; ++i) {
        // A token starting with a space opens a word, and the next token is joined onto it.
        timings.push_back({" wo", 1, at, at + 0.2, 0.9f});
        timings.push_back({"rd" + std::to_string(i), 2, at + 0.2, at + 0.4, 0.9f});
        // The gap after word 5 is 8 s instead of 0.4 s. The first cue ends at word 5's end, 2.0 +
        // 0.4 = 2.4.
        at += (i == 5 ? 8.0 : 0.4); // a long pause after the sixth word
    }
    const auto cues = SubtitleWriter::cues(timings);
    ASSERT_EQ(cues.size(), 2u); // split at the pause: no cue spans more than 7 s
    EXPECT_EQ(cues[0].text, "word0 word1 word2 word3 word4 word5");
    EXPECT_DOUBLE_EQ(cues[0].start, 0.0);
    EXPECT_DOUBLE_EQ(cues[0].end, 2.4);
    EXPECT_EQ(cues[1].text, "word6 word7 word8 word9 word10 word11");

    std::vector<TokenTiming> long_;
    // These are five 10-character words of 0.5 s each. Three words with spaces make 32 characters
    // and fit; a fourth would exceed the length limit.
    for (int i = 0; i < 5; ++i) {
        long_.push_back({" abcdefghi" + std::to_string(i), 1, i * 0.5, i * 0.5 + 0.5, 0.9f});
    }
    const auto byLength = SubtitleWriter::cues(long_);
    ASSERT_EQ(byLength.size(), 2u); // four 10-letter words and spaces would make 43 characters
    EXPECT_EQ(byLength[0].text, "abcdefghi0 abcdefghi1 abcdefghi2");
    // 3725.0405 s is 1 h 2 min 5.0405 s, and the milliseconds round to 041.
    EXPECT_EQ(SubtitleWriter::timestamp(3725.0405), "01:02:05,041");
    // No timings produce an empty file, not an empty cue.
    EXPECT_EQ(SubtitleWriter::srt({}), "");
}

} // namespace
} // namespace quillo::speech
