// The model manager and the local transcription service against a hub on 127.0.0.1.
#include "app/Services/OnDevice/ModelDownloadService.hpp"

#include "app/Services/OnDevice/ModelPaths.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/support/QtTestApp.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Hub/PartialDownload.hpp"
#include "speech/Hub/Repo.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Recognizer.hpp"
#include "speech/support/HubTestSupport.hpp"
#include "speech/support/TestHub.hpp" // httplib before any X11 header

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
namespace quillo::test {
namespace {

namespace fs = std::filesystem;
using app::DownloadState;
using app::ModelDownloadService;
using app::ParakeetTranscriptionService;

constexpr int patienceMs = 60'000;

fs::path fixture(const std::string& relative) {
    return fs::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny" / relative;
}

// A clip as the recorder would hand it over: samples at their rate (16 kHz here).
app::RecordedAudio clip(const std::string& name, std::size_t keepSamples = SIZE_MAX) {
    auto samples = speech::AudioConverter().resampleAudioFile(fixture("clips/" + name + ".wav"));
    if (!samples) {
        ADD_FAILURE() << samples.error().description();
        return {};
    }
    samples->resize(std::min(samples->size(), keepSamples));
    return {std::move(*samples), 16000};
}

// What the engine itself makes of a clip with the tiny set. (A request rounds the clip's length
// up to whole encoder frames, which moves some of this random model's narrow decisions away from
// NeMo's greedy run on the exact length; the engine's own tests hold it to NeMo's tokens.)
std::string engineText(const std::string& name) {
    auto recognizer = speech::Recognizer::open(speech::ModelStore(compiledTinySet()));
    if (!recognizer) {
        return recognizer.error().description();
    }
    auto result = (*recognizer)->transcribe(fixture("clips/" + name + ".wav"));
    return result ? result->text : result.error().description();
}

class ModelDownloadServiceTest : public ::testing::Test {
protected:
    ModelDownloadServiceTest()
        : hub(speech::repoRemotePath(speech::Repo::parakeet)),
          environment(hubEnvironment(hub.baseUrl())) {
        ensureQtApp();
        // The tiny model's weights are random: its confidence sits at the floor, below 0.3.
        transcription.setConfidenceThreshold(0);
    }

    QString modelFolder() const {
        return QString::fromStdString(
            (data.path() / "models" / speech::repoFolderName(speech::Repo::parakeet)).string());
    }
    // The compiled tiny set placed as a finished download leaves it.
    fs::path installTinySet() const {
        const fs::path folder = modelFolder().toStdString();
        fs::create_directories(folder.parent_path());
        fs::copy(compiledTinySet(), folder, fs::copy_options::recursive);
        return folder;
    }
    fs::path partialFolder() const {
        return speech::PartialDownload::folder(data.path() / "models", speech::Repo::parakeet);
    }

    std::unique_ptr<ModelDownloadService> makeManager(std::int64_t freeSpace = 100'000'000'000) {
        auto manager = std::make_unique<ModelDownloadService>(ModelDownloadService::Dependencies{
            modelFolder(), [freeSpace] { return freeSpace; }, &transcription});
        QObject::connect(manager.get(), &ModelDownloadService::stateChanged, manager.get(),
                         [this, m = manager.get()] { states.push_back(m->stateName()); });
        return manager;
    }

    void waitForEnd(const ModelDownloadService& manager) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto kind = manager.state().kind;
                return kind == DownloadState::Kind::ready || kind == DownloadState::Kind::error;
            },
            patienceMs))
            << manager.stateName().toStdString();
    }

    QString transcribe(const std::string& name) { return transcribe(clip(name)); }
    QString transcribe(app::RecordedAudio audio) {
        std::optional<ParakeetTranscriptionService::Result> result;
        transcription.transcribe(std::move(audio),
                                 [&](auto answer) { result = std::move(answer); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, patienceMs));
        if (!result || !*result) {
            ADD_FAILURE() << (result ? result->error().description().toStdString() : "no answer");
            return {};
        }
        return **result;
    }

    TestHub hub;
    ScopedEnvironment environment;
    TemporaryFolder data;
    ParakeetTranscriptionService transcription{modelFolder()};
    QStringList states;
};

