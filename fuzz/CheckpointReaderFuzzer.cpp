// Feeds arbitrary bytes to every reader of a NeMo checkpoint: as a whole ".nemo" file (tar or
// gzip), and to each inner reader directly (tar listing, zip listing, pickle, YAML
// configuration, SentencePiece model), so each gets inputs shaped like its own format.

#include "ml/Checkpoint/NemoCheckpoint.hpp"
#include "ml/Checkpoint/NemoConfigReader.hpp"
#include "ml/Checkpoint/SentencePieceModel.hpp"
#include "ml/Checkpoint/TarReader.hpp"
#include "ml/Checkpoint/WeightUnpickler.hpp"
#include "ml/Checkpoint/ZipReader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

volatile std::uint8_t checksumSink; // keeps the byte-touching loop below from being optimised out

// The whole-file reader opens a path, so the input goes into an in-memory file first.
void readAsCheckpointFile(std::span<const std::byte> bytes) {
    const int fd = ::memfd_create("quillo-fuzz.nemo", MFD_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    quillo::ml::NemoCheckpoint::Options options;
    options.maxExpandedBytes = 64U << 20U; // a tiny gzip input must not expand to gigabytes
    auto checkpoint =
        quillo::ml::NemoCheckpoint::open("/proc/self/fd/" + std::to_string(fd), options);
    if (checkpoint) {
        // Touch every tensor's bytes: a view past the mapping would fault here.
        std::uint8_t sum = 0;
        for (const auto& tensor : checkpoint->tensors()) {
            for (auto byte : tensor.bytes) {
                sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(byte));
            }
        }
        checksumSink = sum;
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    readAsCheckpointFile(bytes);
    (void)quillo::ml::listTarMembers(bytes);
    (void)quillo::ml::listZipEntries(bytes);
    (void)quillo::ml::unpickleStateDict(bytes);
    (void)quillo::ml::readSentencePieces(bytes);
    (void)quillo::ml::readNemoModelConfig(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
