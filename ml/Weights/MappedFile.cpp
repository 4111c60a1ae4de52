/*
 * Maps whole files read-only with mmap and manages the mapping's lifetime and page residency. open
 * maps through fromDescriptor and then closes the descriptor. The advice methods ignore ranges
 * outside the mapping and round to page boundaries: releasePages shrinks inward and populate
 * widens outward. Moves leave the source empty, so exactly one object unmaps.
 */
#include "ml/Weights/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quillo::ml {

namespace {

std::string systemReason(const std::string& label, const char* what) {
    // Reads errno, so call it straight after the failing system call.
    return label + ": " + what + ": " + std::strerror(errno);
}

} // namespace

Expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Unexpected{systemReason(path.string(), "cannot open")};
    }
    // A mapping stays valid after its descriptor is closed, so the descriptor is closed whether
    // mapping succeeded or not.
    auto mapped = fromDescriptor(fd, path.string());
    ::close(fd);
    return mapped;
}

Expected<MappedFile, std::string> MappedFile::fromDescriptor(int fd, const std::string& label) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return Unexpected{systemReason(label, "cannot read file status")};
    }
    if (!S_ISREG(info.st_mode)) {
        return Unexpected{label + ": not a regular file"};
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap rejects a zero length, so an empty file gives an empty mapping whose bytes() is an
    // empty span.
    if (size == 0) {
        return MappedFile{};
    }
    // Private and read-only: pages are never written, so dropped pages can be read again from the
    // file.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        return Unexpected{systemReason(label, "cannot map")};
    }
    return MappedFile{static_cast<const std::byte*>(data), size};
}

void MappedFile::releasePages(std::span<const std::byte> range) const noexcept {
    if (range.empty() || range.data() < data_ || range.data() + range.size() > data_ + size_) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(range.data());
    // Start rounds up and end rounds down, so only pages wholly inside the range are dropped. With
    // 4096-byte pages and a range from 1000 to 9000, first is 4096 and last is 8192: one page
    // goes, and the partial pages shared with neighbouring data stay.
    const auto first = (start + page - 1) / page * page;
    const auto last = (start + range.size()) / page * page;
    if (last > first) {
        // The mapping is read-only and private, so dropping pages never loses data.
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

void MappedFile::prefetch() const noexcept {
    if (data_ != nullptr) {
        ::madvise(const_cast<std::byte*>(data_), size_, MADV_WILLNEED);
    }
}

void MappedFile::populate(std::span<const std::byte> range) const noexcept {
    if (range.empty() || range.data() < data_ || range.data() + range.size() > data_ + size_) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned address, so the start rounds down. The end is left unrounded
    // since the length need not be a page multiple.
    const auto start = reinterpret_cast<std::uintptr_t>(range.data()) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(range.data()) + range.size();
    auto* first = reinterpret_cast<void*>(start);
    // Where populating fails, WILLNEED only starts a readahead instead of mapping the pages now.
    if (::madvise(first, end - start, MADV_POPULATE_READ) != 0) {
        ::madvise(first, end - start, MADV_WILLNEED); // kernels before 5.14
    }
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // The self check keeps a self-move from unmapping the mapping it would then take back.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    release();
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }
}

} // namespace quillo::ml
