#pragma once

#include <optional>
#include <string>

namespace quillo::speech {

// Why audio could not be read, converted or streamed: an audio file that cannot be opened,
// decoded or trusted, a conversion to recogniser samples that failed, a disk-backed source that
// could not be made or read, or the private folder its temporary files go to that cannot be used.
class AudioError {
public:
    enum class Kind {
        conversionFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        failedToCreateSourceFormat,
        fileReadFailed,        // the audio file could not be opened, decoded or trusted
        streamingFailed,       // a disk-backed source could not be made or read
        privateFolderUnusable, // the private temporary folder cannot be made or is not ours
    };

    AudioError() = default;

    // "Audio conversion failed: " + the converter's own reason, when it gave one.
    static AudioError conversionFailed(std::optional<std::string> errorDescription) {
        return {Kind::conversionFailed, std::move(errorDescription)};
    }
    static AudioError failedToCreateConverter() { return {Kind::failedToCreateConverter}; }
    static AudioError failedToCreateBuffer() { return {Kind::failedToCreateBuffer}; }
    static AudioError failedToCreateSourceFormat() { return {Kind::failedToCreateSourceFormat}; }
    // The description as given; it names the file and the cause.
    static AudioError fileReadFailed(std::string description) {
        return {Kind::fileReadFailed, std::move(description)};
    }
    // "Processing failed: " + message.
    static AudioError streamingFailed(std::string message) {
        return {Kind::streamingFailed, std::move(message)};
    }
    // The description as given; it names the folder and why it cannot be used.
    static AudioError privateFolderUnusable(std::string description) {
        return {Kind::privateFolderUnusable, std::move(description)};
    }

    Kind kind() const { return kind_; }
    std::string description() const;

    bool operator==(const AudioError&) const = default;

private:
    AudioError(Kind kind, std::optional<std::string> detail = std::nullopt)
        : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_ = Kind::conversionFailed;
    std::optional<std::string> detail_;
};

} // namespace quillo::speech
