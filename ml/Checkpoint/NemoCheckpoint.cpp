/*
 * Opens a NeMo checkpoint by mapping the file and, if it starts with the gzip magic bytes,
 * expanding it into an unnamed temporary file that replaces the mapping. It then lists the tar
 * members and runs four steps in fixed order: configuration, tokenizer, weights, shape checks.
 * NemoCheckpointLoader writes straight into the checkpoint's private fields, and each step reads
 * what earlier steps stored there. Dense tensors are views into the mapping, and strided ones are
 * copied into buffers the checkpoint owns. Every failure is a CheckpointError whose description
 * starts with the file name.
 */
#include "ml/Checkpoint/NemoCheckpoint.hpp"

#include "ml/Checkpoint/NemoConfigReader.hpp"
#include "ml/Checkpoint/ParakeetTensors.hpp"
#include "ml/Checkpoint/TarReader.hpp"
#include "ml/Checkpoint/WeightUnpickler.hpp"
#include "ml/Checkpoint/ZipReader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillo::ml {

namespace {

using Kind = CheckpointError::Kind;

Unexpected<CheckpointError> failure(Kind kind, std::string description) {
    return Unexpected{CheckpointError{kind, std::move(description)}};
}

// Joins the extents with commas: {1024, 80} gives "[1024, 80]", and an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

// An unnamed temporary file: it vanishes with its descriptor, so an interrupted expansion never
// leaves anything behind.
class UnnamedTemporaryFile {
public:
    // O_TMPFILE creates a file with no name in the folder. If the temp folder cannot be found, the
    // lookup leaves it empty and "/tmp" is used. A failed open leaves fd_ at -1, which callers
    // must check through fd().
    UnnamedTemporaryFile() {
        std::error_code ignored;
        const auto folder = std::filesystem::temp_directory_path(ignored);
        fd_ =
            ::open(folder.empty() ? "/tmp" : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    UnnamedTemporaryFile(const UnnamedTemporaryFile&) = delete;
    UnnamedTemporaryFile& operator=(const UnnamedTemporaryFile&) = delete;
    ~UnnamedTemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

    // Keeps writing until every byte is out, advancing past partial writes. It retries a call cut
    // off by a signal (EINTR) and gives up on any other error or on a write of zero bytes.
    bool write(const unsigned char* data, std::size_t size) {
        while (size > 0) {
            const auto written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Expands a gzip stream (one or more members) into an unnamed temporary file and maps it.
Expected<MappedFile, CheckpointError> expandGzip(std::span<const std::byte> compressed,
                                                 std::uint64_t limit, const std::string& label) {
    UnnamedTemporaryFile output;
    if (output.fd() < 0) {
        return failure(Kind::Unreadable, label + ": cannot create a temporary file to expand it: " +
                                             std::strerror(errno));
    }
    // Passing 15 + 16 as windowBits makes zlib expect a gzip header and trailer around the deflate
    // data.
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return failure(Kind::Unreadable, label + ": cannot start the gzip decoder");
    }
    // Runs inflateEnd on every return after a successful init, including the early failures inside
    // the loop.
    struct StreamEnd {
        z_stream* stream;
        ~StreamEnd() { inflateEnd(stream); }
    } streamEnd{&stream};

    // Each inflate call fills at most this 1 MiB buffer before it is flushed to the file.
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t consumed = 0;
    std::uint64_t expanded = 0;
    int status = Z_OK;
    while (true) {
        // avail_in is a 32-bit uInt, so the input is fed in slices of at most 1 GiB, each starting
        // where inflate stopped reading last time.
        const std::size_t chunk = std::min<std::size_t>(compressed.size() - consumed, 1U << 30);
        stream.next_in =
            reinterpret_cast<Bytef*>(const_cast<std::byte*>(compressed.data() + consumed));
        stream.avail_in = static_cast<uInt>(chunk);
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        consumed += chunk - stream.avail_in;
        const std::size_t produced = buffer.size() - stream.avail_out;
        expanded += produced;
        // The limit is checked before writing, so the file never holds more than the limit. With a
        // 64 MiB limit and 1 MiB per call, the call that raises the total to 65 MiB fails before
        // its output is written.
        if (expanded > limit) {
            return failure(Kind::MalformedArchive, label + ": expands beyond the allowed size");
        }
        if (produced > 0 && !output.write(buffer.data(), produced)) {
            return failure(Kind::Unreadable, label + ": cannot write the expanded checkpoint: " +
                                                 std::strerror(errno));
        }
        // gzip allows members to follow one another. If input remains after a member ends, the
        // decoder is reset and any remaining bytes are decoded as a fresh gzip header.
        if (status == Z_STREAM_END) {
            if (consumed == compressed.size()) {
                break;
            }
            inflateReset(&stream); // another gzip member follows
            continue;
        }
        // Z_BUF_ERROR with output produced is still progress, so the loop goes on. Without output
        // it means no progress is possible and is reported as cut short; other codes such as
        // Z_DATA_ERROR are reported as corrupt.
        if (status != Z_OK && !(status == Z_BUF_ERROR && produced > 0)) {
            const bool cut =
                status == Z_BUF_ERROR || (status == Z_OK && consumed == compressed.size());
            return failure(Kind::MalformedArchive, label + (cut ? ": the gzip stream is cut short"
                                                                : ": the gzip stream is corrupt"));
        }
        // Z_OK with no output and no input left means the member stopped before its end. Without
        // this check the loop would call inflate forever.
        if (produced == 0 && consumed == compressed.size()) {
            return failure(Kind::MalformedArchive, label + ": the gzip stream is cut short");
        }
    }
    // Maps the expanded file while output still holds its descriptor; the descriptor is closed
    // when output goes out of scope on return.
    auto mapped = MappedFile::fromDescriptor(output.fd(), label);
    if (!mapped) {
        return failure(Kind::Unreadable, mapped.error());
    }
    return std::move(*mapped);
}

// Returns false on signed overflow. In that case out holds the wrapped product and must not be
// used.
bool multiplyChecked(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

} // namespace

// Builds a NemoCheckpoint step by step: archive, configuration, tokenizer, weights, checks.
class NemoCheckpointLoader {
public:
    // Keeps a reference to the checkpoint it fills, so that checkpoint must outlive the loader.
    NemoCheckpointLoader(NemoCheckpoint& checkpoint, std::string label)
        : checkpoint_(checkpoint), label_(std::move(label)) {}

    // Only the bytes 0x1F 0x8B are tested to choose gzip. After expansion, bytes is read again
    // from the new mapping, because the old mapping was released when file_ was replaced.
    Expected<void, CheckpointError> load(NemoCheckpoint::Options options) {
        auto bytes = checkpoint_.file_.bytes();
        if (bytes.empty()) {
            return failure(Kind::MalformedArchive, label_ + " is empty");
        }
        if (bytes.size() >= 2 && bytes[0] == std::byte{0x1F} && bytes[1] == std::byte{0x8B}) {
            auto expanded = expandGzip(bytes, options.maxExpandedBytes, label_);
            if (!expanded) {
                return Unexpected{expanded.error()};
            }
            checkpoint_.file_ = std::move(*expanded);
            bytes = checkpoint_.file_.bytes();
        }
        auto members = listTarMembers(bytes);
        if (!members) {
            return failure(Kind::MalformedArchive,
                           label_ + " is not a readable checkpoint archive: " + members.error());
        }
        members_ = std::move(*members);
        // Member offsets are relative to this span, so it must be the expanded archive and not the
        // original file.
        archive_ = bytes;
        // The order matters: readTokenizer uses the vocabulary size and tokenizer member set by
        // readConfig, and checkShapes needs both the config and the tensors.
        for (auto step : {&NemoCheckpointLoader::readConfig, &NemoCheckpointLoader::readTokenizer,
                          &NemoCheckpointLoader::readWeights, &NemoCheckpointLoader::checkShapes}) {
            if (auto result = (this->*step)(); !result) {
                return result;
            }
        }
        return {};
    }

private:
    // If a name appears more than once, the first entry wins. The subspan relies on listTarMembers
    // having kept every offset and size inside the archive.
    std::optional<std::span<const std::byte>> member(std::string_view name) const {
        for (const auto& entry : members_) {
            if (entry.name == name) {
                return archive_.subspan(entry.offset, entry.size);
            }
        }
        return std::nullopt;
    }
    // Matches the first member whose name ends with the suffix, so "abc_tokenizer.model" also
    // satisfies "tokenizer.model".
    std::optional<std::span<const std::byte>> memberEndingWith(std::string_view suffix) const {
        for (const auto& entry : members_) {
            if (entry.name.ends_with(suffix)) {
                return archive_.subspan(entry.offset, entry.size);
            }
        }
        return std::nullopt;
    }
    Unexpected<CheckpointError> missing(const std::string& name) const {
        return failure(Kind::MissingMember, label_ + " has no \"" + name + "\"");
    }

    Expected<void, CheckpointError> readConfig() {
        const auto yaml = member("model_config.yaml");
        if (!yaml) {
            return missing("model_config.yaml");
        }
        auto config = readNemoModelConfig(
            std::string_view(reinterpret_cast<const char*>(yaml->data()), yaml->size()));
        if (!config) {
            return Unexpected{config.error()};
        }
        checkpoint_.config_ = config->parakeet;
        tokenizerMember_ = config->tokenizerMember;
        return {};
    }

    Expected<void, CheckpointError> readTokenizer() {
        // An empty tokenizerMember_ means the configuration named no tokenizer file, so any member
        // ending in "tokenizer.model" is accepted.
        auto model = tokenizerMember_.empty() ? memberEndingWith("tokenizer.model")
                                              : member(tokenizerMember_);
        if (!model) {
            return missing(tokenizerMember_.empty() ? "tokenizer.model" : tokenizerMember_);
        }
        auto pieces = readSentencePieces(*model);
        if (!pieces) {
            return failure(Kind::MalformedTokenizer, label_ + ": " + pieces.error());
        }
        // The piece count must equal the configured vocabularySize exactly. A tokenizer from
        // another model fails here, before any weights are read.
        if (pieces->size() != static_cast<std::size_t>(checkpoint_.config_.vocabularySize)) {
            return failure(Kind::WrongArchitecture,
                           label_ + ": the tokenizer has " + std::to_string(pieces->size()) +
                               " pieces but the model expects " +
                               std::to_string(checkpoint_.config_.vocabularySize));
        }
        checkpoint_.pieces_ = std::move(*pieces);
        // Stores a view into the archive, not a copy, so it stays valid only while the
        // checkpoint's mapping lives.
        checkpoint_.tokenizerModel_ = *model;
        return {};
    }

    Expected<void, CheckpointError> readWeights() {
        const auto weights = member("model_weights.ckpt");
        if (!weights) {
            return missing("model_weights.ckpt");
        }
        auto entries = listZipEntries(*weights);
        if (!entries) {
            return failure(Kind::MalformedWeights,
                           label_ + ": model_weights.ckpt: " + entries.error());
        }
        if (entries->empty()) {
            return failure(Kind::MalformedWeights, label_ + ": model_weights.ckpt is empty");
        }
        // Every record sits below one folder named after the file that torch.save wrote.
        const auto& first = entries->front().name;
        // For "archive/data.pkl" the prefix is "archive/". If the first name has no '/', find
        // returns npos, npos + 1 wraps to 0, and the prefix is empty, so every entry is kept under
        // its full name.
        const auto prefix = first.substr(0, first.find('/') + 1);
        // std::less<> lets find take a string literal without building a std::string. emplace
        // keeps the first record when a stripped name repeats.
        std::map<std::string, std::span<const std::byte>, std::less<>> records;
        for (const auto& entry : *entries) {
            if (entry.name.starts_with(prefix)) {
                records.emplace(entry.name.substr(prefix.size()),
                                weights->subspan(entry.offset, entry.size));
            }
        }
        // The byteorder record is optional. When it is missing, the weights are read as
        // little-endian.
        if (const auto order = records.find("byteorder"); order != records.end()) {
            const std::string_view text(reinterpret_cast<const char*>(order->second.data()),
                                        order->second.size());
            if (text != "little") {
                return failure(Kind::MalformedWeights, label_ + ": weights are stored big-endian");
            }
        }
        const auto pickle = records.find("data.pkl");
        if (pickle == records.end()) {
            return failure(Kind::MalformedWeights, label_ + ": model_weights.ckpt has no data.pkl");
        }
        auto tensors = unpickleStateDict(pickle->second);
        if (!tensors) {
            // Keeps the unpickler's kind (for example UnsafePickle) and only prefixes the file
            // name.
            auto error = tensors.error();
            error.description = label_ + ": " + error.description;
            return Unexpected{std::move(error)};
        }
        for (const auto& tensor : *tensors) {
            if (auto added = addTensor(tensor, records); !added) {
                return added;
            }
        }
        return {};
    }

    Expected<void, CheckpointError>
    addTensor(const PickledTensor& tensor,
              const std::map<std::string, std::span<const std::byte>, std::less<>>& records) {
        const auto bad = [&](const std::string& why) {
            return failure(Kind::MalformedWeights,
                           label_ + ": tensor \"" + tensor.name + "\" " + why);
        };
        const auto storage = records.find("data/" + tensor.storageKey);
        if (storage == records.end()) {
            return bad("refers to the missing storage \"" + tensor.storageKey + "\"");
        }
        const auto elementBytes = static_cast<std::int64_t>(elementSize(tensor.type));
        // Limits the declared element count to what the storage bytes can hold. With 10 bytes of
        // 4-byte elements, 2 fit, so a declared count of 3 is rejected as too short.
        const auto storageElements = std::min<std::int64_t>(
            tensor.storageElements,
            static_cast<std::int64_t>(storage->second.size()) / elementBytes);
        if (tensor.storageElements > storageElements) {
            return bad("has a storage shorter than declared");
        }
        std::int64_t count = 1;
        std::int64_t lastIndex = tensor.storageOffset;
        bool dense = true;
        std::int64_t denseStride = 1;
        // Walks the dimensions from last to first. count becomes the product of the extents,
        // lastIndex the highest element index reached (offset plus each (extent-1)*stride), and
        // dense stays true while each extent other than 1 has a stride equal to the product of the
        // later extents. Example: shape [2,3], strides [3,1], offset 0 gives count 6, lastIndex 5
        // and dense, so the storage needs at least 6 elements.
        for (std::size_t i = tensor.shape.size(); i-- > 0;) {
            const auto extent = tensor.shape[i];
            const auto stride = tensor.strides[i];
            std::int64_t reach = 0;
            if (extent < 0 || stride < 0 || !multiplyChecked(count, extent, count) ||
                (extent > 0 && (!multiplyChecked(extent - 1, stride, reach) ||
                                __builtin_add_overflow(lastIndex, reach, &lastIndex)))) {
                return bad("has an impossible shape or stride");
            }
            if (extent != 1 && stride != denseStride) {
                dense = false;
            }
            if (!multiplyChecked(denseStride, extent, denseStride)) {
                return bad("has an impossible shape");
            }
        }
        // A tensor with zero elements skips the reach test and reads no bytes, but a negative
        // offset is still rejected.
        if (tensor.storageOffset < 0 || (count > 0 && lastIndex >= storageElements)) {
            return bad("reaches past the end of its storage");
        }
        const auto* base = storage->second.data();
        std::span<const std::byte> bytes;
        if (count == 0) {
            bytes = {};
        } else if (dense) {
            bytes = {base + tensor.storageOffset * elementBytes,
                     static_cast<std::size_t>(count * elementBytes)};
        } else {
            bytes = gather(tensor, base, count, elementBytes);
        }
        TensorRef ref{tensor.name, tensor.type, tensor.shape, bytes};
        // byName_ maps a name to its index in tensors_. Checking for a duplicate before push_back
        // keeps each index pointing at the right entry.
        if (!checkpoint_.byName_.emplace(tensor.name, checkpoint_.tensors_.size()).second) {
            return bad("appears twice");
        }
        checkpoint_.tensors_.push_back(std::move(ref));
        return {};
    }

    // Copies a strided view into a dense buffer (rare: state dictionaries hold dense tensors).
    std::span<const std::byte> gather(const PickledTensor& tensor, const std::byte* base,
                                      std::int64_t count, std::int64_t elementBytes) {
        // index counts like an odometer with the last dimension fastest, so the copy comes out in
        // row-major order. addTensor already proved every source index is at most lastIndex, which
        // is inside the storage.
        const auto total = static_cast<std::size_t>(count * elementBytes);
        auto buffer = std::make_unique<std::byte[]>(total);
        std::vector<std::int64_t> index(tensor.shape.size(), 0);
        for (std::int64_t n = 0; n < count; ++n) {
            std::int64_t source = tensor.storageOffset;
            for (std::size_t d = 0; d < index.size(); ++d) {
                source += index[d] * tensor.strides[d];
            }
            std::memcpy(buffer.get() + n * elementBytes, base + source * elementBytes,
                        static_cast<std::size_t>(elementBytes));
            for (std::size_t d = index.size(); d-- > 0;) {
                if (++index[d] < tensor.shape[d]) {
                    break;
                }
                index[d] = 0;
            }
        }
        std::span<const std::byte> view(buffer.get(), total);
        // The checkpoint owns the buffer through gathered_. Moving the unique_ptr does not move
        // the bytes, so the returned view stays valid.
        checkpoint_.gathered_.push_back(std::move(buffer));
        return view;
    }

    Expected<void, CheckpointError> checkShapes() {
        auto& checkpoint = checkpoint_;
        // Checkpoints name the joint's output layer either joint_net.1 or joint_net.2. The index
        // found here chooses which expected tensor list parakeetTensors returns.
        checkpoint.jointOutputIndex_ = checkpoint.find("joint.joint_net.1.weight") ? 1 : 2;
        for (const auto& wanted :
             parakeetTensors(checkpoint.config_, checkpoint.jointOutputIndex_)) {
            const auto found = checkpoint.find(wanted.name);
            if (!found) {
                return failure(Kind::WrongArchitecture,
                               label_ + ": the weights lack \"" + wanted.name + "\"");
            }
            // Both the element type and every extent must match exactly. The message shows found
            // and expected side by side, such as "float32 [3, 4], expected float32 [3, 5]".
            if (found->type != wanted.type || found->shape != wanted.shape) {
                return failure(Kind::WrongArchitecture, label_ + ": \"" + wanted.name + "\" is " +
                                                            std::string(dataTypeName(found->type)) +
                                                            " " + shapeText(found->shape) +
                                                            ", expected " +
                                                            std::string(dataTypeName(wanted.type)) +
                                                            " " + shapeText(wanted.shape));
            }
        }
        return {};
    }

    NemoCheckpoint& checkpoint_;
    std::string label_;
    std::span<const std::byte> archive_;
    std::vector<TarMember> members_;
    std::string tokenizerMember_;
};

Expected<NemoCheckpoint, CheckpointError> NemoCheckpoint::open(const std::filesystem::path& path,
                                                               Options options) {
    auto file = MappedFile::open(path);
    if (!file) {
        return failure(Kind::Unreadable, file.error());
    }
    NemoCheckpoint checkpoint;
    checkpoint.file_ = std::move(*file);
    // Error texts use only the file name, not the full path.
    NemoCheckpointLoader loader(checkpoint, path.filename().string());
    if (auto loaded = loader.load(options); !loaded) {
        return Unexpected{loaded.error()};
    }
    return checkpoint;
}

// Returns the TensorRef by value, but its byte span still points into the checkpoint's mapping or
// gathered buffers.
std::optional<TensorRef> NemoCheckpoint::find(std::string_view name) const {
    const auto found = byName_.find(name);
    if (found == byName_.end()) {
        return std::nullopt;
    }
    return tensors_[found->second];
}

} // namespace quillo::ml
