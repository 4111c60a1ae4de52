#include "ml/Compiled/CompiledModel.hpp"

#include "ml/Kernels/DnnlSupport.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace quillo::ml {

namespace {

using Kind = CompiledModelError::Kind;

Unexpected<CompiledModelError> failure(Kind kind, std::string description) {
    return Unexpected{CompiledModelError{kind, std::move(description)}};
}

// The folder's header: "header.bin", or the name sets made before it had, while such a set has
// not been renamed yet (a read-only folder keeps it).
std::filesystem::path headerPathIn(const std::filesystem::path& folder) {
    const auto current = folder / CompiledModelHeader::fileName;
    const auto legacy = folder / CompiledModelHeader::legacyFileName;
    std::error_code error;
    return !std::filesystem::exists(current, error) && std::filesystem::exists(legacy, error)
               ? legacy
               : current;
}

// The header is small (a few hundred bytes per tensor), so it is read whole; anything
// implausibly large is refused before it is read.
constexpr std::uintmax_t largestHeader = 64U << 20U;

} // namespace

Expected<CompiledModel, CompiledModelError>
CompiledModel::open(const std::filesystem::path& folder) {
    const auto headerPath = headerPathIn(folder);
    const auto weightsPath = folder / CompiledModelHeader::weightsFileName;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return failure(Kind::Missing, "model folder " + folder.string() + " does not exist");
    }
    const auto headerSize = std::filesystem::file_size(headerPath, error);
    if (error) {
        return failure(Kind::Missing, "model folder " + folder.string() + " has no header.bin");
    }
    if (headerSize > largestHeader) {
        return failure(Kind::Malformed, headerPath.string() + " is implausibly large");
    }
    std::ifstream stream(headerPath, std::ios::binary);
    std::vector<char> raw(static_cast<std::size_t>(headerSize));
    if (!stream || !stream.read(raw.data(), static_cast<std::streamsize>(raw.size()))) {
        return failure(Kind::Unreadable, "cannot read " + headerPath.string());
    }
    auto header = CompiledModelHeader::parse(std::as_bytes(std::span(raw)));
    if (!header) {
        auto failed = header.error();
        failed.description = folder.filename().string() + ": " + failed.description;
        return Unexpected{std::move(failed)};
    }

    CompiledModel model;
    model.header_ = std::move(*header);
    if (!std::filesystem::exists(weightsPath, error)) {
        return failure(Kind::Missing, "model folder " + folder.string() + " has no weights.bin");
    }
    auto weights = MappedFile::open(weightsPath);
    if (!weights) {
        return failure(Kind::Unreadable, weights.error());
    }
    if (weights->size() < model.header_.weightsSize) {
        return failure(Kind::WeightsTooShort,
                       weightsPath.string() + " holds " + std::to_string(weights->size()) +
                           " bytes but its tensor table needs " +
                           std::to_string(model.header_.weightsSize) + " (the file is truncated)");
    }
    // Have the kernel start reading the weights in: networks read them in place.
    weights->prefetch();
    model.weights_ = std::make_shared<const MappedFile>(std::move(*weights));
    for (std::size_t i = 0; i < model.header_.tensors.size(); ++i) {
        model.byName_.emplace(model.header_.tensors[i].name, i);
    }
    return model;
}

std::optional<TensorRef> CompiledModel::find(std::string_view name) const {
    const auto found = byName_.find(name);
    if (found == byName_.end()) {
        return std::nullopt;
    }
    const auto& tensor = header_.tensors[found->second];
    // The header was checked against the mapping's size at open, so this view is in bounds.
    return TensorRef{tensor.name, tensor.type, tensor.shape,
                     weights_->bytes().subspan(tensor.offset, tensor.size)};
}

const PackedLayout* CompiledModel::packedLayout(std::string_view name) const {
    const auto found = byName_.find(name);
    if (found == byName_.end() || !header_.tensors[found->second].packed) {
        return nullptr;
    }
    return &*header_.tensors[found->second].packed;
}

std::size_t CompiledModel::tensorsPackedForAnotherCpu() const {
    std::size_t count = 0;
    for (const auto& tensor : header_.tensors) {
        if (tensor.packed && !DnnlLinear::readsAsPacked(*find(tensor.name), *tensor.packed)) {
            ++count;
        }
    }
    return count;
}

} // namespace quillo::ml
