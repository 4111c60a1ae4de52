/*
 * Models the engine's recognition errors as a kind plus an optional detail string and file path.
 * The constructor is private, so values come only from the static factories. Kinds made by the
 * zero-argument factories carry empty detail and file.
 */
#pragma once

#include <filesystem>
#include <string>

namespace quillo::speech {

// The engine's recognition error. Cases that wrap another error keep that error's description.
class ASRError {
public:
    // Which failure this is; description() turns each kind into its message.
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::string errorDescription);
    // The only case that records a path; description() puts it before the detail.
    static ASRError fileAccessFailed(std::filesystem::path file, std::string errorDescription);
    static ASRError notInitialized() { return ASRError(Kind::notInitialized); }
    static ASRError invalidAudioData() { return ASRError(Kind::invalidAudioData); }
    static ASRError modelLoadFailed() { return ASRError(Kind::modelLoadFailed); }
    static ASRError modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed); }

    Kind kind() const { return kind_; }
    // The message of processingFailed and unsupportedPlatform, or the wrapped error's description.
    const std::string& detail() const { return detail_; }
    const std::filesystem::path& file() const { return file_; }

    std::string description() const;

    // Equality compares kind, detail and file, so two processingFailed errors with different
    // messages differ.
    bool operator==(const ASRError&) const = default;

private:
    // Defaults leave detail and file empty for the kinds that need neither.
    explicit ASRError(Kind kind, std::string detail = {}, std::filesystem::path file = {})
        : kind_(kind), detail_(std::move(detail)), file_(std::move(file)) {}

    Kind kind_;
    std::string detail_;
    std::filesystem::path file_;
};

} // namespace quillo::speech
