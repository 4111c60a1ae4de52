#pragma once

#include "base/Expected.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace quillo::ml {

// A read-only memory mapping of a whole file. Weights are read through it in place, so a
// multi-gigabyte checkpoint or weights file never gets copied into the heap. Move-only.
class MappedFile {
public:
    // Maps the file at `path`; the error names the path and the system's reason.
    static Expected<MappedFile, std::string> open(const std::filesystem::path& path);
    // Maps the file behind an open descriptor (which stays the caller's to close).
    static Expected<MappedFile, std::string> fromDescriptor(int fd, const std::string& label);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

    // Lets the kernel drop the whole pages of `range` (a part of this mapping) from this
    // process's memory once they have been read through; they are read from the file again if
    // touched. Keeps a pass over a multi-gigabyte file from holding all of it resident.
    void releasePages(std::span<const std::byte> range) const noexcept;
    std::size_t size() const noexcept { return size_; }
    // Starts reading the whole file into the page cache in the background (readahead), so that
    // the first pass over the mapping does not wait for the disk page by page.
    void prefetch() const noexcept;
    // Reads `range` (a part of this mapping) in and maps its pages now, so that the first pass
    // over it takes no page faults (a readahead where the kernel cannot do that).
    void populate(std::span<const std::byte> range) const noexcept;

private:
    MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
    void release() noexcept;

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace quillo::ml
