#pragma once

#include <optional>
#include <string>

namespace quillo::speech {

// Why a conversion to recogniser samples failed.
class AudioConverterError {
public:
    enum class Kind {
        conversionFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        failedToCreateSourceFormat,
        fileReadFailed, // the audio file could not be opened, decoded or trusted
    };

    // The converter's own reason, when it gave one.
    static AudioConverterError conversionFailed(std::optional<std::string> errorDescription) {
        return {Kind::conversionFailed, std::move(errorDescription)};
    }
    static AudioConverterError failedToCreateConverter() { return {Kind::failedToCreateConverter}; }
    static AudioConverterError failedToCreateBuffer() { return {Kind::failedToCreateBuffer}; }
    static AudioConverterError failedToCreateSourceFormat() {
        return {Kind::failedToCreateSourceFormat};
    }
    // Carries the file reader's description unchanged.
    static AudioConverterError fileReadFailed(std::string description) {
        return {Kind::fileReadFailed, std::move(description)};
    }

    AudioConverterError() = default;

    Kind kind() const { return kind_; }
    std::string description() const;

    bool operator==(const AudioConverterError&) const = default;

private:
    AudioConverterError(Kind kind, std::optional<std::string> detail = std::nullopt)
        : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_ = Kind::conversionFailed;
    std::optional<std::string> detail_;
};

} // namespace quillo::speech
