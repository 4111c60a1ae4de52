/*
 * Compiles an opened NeMo checkpoint into a model set folder. `compile` first makes a hidden
 * `StagingFolder` beside the target. A `SetWriter` then fills it with one folder per network (a
 * padded weights file, then its header), followed by the vocabulary, pieces and tokenizer files.
 * `moveIntoPlace` then renames everything into the target. Every file goes through `OutputFile`,
 * which refuses to overwrite and syncs before closing, and folders are synced after their entries
 * change. Any failure returns early, and the staging folder's destructor deletes whatever was
 * built.
 */
#include "ml/Compiled/ModelCompiler.hpp"

#include "ml/Checkpoint/ParakeetTensors.hpp"
#include "ml/Compiled/CompiledModelHeader.hpp"
#include "ml/Compiled/ModelSetFiles.hpp"
#include "ml/Compiled/WeightQuantiser.hpp"
#include "ml/Kernels/DnnlSupport.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace quillo::ml {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view vocabularyFileName = ModelSetFiles::vocabulary;
constexpr std::string_view piecesFileName = ModelSetFiles::pieces;
constexpr std::string_view tokenizerFileName = ModelSetFiles::tokenizer;

// Every failure made here is of kind Output; checkpoint failures are made only in `compile`.
Unexpected<ModelCompilerError> outputFailure(const std::string& what) {
    return Unexpected{ModelCompilerError{ModelCompilerError::Kind::Output, what}};
}

// Describes errno as it stands at the moment of the call, so callers use it right after the
// failing system call.
std::string systemReason() {
    return std::strerror(errno);
}

