#pragma once

#include "base/Expected.hpp"
#include "ml/Checkpoint/CheckpointError.hpp"
#include "ml/Checkpoint/SentencePieceModel.hpp"
#include "ml/Weights/MappedFile.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillo::ml {

// A NeMo ".nemo" checkpoint of a Parakeet TDT model, opened for reading: its hyperparameters,
// its weights (viewed in place in the memory-mapped archive, never copied) and its tokenizer's
// pieces. Opening checks the whole archive — configuration, every tensor record against its
// storage, the shapes the networks need — so a checkpoint that opens can be compiled.
class NemoCheckpoint final : public WeightSource {
public:
    struct Options {
        // A gzip-compressed checkpoint is expanded into an unnamed temporary file first; this caps
        // how large that may grow.
        std::uint64_t maxExpandedBytes = std::numeric_limits<std::uint64_t>::max();
    };

    static Expected<NemoCheckpoint, CheckpointError> open(const std::filesystem::path& path,
                                                          Options options);
    static Expected<NemoCheckpoint, CheckpointError> open(const std::filesystem::path& path) {
        return open(path, Options{});
    }

    const ParakeetConfig& config() const override { return config_; }
    std::optional<TensorRef> find(std::string_view name) const override;

    // Every tensor of the state dictionary, in the checkpoint's order.
    const std::vector<TensorRef>& tensors() const { return tensors_; }
    // The tokenizer's pieces; a piece's index is its token id.
    const std::vector<SentencePiece>& tokenizerPieces() const { return pieces_; }
    // The tokenizer's serialized SentencePiece model, as the archive holds it.
    std::span<const std::byte> tokenizerModel() const { return tokenizerModel_; }
    // Tells the kernel that a tensor's pages may leave memory (they are read again if needed):
    // the compiler calls this after copying each tensor out.
    void releasePages(const TensorRef& tensor) const { file_.releasePages(tensor.bytes); }
    // Index of the joint's output layer in NeMo's joint_net ("joint.joint_net.<i>.weight").
    int jointOutputIndex() const { return jointOutputIndex_; }

private:
    NemoCheckpoint() = default;

    MappedFile file_;
    ParakeetConfig config_;
    std::vector<SentencePiece> pieces_;
    std::span<const std::byte> tokenizerModel_; // inside the mapped archive
    std::vector<TensorRef> tensors_;
    std::map<std::string, std::size_t, std::less<>> byName_;
    // Tensors whose elements are not laid out densely in their storage are gathered here.
    std::vector<std::unique_ptr<std::byte[]>> gathered_;
    int jointOutputIndex_ = 2;

    friend class NemoCheckpointLoader;
};

} // namespace quillo::ml
