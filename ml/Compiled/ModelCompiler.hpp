#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/CheckpointError.hpp"
#include "ml/Checkpoint/NemoCheckpoint.hpp"
#include "ml/Precision.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillo::ml {

struct ModelCompilerError {
    enum class Kind : std::uint8_t {
        Checkpoint, // the checkpoint could not be read (the description says why)
        Output,     // the model set could not be written
    };

    Kind kind = Kind::Output;
    std::string description;
};

// Turns a NeMo checkpoint into a model set folder: "preprocessor", "encoder", "decoder", "joint"
// (each a "header.bin" header and a weights file) and "vocabulary.json" (token id → piece; the
// blank has no entry), "pieces.json" and "tokenizer.model" (ModelSetFiles).
//
// The set is built in a hidden folder beside the target and moved into place only when whole.
// When the target already exists (a repository folder holding the checkpoint, or an older set),
// its vocabulary is removed first and put back last, so an interrupted swap leaves a set that
// reads as incomplete, never one that reads as whole but is not.
//
// `precision` is what the encoder's matrix products compute in; without one, the fastest this
// CPU runs natively (preferredPrecision()).
class ModelCompiler {
public:
    // Receives the fraction of weight bytes written so far, from 0 to 1.
    using Progress = std::function<void(double)>;

    static Expected<void, ModelCompilerError> compile(const std::filesystem::path& checkpoint,
                                                      const std::filesystem::path& outputFolder,
                                                      const Progress& progress = {},
                                                      std::optional<Precision> precision = {});
    static Expected<void, ModelCompilerError> compile(const NemoCheckpoint& checkpoint,
                                                      const std::filesystem::path& outputFolder,
                                                      const Progress& progress = {},
                                                      std::optional<Precision> precision = {});
};

} // namespace quillo::ml