// A file written from scratch and synced to disk before it is closed.
class OutputFile {
public:
    // O_EXCL makes `open` fail if the file already exists. The failure is not reported here: `fd_`
    // stays negative and the first `write` or `finish` reports it.
    explicit OutputFile(const fs::path& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Writes in pieces of at most 64 MiB (64 << 20 bytes) and moves past whatever each call
    // accepted. For example, 150 MiB goes out as 64, 64 and 22 MiB when every call writes in full,
    // and a short write just shortens the next piece.
    Expected<void, ModelCompilerError> write(std::span<const std::byte> bytes) {
        if (fd_ < 0) {
            return outputFailure("cannot create " + path_.string() + ": " + systemReason());
        }
        constexpr std::size_t chunk = 64U << 20U;
        while (!bytes.empty()) {
            const auto written = ::write(fd_, bytes.data(), std::min(bytes.size(), chunk));
            // A write interrupted by a signal before writing anything is retried rather than
            // treated as an error.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A zero-byte write counts as a failure, so the loop cannot spin without progress.
            if (written <= 0) {
                return outputFailure("cannot write " + path_.string() + ": " + systemReason());
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    Expected<void, ModelCompilerError> finish() {
        if (fd_ < 0) {
            return outputFailure("cannot create " + path_.string() + ": " + systemReason());
        }
        // Both fsync and close are attempted even if fsync fails. `fd_` is reset afterwards so the
        // destructor never closes the descriptor a second time.
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!synced || !closed) {
            return outputFailure("cannot finish writing " + path_.string() + ": " + systemReason());
        }
        return {};
    }

private:
    fs::path path_;
    int fd_;
};

// Creates, fills and syncs a file in one call; the `OutputFile` closes the descriptor on any early
// return.
Expected<void, ModelCompilerError> writeWholeFile(const fs::path& path,
                                                  std::span<const std::byte> bytes) {
    OutputFile file(path);
    if (auto written = file.write(bytes); !written) {
        return written;
    }
    return file.finish();
}

// Syncing the folder itself makes the files created or renamed in it durable. Failures are
// ignored, as this only strengthens durability.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The hidden folder the set is built in; removed with everything in it unless handed over.
class StagingFolder {
public:
    // The folder is made in the target's parent so the final rename stays on one filesystem. For a
    // target "/data/models" the pattern is "/data/.models.compiling-XXXXXX", whose six X's
    // `mkdtemp` replaces. An error from `create_directories` is ignored because `mkdtemp` reports
    // it anyway.
    static Expected<StagingFolder, ModelCompilerError> createBeside(const fs::path& target) {
        std::error_code error;
        const auto parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        fs::create_directories(parent, error);
        std::string hidden = ".";
        hidden += target.filename().string();
        hidden += ".compiling-XXXXXX";
        auto pattern = (parent / hidden).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return outputFailure("cannot create a working folder in " + parent.string() + ": " +
                                 systemReason());
        }
        // mkdtemp makes the folder private; the finished set is an ordinary readable folder.
        fs::permissions(pattern,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
        return StagingFolder(pattern);
    }
    // The moved-from object's path is cleared so that exactly one owner removes the folder.
    StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(const StagingFolder&) = delete;
    // Removal errors are ignored: a destructor cannot report them, and the set was either handed
    // over or is already being abandoned.
    ~StagingFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    // Called once the folder has been renamed into place, so the destructor does not delete the
    // finished set.
    void release() { path_.clear(); }

private:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Writes the staging folder's contents. It keeps references to the checkpoint and the progress
// callback, so both must outlive it, as they do within `compile`.
class SetWriter {
public:
    SetWriter(const NemoCheckpoint& checkpoint, const ModelCompiler::Progress& progress,
              Precision precision)
        : checkpoint_(checkpoint), progress_(progress), precision_(precision) {}

    // The byte total spans every network before any is written, so progress runs from 0 to 1
    // across all four folders rather than restarting for each. Each network receives only its own
    // tensors, in the order `parakeetTensors` lists them.
    Expected<void, ModelCompilerError> writeNetworks(const fs::path& folder) {
        const auto wanted = parakeetTensors(checkpoint_.config(), checkpoint_.jointOutputIndex());
        for (const auto& tensor : wanted) {
            totalBytes_ += checkpoint_.find(tensor.name)->bytes.size(); // present: checked at open
        }
        for (const auto kind : allNetworkKinds) {
            std::vector<TensorRef> tensors;
            for (const auto& tensor : wanted) {
                if (tensor.network == kind) {
                    tensors.push_back(*checkpoint_.find(tensor.name));
                }
            }
            if (auto written = writeNetwork(folder / modelFolderName(kind), kind, tensors);
                !written) {
                return written;
            }
        }
        return {};
    }

    // `ordered_json` keeps keys in insertion order, so the file lists "0", "1", "2"… by id. The
    // dump indents by two spaces, keeps non-ASCII text as is, and replaces invalid UTF-8 rather
    // than throwing.
    Expected<void, ModelCompilerError> writeVocabulary(const fs::path& path) const {
        auto vocabulary = nlohmann::ordered_json::object();
        const auto& pieces = checkpoint_.tokenizerPieces();
        for (std::size_t id = 0; id < pieces.size(); ++id) {
            vocabulary[std::to_string(id)] = pieces[id].piece; // the blank (id = size) has none
        }
        const auto text =
            vocabulary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        return writeWholeFile(path, std::as_bytes(std::span(text)));
    }

    // Two parallel arrays indexed by token id, written compactly on one line.
    Expected<void, ModelCompilerError> writePieces(const fs::path& path) const {
        auto types = nlohmann::ordered_json::array();
        auto scores = nlohmann::ordered_json::array();
        for (const auto& piece : checkpoint_.tokenizerPieces()) {
            types.push_back(static_cast<int>(piece.type));
            scores.push_back(piece.score);
        }
        nlohmann::ordered_json document;
        document["piece_types"] = std::move(types);
        document["piece_scores"] = std::move(scores);
        const auto text = document.dump() + "\n";
        return writeWholeFile(path, std::as_bytes(std::span(text)));
    }

    // The checkpoint's tokenizer model bytes are copied unchanged.
    Expected<void, ModelCompilerError> writeTokenizer(const fs::path& path) const {
        return writeWholeFile(path, checkpoint_.tokenizerModel());
    }

private:
    // Weights first, header last: a folder counts as a model once it holds "header.bin".
    Expected<void, ModelCompilerError> writeNetwork(const fs::path& folder, NetworkKind kind,
                                                    const std::vector<TensorRef>& tensors) {
        std::error_code error;
        // This also fails if the folder already exists, which a fresh staging folder rules out.
        if (!fs::create_directory(folder, error)) {
            return outputFailure("cannot create " + folder.string() + ": " + error.message());
        }
        // A new header keeps the current format version.
        CompiledModelHeader header;
        header.kind = kind;
        // The front end computes in fp32 whatever the set's precision; the other networks store
        // their large matrices in it.
        header.precision = kind == NetworkKind::Preprocessor ? Precision::Float32 : precision_;
        header.config = checkpoint_.config();
        OutputFile weights(folder / CompiledModelHeader::weightsFileName);
        // Pads the weights file with zero bytes up to the next multiple of 64, then records the
        // tensor at that offset. For example, with `weightsSize` 100 the misalignment is 36, so 28
        // bytes are written and the tensor gets offset 128. A 300-byte tensor then leaves
        // `weightsSize` at 428.
        auto store = [&](const std::string& name, DataType type,
                         const std::vector<std::int64_t>& shape, std::span<const std::byte> bytes,
                         const PackedLayout* packed =
                             nullptr) -> Expected<void, ModelCompilerError> {
            static constexpr std::array<std::byte, CompiledModelHeader::weightsAlignment> padding{};
            const auto misalignment = header.weightsSize % CompiledModelHeader::weightsAlignment;
            if (misalignment != 0) {
                const auto fill = CompiledModelHeader::weightsAlignment - misalignment;
                if (auto written = weights.write(std::span(padding).first(fill)); !written) {
                    return written;
                }
                header.weightsSize += fill;
            }
            header.tensors.push_back(
                {name, type, packed ? TensorLayout::Packed : TensorLayout::Plain, shape,
                 header.weightsSize, bytes.size(),
                 packed ? std::optional<PackedLayout>(*packed) : std::nullopt});
            header.weightsSize += bytes.size();
            return weights.write(bytes);
        };
        // Names already written as part of a stacked product. When the loop later reaches the key
        // or value projection stored with its query, it skips writing it, but still releases it
        // and counts its bytes.
        std::set<std::string, std::less<>> stored;
        for (const auto& tensor : tensors) {
            if (!stored.contains(tensor.name)) {
                // The encoder layers' matrix-product weights go in the layout this CPU's kernels
                // read, so that loading uses them in place.
                const bool product = kind == NetworkKind::Encoder && packable(tensor);
                const auto parts =
                    product ? productParts(tensor, tensors) : std::vector<TensorRef>{tensor};
                auto written = product ? storeProduct(header.precision, parts, store)
                                       : storeTensor(header.precision, tensor, store);
                if (!written) {
                    return written;
                }
                for (const auto& part : parts) {
                    stored.insert(part.name);
                }
            }
            // Runs for every tensor, whether it was written now or earlier as part of a product.
            checkpoint_.releasePages(tensor);
            writtenBytes_ += tensor.bytes.size();
            // The fraction counts checkpoint bytes, not output bytes, so an int8 set still reaches
            // exactly 1. The zero check avoids dividing by zero for an empty tensor list.
            if (progress_ && totalBytes_ > 0) {
                progress_(static_cast<double>(writtenBytes_) / static_cast<double>(totalBytes_));
            }
        }
        // The weights are synced and closed before the header is written, so a header never
        // describes weights that are not yet on disk.
        if (auto finished = weights.finish(); !finished) {
            return finished;
        }
        const auto encoded = header.encode();
        return writeWholeFile(folder / CompiledModelHeader::fileName, encoded);
    }

    // A tensor as the set's precision stores it: reduced-precision weights in bf16, or in int8
    // with their per-channel scales beside them; everything else as the checkpoint holds it.
    template <typename Store>
    static Expected<void, ModelCompilerError> storeTensor(Precision precision,
                                                          const TensorRef& tensor, Store& store) {
        // Only floating matrices (two or more dimensions) that `storedReduced` accepts are
        // converted. A 1-D bias, an integer tensor, or anything in a Float32 set is copied as is.
        // In int8 the values come first, then a Float32 scales tensor with one entry per scale
        // under `int8ScalesName`.
        const bool floating = tensor.type == DataType::Float32 ||
                              tensor.type == DataType::BFloat16 || tensor.type == DataType::Float16;
        if (precision == Precision::Float32 || !floating || tensor.shape.size() < 2 ||
            !storedReduced(tensor.name)) {
            return store(tensor.name, tensor.type, tensor.shape, tensor.bytes);
        }
        if (precision == Precision::BFloat16) {
            const auto values = toBFloat16(tensor);
            return store(tensor.name, DataType::BFloat16, tensor.shape,
                         std::as_bytes(std::span(values)));
        }
        const auto quantised = quantisePerOutputChannel(tensor);
        if (auto written = store(tensor.name, DataType::Int8, tensor.shape,
                                 std::as_bytes(std::span(quantised.values)));
            !written) {
            return written;
        }
        return store(int8ScalesName(tensor.name), DataType::Float32,
                     {static_cast<std::int64_t>(quantised.scales.size())},
                     std::as_bytes(std::span(quantised.scales)));
    }

    // Mirrors `storeTensor`'s conversion test, plus a positive first dimension, since
    // `storeProduct` divides by it to get the column count.
    static bool packable(const TensorRef& tensor) {
        const bool floating = tensor.type == DataType::Float32 ||
                              tensor.type == DataType::BFloat16 || tensor.type == DataType::Float16;
        return floating && tensor.shape.size() >= 2 && tensor.shape.front() > 0 &&
               storedReduced(tensor.name);
    }

    // The tensors one matrix product multiplies by: the query, key and value projections of a
    // layer together (stacked into one product), any other weight alone.
    static std::vector<TensorRef> productParts(const TensorRef& tensor,
                                               const std::vector<TensorRef>& tensors) {
        // The prefix is the part before the query suffix. For
        // "encoder.layers.0.self_attn.linear_q.weight" it is "encoder.layers.0.", and the key and
        // value are looked up under that prefix. If either is missing or differs in type or shape,
        // the query stands alone; otherwise the parts are ordered query, key, value.
        constexpr std::string_view query = "self_attn.linear_q.weight";
        if (!tensor.name.ends_with(query)) {
            return {tensor};
        }
        const auto prefix = tensor.name.substr(0, tensor.name.size() - query.size());
        std::vector<TensorRef> parts{tensor};
        for (const char* other : {"self_attn.linear_k.weight", "self_attn.linear_v.weight"}) {
            const auto found = std::ranges::find(tensors, prefix + other, &TensorRef::name);
            if (found == tensors.end() || found->type != tensor.type ||
                found->shape != tensor.shape) {
                return {tensor};
            }
            parts.push_back(*found);
        }
        return parts;
    }

    // A product's weights as the set's precision stores them, packed in the layout this CPU's
    // matmul reads (several parts stacked into one tensor); where this CPU cannot compute in
    // that precision or its layout cannot be recorded, each part as storeTensor stores it.
    template <typename Store>
    static Expected<void, ModelCompilerError>
    storeProduct(Precision precision, const std::vector<TensorRef>& parts, Store& store) {
        // Converts every part to the target type and concatenates them row after row, so the rows
        // add up. Three 1024×1024 projections give 3072 rows of 1024 columns. Int8 scales are
        // appended in the same order, one per stacked row.
        const auto& first = parts.front();
        std::int64_t rows = 0;
        std::vector<std::byte> rowMajor;
        std::vector<float> scales;
        DataType type = DataType::Float32;
        for (const auto& part : parts) {
            rows += part.shape.front();
            auto append = [&](const auto& values) {
                const auto bytes = std::as_bytes(std::span(values));
                rowMajor.insert(rowMajor.end(), bytes.begin(), bytes.end());
            };
            if (precision == Precision::Int8) {
                const auto quantised = quantisePerOutputChannel(part);
                append(quantised.values);
                scales.insert(scales.end(), quantised.scales.begin(), quantised.scales.end());
                type = DataType::Int8;
            } else if (precision == Precision::BFloat16) {
                append(toBFloat16(part));
                type = DataType::BFloat16;
            } else {
                // In a Float32 set, fp16 and bf16 sources are widened, so the packed product is
                // always one of three types.
                append(toFloats(part));
            }
        }
        // Taken from the first part alone, which holds because `productParts` only stacks parts of
        // identical shape.
        const auto columns = first.elementCount() / first.shape.front();
        std::optional<DnnlLinear::Packed> packed;
        try {
            // `pack` may either throw a oneDNN error or return nothing; both lead to the same
            // fallback below.
            packed = DnnlLinear::pack(rowMajor, type, columns, rows);
        } catch (const dnnl::error&) {
            packed.reset(); // kept in NeMo's layout, which every CPU reads
        }
        // The fallback converts each part again from the checkpoint and stores it under its own
        // name, unstacked and unpacked.
        if (!packed) {
            for (const auto& part : parts) {
                if (auto written = storeTensor(precision, part, store); !written) {
                    return written;
                }
            }
            return {};
        }
        // A stacked product is stored under the name `stackedProjectionName` derives, and a single
        // weight keeps its own. The shape keeps the first part's trailing dimensions with the
        // summed row count.
        const auto name = parts.size() == 1 ? first.name : stackedProjectionName(first.name);
        auto shape = first.shape;
        shape.front() = rows;
        if (auto written = store(name, type, shape, packed->bytes, &packed->layout); !written) {
            return written;
        }
        // Only int8 products carry scales, one per output row, stored under a name derived from
        // the product's name.
        if (type != DataType::Int8) {
            return {};
        }
        return store(int8ScalesName(name), DataType::Float32, {rows},
                     std::as_bytes(std::span(scales)));
    }

    const NemoCheckpoint& checkpoint_;
    const ModelCompiler::Progress& progress_;
    Precision precision_;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t writtenBytes_ = 0;
};

// When the target does not exist yet, the whole staging folder is renamed onto it in one step and
// then released. The parent is synced so the new entry survives a crash.
Expected<void, ModelCompilerError> moveIntoPlace(StagingFolder& staging, const fs::path& target) {
    std::error_code error;
    if (!fs::exists(target, error)) {
        fs::rename(staging.path(), target, error);
        if (error) {
            return outputFailure("cannot move the compiled model set to " + target.string() + ": " +
                                 error.message());
        }
        staging.release();
        syncFolder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
        return {};
    }
    // A file (rather than a folder) at the target is refused, with nothing touched.
    if (!fs::is_directory(target, error)) {
        return outputFailure(target.string() + " exists and is not a folder");
    }
    // Swap piece by piece inside the existing folder, vocabulary out first and in last.
    const auto vocabulary = target / vocabularyFileName;
    const auto pieces = target / piecesFileName;
    const auto tokenizer = target / tokenizerFileName;
    // An older set's files under the names it was made with go too: the new set replaces them.
    for (const auto& file : {vocabulary, target / ModelSetFiles::legacyVocabulary, pieces,
                             target / ModelSetFiles::legacyPieces, tokenizer,
                             target / ModelSetFiles::legacyTokenizer}) {
        fs::remove(file, error);
        if (error) {
            return outputFailure("cannot replace " + file.string() + ": " + error.message());
        }
    }
    // Old network folders are moved inside the staging folder, so its destructor deletes them
    // along with it. An error creating this folder is ignored here and surfaces at the first
    // rename into it.
    const auto retired = staging.path() / ".retired";
    fs::create_directory(retired, error);
    for (const auto kind : allNetworkKinds) {
        const auto name = fs::path(modelFolderName(kind));
        const auto legacy = fs::path(legacyModelFolderName(kind));
        // For each network, any legacy-named folder and any current one are moved aside before the
        // new one is moved in. An error from `exists` also stops the sequence.
        if (fs::exists(target / legacy, error)) {
            fs::rename(target / legacy, retired / legacy, error);
        }
        if (!error && fs::exists(target / name, error)) {
            fs::rename(target / name, retired / name, error);
        }
        if (!error) {
            fs::rename(staging.path() / name, target / name, error);
        }
        if (error) {
            return outputFailure("cannot move " + name.string() + " into " + target.string() +
                                 ": " + error.message());
        }
    }
    // The new network folders are made durable before the vocabulary returns and the set reads as
    // whole again.
    syncFolder(target);
    // The tokenizer and pieces go in before the vocabulary, the file whose absence marks an
    // incomplete set.
    fs::rename(staging.path() / tokenizerFileName, tokenizer, error);
    if (!error) {
        fs::rename(staging.path() / piecesFileName, pieces, error);
    }
    if (!error) {
        fs::rename(staging.path() / vocabularyFileName, vocabulary, error);
    }
    if (error) {
        return outputFailure("cannot move " + std::string(vocabularyFileName) + ", " +
                             std::string(piecesFileName) + " and " +
                             std::string(tokenizerFileName) + " into " + target.string() + ": " +
                             error.message());
    }
    syncFolder(target);
    return {};
}

} // namespace

// The opened checkpoint lives until the inner `compile` returns. An open failure is reported with
// kind Checkpoint and the checkpoint's own description.
Expected<void, ModelCompilerError> ModelCompiler::compile(const fs::path& checkpointPath,
                                                          const fs::path& outputFolder,
                                                          const Progress& progress,
                                                          std::optional<Precision> precision) {
    auto checkpoint = NemoCheckpoint::open(checkpointPath);
    if (!checkpoint) {
        return Unexpected{ModelCompilerError{ModelCompilerError::Kind::Checkpoint,
                                             checkpoint.error().description}};
    }
    return compile(*checkpoint, outputFolder, progress, precision);
}

Expected<void, ModelCompilerError> ModelCompiler::compile(const NemoCheckpoint& checkpoint,
                                                          const fs::path& outputFolder,
                                                          const Progress& progress,
                                                          std::optional<Precision> precision) {
    std::error_code error;
    // Relative paths are resolved against the working directory and normalised. "models/" becomes
    // ".../models/", whose empty filename is dropped below, so the folder is named "models".
    auto target = fs::absolute(outputFolder, error).lexically_normal();
    if (error || target.empty()) {
        return outputFailure("cannot use the output folder " + outputFolder.string());
    }
    if (!target.has_filename()) {
        target = target.parent_path(); // "models/" names the folder "models"
    }
    auto staging = StagingFolder::createBeside(target);
    if (!staging) {
        return Unexpected{staging.error()};
    }
    // Without an explicit precision, `preferredPrecision()` chooses it.
    SetWriter writer(checkpoint, progress, precision.value_or(preferredPrecision()));
    // Networks come first, then the three shared files. Any failure returns here, and the staging
    // folder and everything in it are removed.
    if (auto written = writer.writeNetworks(staging->path()); !written) {
        return written;
    }
    if (auto written = writer.writeVocabulary(staging->path() / vocabularyFileName); !written) {
        return written;
    }
    if (auto written = writer.writePieces(staging->path() / piecesFileName); !written) {
        return written;
    }
    if (auto written = writer.writeTokenizer(staging->path() / tokenizerFileName); !written) {
        return written;
    }
    // The staging folder's entries are synced before it, or its contents, is renamed into the
    // target.
    syncFolder(staging->path());
    return moveIntoPlace(*staging, target);
}

} // namespace quillo::ml
