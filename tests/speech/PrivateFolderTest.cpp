/*
 * privateTemporaryFolder must choose "quillo" under XDG_RUNTIME_DIR when that directory is mode
 * 0700, and otherwise "quillo-<euid>" under TMPDIR, in each case returning a 0700 directory owned
 * by the effective user. ensurePrivateFolder must refuse a symlink, a regular file or a folder
 * owned by another uid, and must tighten a too-open folder of ours to 0700. createPrivateFile must
 * only make new 0600 files, never writing through an existing name or a link. The disk-backed
 * streaming source must put its buffer file in that folder.
 */
#include "speech/System/PrivateFolder.hpp"

#include "AudioTestFiles.hpp"
#include "speech/Audio/StreamingAudioSourceFactory.hpp"
#include "speech/support/HubTestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnvironment;
using testing::TempDir;

// Uses lstat rather than stat, so a link is described as itself and not as its target.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(PrivateFolderTest, LivesInTheRuntimeDirectoryElseInAFolderOfOursUnderTmpdir) {
    const TempDir runtime;
    const TempDir tmp;
    // The fallback name carries the effective uid, so users sharing one TMPDIR get separate
    // folders.
    const std::string fallback = "quillo-" + std::to_string(::geteuid());
    struct Case {
        const char* what;
        mode_t runtimeMode;
        bool runtimeSet;
        fs::path expected;
    };
    const Case cases[] = {
        {"private runtime directory", 0700, true, runtime / "quillo"},
        {"runtime directory others can enter", 0755, true, tmp / fallback},
        {"no runtime directory", 0700, false, tmp / fallback},
    };
    // The runtime directory's mode is set per case before the environment is swapped. The choice
    // then depends only on that mode and on whether the variable is set.
    for (const Case& c : cases) {
        ::chmod(runtime.path().c_str(), c.runtimeMode);
        // The third case passes no value for XDG_RUNTIME_DIR, while TMPDIR always points at tmp.
        const ScopedEnvironment env{{"XDG_RUNTIME_DIR", c.runtimeSet
                                                            ? std::optional(runtime.path().string())
                                                            : std::nullopt},
                                    {"TMPDIR", tmp.path().string()}};
        const auto folder = privateTemporaryFolder();
        ASSERT_TRUE(folder) << c.what << ": " << folder.error().description();
        EXPECT_EQ(*folder, c.expected) << c.what;
        const auto info = statOf(*folder);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
        EXPECT_EQ(info.st_uid, ::geteuid()) << c.what;
    }
}

TEST(PrivateFolderTest, RefusesALinkOrAFileAtItsPlaceAndClosesAnOpenFolderOfOurs) {
    const TempDir dir;
    const TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);

    // The link points to a real directory. The refusal must come without any chmod reaching
    // through to that directory.
    fs::create_directory_symlink(elsewhere.path(), dir / "link");
    const auto viaLink = ensurePrivateFolder(dir / "link");
    ASSERT_FALSE(viaLink);
    EXPECT_NE(viaLink.error().description().find("not a directory"), std::string::npos)
        << viaLink.error().description();
    EXPECT_EQ(statOf(elsewhere.path()).st_mode & 0777, 0755u) << "the link's target untouched";

    // Any regular file would do here; the audio writer is only a handy way to make one.
    testing::writeAudio(dir / "file", 16000, 1, {0.0f}, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_FALSE(ensurePrivateFolder(dir / "file"));

    // A folder we own but left open to everyone is accepted, and its mode is tightened.
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    ASSERT_TRUE(ensurePrivateFolder(dir / "open"));
    EXPECT_EQ(statOf(dir / "open").st_mode & 0777, 0700u);
}

TEST(PrivateFolderTest, RefusesAFolderAnotherUserMadeFirst) {
    // Only root can hand a folder to another uid, so the test skips for other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const TempDir dir;
    fs::create_directory(dir / "squatted");
    ::chmod((dir / "squatted").c_str(), 0700);
    // Ownership moves to uid and gid 65534 while the mode stays 0700, so only the ownership check
    // can refuse this folder.
    ASSERT_EQ(::chown((dir / "squatted").c_str(), 65534, 65534), 0);
    const auto folder = ensurePrivateFolder(dir / "squatted");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().description().find("another user"), std::string::npos)
        << folder.error().description();
}

TEST(PrivateFolderTest, PrivateFilesAreNewAndReadableOnlyByTheUser) {
    const TempDir dir;
    const int fd = createPrivateFile(dir / "new");
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(statOf(dir / "new").st_mode & 0777, 0600u);

    // Neither an existing file nor a link planted at the name is ever written through.
    EXPECT_LT(createPrivateFile(dir / "new"), 0);
    // The link dangles. Following it would create the target, which the last check rules out.
    fs::create_symlink(dir / "target", dir / "planted");
    EXPECT_LT(createPrivateFile(dir / "planted"), 0);
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(PrivateFolderTest, TheStreamingBufferGoesToThePrivateFolder) {
    const TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const TempDir audio;
    testing::writeAudio(audio / "speech.wav", 16000, 1, std::vector<float>(1600, 0.1f),
                        SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Only XDG_RUNTIME_DIR is set, and runtime is 0700, so the buffer must land under
    // runtime/quillo.
    const ScopedEnvironment env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(audio / "speech.wav", 16000);
    ASSERT_TRUE(made) << made.error().description();
    std::vector<fs::path> buffers;
    for (const auto& entry : fs::directory_iterator(runtime / "quillo")) {
        buffers.push_back(entry.path());
    }
    // Exactly one buffer file appears there, and only its owner can read or write it.
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(statOf(buffers[0]).st_mode & 0777, 0600u);
}

} // namespace
} // namespace quillo::speech