TEST_F(ModelDownloadServiceTest, ACompiledSetDownloadsLoadsAndTranscribes) {
    hub.addTree(compiledTinySet());
    hub.addFile("README.md", "not fetched");
    auto manager = makeManager();
    EXPECT_EQ(manager->stateName(), "idle");

    manager->startDownload();
    waitForEnd(*manager);
    EXPECT_EQ(states, (QStringList{"downloading", "compiling", "ready"}));
    EXPECT_EQ(manager->progress(), 1.0);
    // The total is what the hub listed, which is what landed on the disk.
    EXPECT_EQ(manager->totalBytes(), app::ModelPaths::folderSize(modelFolder()));
    EXPECT_EQ(manager->downloadedBytes(), manager->totalBytes());
    EXPECT_TRUE(transcription.isLoaded());
    EXPECT_EQ(transcribe("short").toStdString(), engineText("short") + ".");

    // A second manager sees the folder and starts out ready; starting again changes nothing.
    auto later = makeManager();
    EXPECT_EQ(later->stateName(), "ready");
    later->startDownload();
    EXPECT_EQ(later->stateName(), "ready");
}

TEST_F(ModelDownloadServiceTest, ACheckpointCutHalfwayResumesAndCompilesInPlace) {
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(tinyCheckpoint()));
    hub.redirectDownloads(true);
    hub.failNext("parakeet-tdt-tiny.nemo", {200, "", true});
    auto manager = makeManager();

    manager->startDownload();
    waitForEnd(*manager);
    EXPECT_EQ(states.front(), "downloading");
    EXPECT_EQ(states.back(), "ready");
    EXPECT_TRUE(states.contains("compiling"));
    // The load's recovery attempt asked only for the second half.
    const auto requests = hub.requests();
    const auto resumed = std::count_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.contentStore && r.range.starts_with("bytes=") && r.range != "bytes=0-";
    });
    EXPECT_EQ(resumed, 1);
    EXPECT_FALSE(fs::exists(partialFolder()));
    EXPECT_EQ(transcribe("medium").toStdString(), engineText("medium") + ".");
}

// The checkpoint and the set compiled from it share the disk for a while: twice the listed size.
TEST_F(ModelDownloadServiceTest, StartsOnlyWithRoomForTwiceTheListedSize) {
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(tinyCheckpoint()));
    hub.failNext("parakeet-tdt-tiny.nemo", {200, "", false, true});
    const auto listed = static_cast<std::int64_t>(fs::file_size(tinyCheckpoint()));
    for (const auto& [free, expected] :
         {std::pair{2 * listed - 1, "error"}, std::pair{2 * listed, "downloading"}}) {
        SCOPED_TRACE(free);
        auto manager = makeManager(free);
        manager->lookUpSize();
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager->totalBytes() == listed; }, patienceMs));
        EXPECT_EQ(manager->requiredFreeSpace(), 2 * listed);
        manager->startDownload();
        // The hub is asked again as the download starts; then it is refused or goes ahead.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return manager->stateName() == "error" || fs::exists(data.path() / "models"); },
            patienceMs));
        EXPECT_EQ(manager->stateName(), expected);
        EXPECT_EQ(manager->state() == DownloadState::error("not_enough_space"), free < 2 * listed);
        EXPECT_EQ(fs::exists(data.path() / "models"), expected == std::string("downloading"));
        manager->cancelDownload();
    }
}

