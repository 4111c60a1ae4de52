/*
 * Drives the model download as a chain of main-thread callbacks around work on the thread pool.
 * startDownload asks the hub for the size, sizeKnown checks the free disk space, launchFetch runs
 * the ModelStore download, and fetchFinished hands the set to the transcription service's
 * loadModel to reach ready or error. Each run carries its own cancel flag, and a callback whose
 * flag is set returns without touching the state. A 500 ms timer measures the bytes on disk
 * meanwhile and moves the state to compiling once a checkpoint file appears. fetchRunning_ and
 * startWhenFetchEnds_ keep a new fetch out of a folder that a cancelled one is still writing.
 */
#include "app/Services/OnDevice/ModelDownloadService.hpp"

#include "app/Services/OffMainThread.hpp"
#include "app/Services/OnDevice/ModelPaths.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "speech/Hub/DownloadCancellation.hpp"
#include "speech/Hub/DownloadUtils.hpp"
#include "speech/Hub/PartialDownload.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/System/EmptyFolders.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>

namespace quillo::app {

namespace {

// Cleaning first matters: "/x/models/v3/" becomes "/x/models/v3", whose dir() is "/x/models"; with
// the trailing slash, dir() would be the model folder itself.
QString partialFolderFor(const QString& modelFolder) {
    const QString clean = QDir::cleanPath(modelFolder);
    const auto base = std::filesystem::path(QFileInfo(clean).dir().path().toStdString());
    return QString::fromStdString(
        speech::PartialDownload::folder(base, speech::Repo::parakeet).string());
}

// The download's size as the hub lists it; nothing when the hub cannot be asked.
std::optional<std::int64_t> listedDownloadSize() {
    const auto bytes = speech::DownloadUtils::repoDownloadSize(speech::Repo::parakeet);
    if (!bytes) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*bytes);
}

} // namespace

ModelDownloadService::Dependencies ModelDownloadService::Dependencies::application() {
    return {ModelPaths::parakeetV3(), &ModelPaths::availableDiskSpace,
            &ParakeetTranscriptionService::shared()};
}

// Created on first use and never deleted, so its destructor does not run at exit.
ModelDownloadService& ModelDownloadService::shared() {
    static auto* const instance = new ModelDownloadService(Dependencies::application());
    return *instance;
}

// A model already installed starts in ready, so startDownload ignores presses until deleteModel
// sets idle.
ModelDownloadService::ModelDownloadService(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)),
      partialFolder_(partialFolderFor(dependencies_.modelFolder)),
      state_(ModelPaths::isInstalled(dependencies_.modelFolder) ? DownloadState::ready()
                                                                : DownloadState::idle()),
      pollingTimer_(new QTimer(this)) {
    // The timer only starts in beginFetch, so nothing is measured before the space check passes.
    pollingTimer_->setInterval(measuringIntervalMs);
    connect(pollingTimer_, &QTimer::timeout, this, &ModelDownloadService::measure);
}

// This only sets the flag. The pool task goes on, and its completion is dropped because
// runOffMainThread's QPointer to this object is null by then.
ModelDownloadService::~ModelDownloadService() {
    if (downloadTask_) {
        downloadTask_->store(true); // the fetch on the pool stops at its next chance
    }
}

void ModelDownloadService::setState(DownloadState state) {
    // DownloadState equality ignores the message except for errors, so a change from one error key
    // to another still emits.
    if (!(state_ == state)) {
        state_ = std::move(state);
        emit stateChanged();
    }
}

void ModelDownloadService::setProgress(double progress, std::int64_t bytes) {
    if (progress_ != progress) {
        progress_ = progress;
        emit progressChanged();
    }
    if (downloadedBytes_ != bytes) {
        downloadedBytes_ = bytes;
        emit downloadedBytesChanged();
    }
}

