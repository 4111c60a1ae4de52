#pragma once

#include "base/Expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

// One stored (uncompressed) entry of a zip archive and where its data lies in the archive.
struct ZipEntry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Lists the entries of a zip archive held in memory, as PyTorch writes them: stored entries,
// zip64 records where sizes or offsets need them. A compressed entry, a damaged directory or an
// entry that runs past the end is an error naming what is wrong.
Expected<std::vector<ZipEntry>, std::string> listZipEntries(std::span<const std::byte> archive);

} // namespace quillo::ml
