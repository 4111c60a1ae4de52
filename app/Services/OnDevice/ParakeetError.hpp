#pragma once

#include <QString>

namespace quillo::app {

// Why on-device transcription failed, as the user reads it.
class ParakeetError {
public:
    enum class Kind {
        audioProcessingFailed,
        transcriptionFailed,
        modelNotFound,
        modelNotLoaded,
        modelNotInstalled
    };

    static ParakeetError audioProcessingFailed(QString message) {
        return {Kind::audioProcessingFailed, std::move(message)};
    }
    static ParakeetError transcriptionFailed(QString message) {
        return {Kind::transcriptionFailed, std::move(message)};
    }
    // `modelFolder`: the folder that was looked for.
    static ParakeetError modelNotFound(QString modelFolder) {
        return {Kind::modelNotFound, std::move(modelFolder)};
    }
    static ParakeetError modelNotLoaded() { return {Kind::modelNotLoaded, {}}; }
    // No model set was ever downloaded: the user is sent to the download.
    static ParakeetError modelNotInstalled() { return {Kind::modelNotInstalled, {}}; }

    Kind kind() const { return kind_; }
    QString description() const;

private:
    ParakeetError(Kind kind, QString detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    QString detail_;
};

} // namespace quillo::app
