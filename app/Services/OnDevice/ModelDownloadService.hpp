#pragma once

#include "app/Services/OnDevice/DownloadState.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quillo::app {

class ParakeetTranscriptionService;

// Brings the on-device model set onto the disk, shows how far the download is, hands the set to
// the transcription service for its first load, and deletes it on request. Lives on the main
// thread; the fetch (and the compile of a checkpoint) runs on the thread pool.
class ModelDownloadService : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY downloadedBytesChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY totalBytesChanged)
    Q_PROPERTY(qint64 requiredFreeSpace READ requiredFreeSpace NOTIFY totalBytesChanged)
    // The hub is being asked for the size (false again once it answered or could not be reached).
    Q_PROPERTY(bool sizeLookUpRunning READ sizeLookUpRunning NOTIFY totalBytesChanged)

public:
    static constexpr double highestProgressWhileDownloading = 0.99;
    static constexpr int measuringIntervalMs = 500;

    // What the service works with; the defaults are the application's own.
    struct Dependencies {
        QString modelFolder;                         // ModelPaths::parakeetV3
        std::function<std::int64_t()> freeSpace;     // ModelPaths::availableDiskSpace
        ParakeetTranscriptionService* transcription; // ParakeetTranscriptionService::shared
        static Dependencies application();
    };

    static ModelDownloadService& shared();

    explicit ModelDownloadService(Dependencies dependencies, QObject* parent = nullptr);
    ~ModelDownloadService() override;

    const DownloadState& state() const { return state_; }
    QString stateName() const { return state_.name(); }
    QString errorMessage() const { return state_.message; }
    double progress() const { return progress_; }
    qint64 downloadedBytes() const { return downloadedBytes_; }
    // What the download fetches, from the hub's listing; 0 until the hub has answered.
    qint64 totalBytes() const { return totalBytes_; }
    // The checkpoint and the set compiled from it lie on the disk together until the compile
    // ends: twice the download; 0 while its size is unknown.
    qint64 requiredFreeSpace() const { return 2 * totalBytes_; }
    bool sizeLookUpRunning() const { return sizeLookUpRunning_; }

    // Asks the hub for the download's size (once, off the main thread) unless it is known.
    Q_INVOKABLE void lookUpSize();

    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void cancelDownload();
    Q_INVOKABLE void deleteModel();

signals:
    void stateChanged();
    void progressChanged();
    void downloadedBytesChanged();
    void totalBytesChanged();

private:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    void setState(DownloadState state);
    void setProgress(double progress, std::int64_t bytes);
    void sizeKnown(const Flag& task, std::optional<std::int64_t> bytes);
    void beginFetch();
    void launchFetch();
    void fetchFinished(const Flag& task, bool fetched);
    void measure();
    std::int64_t measuredBytes() const;
    bool checkpointIsWhole() const;
    void removeModelFiles() const;
    void stopMeasuring();

    Dependencies dependencies_;
    QString partialFolder_;
    DownloadState state_;
    double progress_ = 0;
    std::int64_t downloadedBytes_ = 0;
    std::int64_t totalBytes_ = 0;
    bool sizeLookUpRunning_ = false;
    Flag downloadTask_;         // the running download's cancel flag
    bool fetchRunning_ = false; // a fetch is still on the pool (perhaps cancelled)
    bool startWhenFetchEnds_ = false;
    QTimer* pollingTimer_ = nullptr;
};

} // namespace quillo::app