TEST_F(ModelDownloadServiceTest, CancelStopsTheTransferRemovesTheFolderAndEndsIdle) {
    hub.addFile("parakeet-tdt-tiny.nemo", TestHub::readFile(tinyCheckpoint()));
    hub.failNext("parakeet-tdt-tiny.nemo", {200, "", false, true});
    auto manager = makeManager();
    manager->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->downloadedBytes() > 0; }, patienceMs));
    // Half the checkpoint is in before the hub stalls: the progress says so.
    EXPECT_EQ(manager->totalBytes(), static_cast<std::int64_t>(fs::file_size(tinyCheckpoint())));
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager->progress() >= 0.4; }, 10'000))
        << manager->progress();

    manager->cancelDownload();
    EXPECT_EQ(manager->stateName(), "idle");
    EXPECT_EQ(manager->progress(), 0.0);
    EXPECT_EQ(manager->downloadedBytes(), 0);
    // The transfer ends on its own (the hub keeps stalling) and leaves nothing behind.
    QTest::qWait(2500);
    EXPECT_EQ(manager->stateName(), "idle");
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_FALSE(fs::exists(partialFolder()));
    const auto requests = hub.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target.ends_with(".nemo"); }),
              1);
}

TEST_F(ModelDownloadServiceTest, AFailedFetchEndsInDownloadFailedAndCanBeRetried) {
    auto manager = makeManager(); // the hub holds nothing
    manager->startDownload();
    waitForEnd(*manager);
    EXPECT_EQ(manager->state(), DownloadState::error("download_failed"));
    EXPECT_TRUE(fs::is_empty(data.path())) << "no empty models folder is left";

    hub.addTree(compiledTinySet());
    manager->startDownload();
    waitForEnd(*manager);
    EXPECT_EQ(manager->stateName(), "ready");
}

TEST_F(ModelDownloadServiceTest, DeleteUnloadsTheModelBeforeRemovingItsFiles) {
    hub.addTree(compiledTinySet());
    auto manager = makeManager();
    manager->startDownload();
    waitForEnd(*manager);
    ASSERT_TRUE(transcription.isLoaded());

    bool folderThereAtUnload = false;
    QObject::connect(&transcription, &ParakeetTranscriptionService::isLoadedChanged,
                     [&] { folderThereAtUnload = QFileInfo::exists(modelFolder()); });
    manager->deleteModel();
    EXPECT_TRUE(folderThereAtUnload);
    EXPECT_FALSE(transcription.isLoaded());
    EXPECT_FALSE(QFileInfo::exists(modelFolder()));
    EXPECT_TRUE(fs::is_empty(data.path())) << "no empty models folder is left";
    EXPECT_EQ(manager->stateName(), "idle");

    // Without its folder the service says where it looked.
    std::optional<ParakeetTranscriptionService::Result> result;
    transcription.transcribe(clip("short"), [&](auto answer) { result = std::move(answer); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, patienceMs));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().description(), "Parakeet model not found at " + modelFolder());
}

TEST_F(ModelDownloadServiceTest, OnlyAWholeSetCountsAsInstalled) {
    const fs::path folder = modelFolder().toStdString();
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"an empty folder", [&] { fs::create_directories(folder); }},
        {"a set without its joint network",
         [&] {
             installTinySet();
             fs::remove_all(folder / "joint");
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(data.path() / "models");
        make();
        EXPECT_EQ(makeManager()->stateName(), "idle");
    }
    fs::remove_all(data.path() / "models");
    installTinySet();
    EXPECT_EQ(makeManager()->stateName(), "ready");
}

TEST_F(ModelDownloadServiceTest, ADictationMadeWhileTheModelLoadsWaitsForTheLoad) {
    installTinySet();
    bool launchLoadAnswered = false;
    transcription.loadModel([&](auto loaded) {
        EXPECT_TRUE(loaded);
        launchLoadAnswered = true;
    });
    ASSERT_TRUE(transcription.isLoading());
    // The hotkey is live before the launch's load ends: this dictation waits for it.
    EXPECT_EQ(transcribe("short").toStdString(), engineText("short") + ".");
    EXPECT_TRUE(launchLoadAnswered);
}