void ModelDownloadService::lookUpSize() {
    // A known total or a query in flight makes this a no-op.
    if (totalBytes_ > 0 || sizeLookUpRunning_) {
        return;
    }
    sizeLookUpRunning_ = true;
    // Emitted before the query so the view sees sizeLookUpRunning turn true.
    emit totalBytesChanged();
    // A failed lookup leaves totalBytes_ at 0 but still clears the running flag and notifies.
    runOffMainThread<std::optional<std::int64_t>>(this, &listedDownloadSize,
                                                  [this](std::optional<std::int64_t> bytes) {
                                                      sizeLookUpRunning_ = false;
                                                      if (bytes) {
                                                          totalBytes_ = *bytes;
                                                      }
                                                      emit totalBytesChanged();
                                                  });
}

void ModelDownloadService::startDownload() {
    using Kind = DownloadState::Kind;
    // Only idle or error may start a download; presses during a download, a compile or once ready
    // are ignored.
    if (state_.kind == Kind::downloading || state_.kind == Kind::compiling ||
        state_.kind == Kind::ready) {
        return;
    }
    setState(DownloadState::downloading());
    setProgress(0, 0);
    // The hub's listing is asked afresh: the total and the space needed follow what it holds.
    auto task = speech::DownloadCancellation::makeFlag();
    // Stored so that cancelDownload can set it while the size query runs; sizeKnown checks the
    // same flag.
    downloadTask_ = task;
    runOffMainThread<std::optional<std::int64_t>>(
        this, &listedDownloadSize,
        [this, task](std::optional<std::int64_t> bytes) { sizeKnown(task, bytes); });
}

void ModelDownloadService::sizeKnown(const Flag& task, std::optional<std::int64_t> bytes) {
    if (task->load()) {
        return; // cancelled while the hub was asked
    }
    // Without a size there is no space check, so the download ends in error.
    if (!bytes) {
        downloadTask_.reset();
        setState(DownloadState::error(QStringLiteral("download_failed")));
        return;
    }
    if (totalBytes_ != *bytes) {
        totalBytes_ = *bytes;
        emit totalBytesChanged();
    }
    // Needs twice the listed size: a 600 MB download needs 1200 MB free.
    if (dependencies_.freeSpace() < requiredFreeSpace()) {
        downloadTask_.reset();
        setState(DownloadState::error(QStringLiteral("not_enough_space")));
        return;
    }
    beginFetch();
}

void ModelDownloadService::beginFetch() {
    // Creates the parent of the model folder before the fetch writes into it.
    QDir().mkpath(QFileInfo(QDir::cleanPath(dependencies_.modelFolder)).dir().path());
    pollingTimer_->start();
    if (fetchRunning_) {
        // A cancelled fetch is still winding down in the same folder: start once it has.
        startWhenFetchEnds_ = true;
        return;
    }
    launchFetch();
}

void ModelDownloadService::launchFetch() {
    // A fresh flag replaces the one from the size query, so a relaunch queued after a cancel gets
    // a flag nobody has set.
    auto task = speech::DownloadCancellation::makeFlag();
    downloadTask_ = task;
    fetchRunning_ = true;
    const auto folder = std::filesystem::path(dependencies_.modelFolder.toStdString());
    runOffMainThread<bool>(
        this,
        [task, folder] {
            const speech::DownloadCancellation::Scope scope(task);
            // The failure itself is not shown: the interface words "download_failed".
            return speech::ModelStore(folder).download().hasValue();
        },
        [this, task](bool fetched) { fetchFinished(task, fetched); });
}

