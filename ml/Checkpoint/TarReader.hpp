#pragma once

#include "base/Expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillo::ml {

// One regular file inside a tar archive: its name with any leading "./" removed, and where its
// bytes sit in the archive.
struct TarMember {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Lists the regular files of an uncompressed tar archive held in memory (ustar, GNU and PAX
// dialects: PAX "path"/"size" records and GNU long names are honoured, everything else that is
// not a regular file is skipped). The error text says what is wrong and where.
Expected<std::vector<TarMember>, std::string> listTarMembers(std::span<const std::byte> archive);

} // namespace quillo::ml