// After an idle unload the next dictation brings the model back and is heard as before; a set
// damaged meanwhile ends that dictation with what is wrong.
TEST_F(ModelDownloadServiceTest, AnUnloadedModelComesBackForTheNextDictationOrSaysWhyNot) {
    const fs::path folder = installTinySet();
    const std::string expected = engineText("short") + ".";
    EXPECT_EQ(transcribe("short").toStdString(), expected);
    transcription.unloadModel();
    EXPECT_FALSE(transcription.isLoaded());
    EXPECT_EQ(transcribe("short").toStdString(), expected);
    EXPECT_TRUE(transcription.isLoaded());

    transcription.unloadModel();
    fs::remove(folder / "decoder" / "header.bin");
    std::optional<ParakeetTranscriptionService::Result> result;
    transcription.transcribe(clip("short"), [&](auto answer) { result = std::move(answer); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, patienceMs));
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().description().contains("the speech model's decoder"))
        << result->error().description().toStdString();
}

TEST_F(ModelDownloadServiceTest, ARecordingShorterThanASecondIsPaddedNotRefused) {
    installTinySet();
    for (const std::size_t samples : {4'800U, 12'000U, 15'999U}) { // 0.3 s to just under 1 s
        SCOPED_TRACE(samples);
        std::optional<ParakeetTranscriptionService::Result> result;
        transcription.transcribe(clip("short", samples),
                                 [&](auto answer) { result = std::move(answer); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, patienceMs));
        EXPECT_TRUE(*result) << result->error().description().toStdString();
    }
}

// Loading never fetches: a damaged or incomplete set is reported with what is wrong, nothing
// is downloaded behind the user's back and nothing is deleted.
TEST_F(ModelDownloadServiceTest, ADamagedSetIsReportedWithoutFetchingOrDeleting) {
    hub.addTree(compiledTinySet());
    const fs::path folder = installTinySet();
    fs::remove(folder / "decoder" / "header.bin");

    bool answered = false;
    transcription.loadModel([&](auto loaded) {
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().description().contains("the speech model's decoder"))
            << loaded.error().description().toStdString();
        answered = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, patienceMs));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(folder / "encoder" / "header.bin"));
    EXPECT_FALSE(transcription.isLoaded());
}

TEST(ParakeetPunctuationTest, ClosesTheTextByItsFirstAndLastWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"  hello world \n", "hello world."},
        {"what time is it", "what time is it?"},
        {"Is that right", "Is that right?"},
        {"call me when you can and", "call me when you can and"},
        {"I think um", "I think um"},
        {"done!", "done!"},
        {"really?", "really?"},
        {"", ""},
        {"   ", ""},
        {"who, me", "who, me."},
        {"How\tare you", "How\tare you."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParakeetTranscriptionService::addTerminalPunctuation(text), expected) << text;
    }
}

TEST(ModelPathsTest, MeasuresVisibleFilesOnly) {
    TemporaryFolder folder;
    const QString root = QString::fromStdString(folder.path().string());
    EXPECT_EQ(app::ModelPaths::folderSize(root + "/absent"), 0);
    const auto write = [&](const QString& relative, int size) {
        QDir(root).mkpath(QFileInfo(root + "/" + relative).path());
        QFile file(root + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    };
    write("encoder/header.bin", 100);
    write("encoder/weights/weight.bin", 1000);
    write("vocabulary.json", 10);
    write(".hidden", 5000);
    write(".cache/blob", 7000);
    EXPECT_EQ(app::ModelPaths::folderSize(root), 1110);
    EXPECT_TRUE(app::ModelPaths::parakeetV3().endsWith("/models/parakeet-tdt-0.6b-v3/"));
}

} // namespace
} // namespace quillo::test