void ModelDownloadService::fetchFinished(const Flag& task, bool fetched) {
    fetchRunning_ = false;
    // A set flag means cancelDownload or deleteModel ran and already set the state.
    if (task->load()) {
        // Cancelled. The fetch may have written after the cancel removed the folder.
        removeModelFiles();
        // std::exchange reads and clears the queued request together, so the relaunch happens
        // once.
        if (std::exchange(startWhenFetchEnds_, false)) {
            launchFetch();
        }
        return;
    }
    stopMeasuring();
    if (!fetched) {
        // Nothing written yet: no empty model folders are left behind.
        const std::filesystem::path folder =
            QDir::cleanPath(dependencies_.modelFolder).toStdString();
        speech::removeEmptyFolders(folder, folder.parent_path().parent_path());
        setState(DownloadState::error(QStringLiteral("download_failed")));
        return;
    }
    setState(DownloadState::compiling());
    // Progress reaches 1.0 only here and in measure's compiling branch; during the fetch it is
    // held to 0.99 at most.
    setProgress(1.0, totalBytes_);
    // A set flag drops the answer after a cancel or delete; otherwise the state becomes ready only
    // if the load succeeded.
    dependencies_.transcription->loadModel([this, task](LocalTranscriber::LoadResult loaded) {
        if (task->load()) {
            return;
        }
        setState(loaded ? DownloadState::ready()
                        : DownloadState::error(QStringLiteral("download_failed")));
    });
}

// Timer ticks that come after the state has left downloading do nothing.
void ModelDownloadService::measure() {
    if (state_.kind != DownloadState::Kind::downloading) {
        return;
    }
    if (checkpointIsWhole()) {
        // The checkpoint is in: what remains is compiling it into the model set.
        setState(DownloadState::compiling());
        setProgress(1.0, totalBytes_);
        return;
    }
    const std::int64_t bytes = measuredBytes();
    // With the size unknown the fraction stays 0; for example, 300 of 600 MB gives 0.5, and a full
    // count is held at 0.99.
    const double fraction =
        totalBytes_ > 0 ? static_cast<double>(bytes) / static_cast<double>(totalBytes_) : 0.0;
    setProgress(std::min(fraction, highestProgressWhileDownloading), bytes);
}

std::int64_t ModelDownloadService::measuredBytes() const {
    // The checkpoint's bytes count as they arrive; the set's files once each is whole.
    return ModelPaths::folderSize(dependencies_.modelFolder) +
           ModelPaths::folderSize(partialFolder_);
}

bool ModelDownloadService::checkpointIsWhole() const {
    // The checkpoint counts as whole once any .nemo file sits in the partial folder.
    QDirIterator it(partialFolder_, {QStringLiteral("*.nemo")}, QDir::Files);
    return it.hasNext();
}

void ModelDownloadService::removeModelFiles() const {
    QDir(dependencies_.modelFolder).removeRecursively();
    QDir(partialFolder_).removeRecursively();
    // The models folder goes too once nothing else is in it: no empty folder is left behind.
    const std::filesystem::path folder = QDir::cleanPath(dependencies_.modelFolder).toStdString();
    speech::removeEmptyFolders(folder.parent_path(), folder.parent_path().parent_path());
}

void ModelDownloadService::stopMeasuring() {
    pollingTimer_->stop();
}

void ModelDownloadService::cancelDownload() {
    // Setting the flag makes the fetch's late callbacks return early. fetchRunning_ stays true
    // until fetchFinished runs, so a new start waits for it.
    if (downloadTask_) {
        downloadTask_->store(true);
        downloadTask_.reset();
    }
    // Drops a relaunch queued by an earlier restart, since this cancel replaces it.
    startWhenFetchEnds_ = false;
    stopMeasuring();
    // Files go now; fetchFinished removes them again if the fetch still running writes more.
    removeModelFiles();
    setState(DownloadState::idle());
    setProgress(0, 0);
}

void ModelDownloadService::deleteModel() {
    if (state_.kind == DownloadState::Kind::downloading ||
        state_.kind == DownloadState::Kind::compiling) {
        cancelDownload(); // a download under way would write the folder again
    }
    // The model leaves memory before its files are removed.
    dependencies_.transcription->unloadModel();
    removeModelFiles();
    setState(DownloadState::idle());
    setProgress(0, 0);
}

} // namespace quillo::app
