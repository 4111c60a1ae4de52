/*
 * Walks an uncompressed tar archive held in memory one 512-byte header at a time, checking each
 * header's checksum and size and recording regular files as a name plus the offset and length of
 * their bytes. PAX 'x' records and GNU 'L' long names are parsed into pending state that names or
 * sizes the next entry and is cleared once that entry is seen. Listing stops at the first all-zero
 * block or at the end of the input. A bad checksum, unreadable size, malformed PAX record or
 * truncated data ends the walk with an error naming the header's byte offset.
 */
#include "ml/Checkpoint/TarReader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quillo::ml {

namespace {

// Headers fill one block each, and each member's data is padded up to a whole number of blocks.
constexpr std::size_t blockSize = 512;

struct Field {
    std::size_t offset;
    std::size_t length;
};
// Byte offsets and widths of the header fields used here, in the ustar layout.
constexpr Field nameField{0, 100};
constexpr Field sizeField{124, 12};
constexpr Field checksumField{148, 8};
constexpr std::size_t typeOffset = 156;
constexpr Field magicField{257, 6};
constexpr Field prefixField{345, 155};

std::string_view text(std::span<const std::byte> block, Field field) {
    // A field that fills its whole width has no NUL, so find returns npos and the full width is
    // kept.
    std::string_view raw(reinterpret_cast<const char*>(block.data()) + field.offset, field.length);
    return raw.substr(0, raw.find('\0'));
}

// Numeric fields are octal text (NUL or space terminated), or base-256 when the top bit of the
// first byte is set (GNU's form for sizes that do not fit eleven octal digits).
std::optional<std::uint64_t> number(std::span<const std::byte> block, Field field) {
    const auto* raw = reinterpret_cast<const unsigned char*>(block.data()) + field.offset;
    std::uint64_t value = 0;
    // In base-256 the bytes after the first are read big-endian; the first byte only carries the
    // flag bits.
    if ((raw[0] & 0x80U) != 0) {
        if ((raw[0] & 0x40U) != 0) {
            return std::nullopt; // negative
        }
        for (std::size_t i = 1; i < field.length; ++i) {
            // Checked before shifting: once value exceeds 56 bits, another 8-bit shift would lose
            // high bits.
            if (value > (UINT64_MAX >> 8)) {
                return std::nullopt;
            }
            value = (value << 8) | raw[i];
        }
        return value;
    }
    std::size_t i = 0;
    // Leading spaces, then octal digits, then only spaces or NULs; e.g. "00000001000 " gives 512.
    while (i < field.length && raw[i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < field.length && raw[i] >= '0' && raw[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 3)) {
            return std::nullopt;
        }
        value = (value << 3) | (raw[i] - '0');
        digits = true;
    }
    for (; i < field.length; ++i) {
        if (raw[i] != ' ' && raw[i] != '\0') {
            return std::nullopt;
        }
    }
    // A field with no digits at all (all blanks or NULs) counts as unreadable rather than zero.
    return digits ? std::optional(value) : std::nullopt;
}

// A single zero block ends the listing; the second zero block of the usual end marker is not
// required.
bool isZeroBlock(std::span<const std::byte> block) {
    return std::all_of(block.begin(), block.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The sum covers all 512 bytes with the checksum field itself counted as eight spaces. It matches
// against either the unsigned byte sum or the sum with each byte read as signed char; the two
// differ only when some byte has its top bit set.
bool checksumMatches(std::span<const std::byte> block) {
    const auto stored = number(block, checksumField);
    if (!stored) {
        return false;
    }
    std::uint64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < blockSize; ++i) {
        const bool inField =
            i >= checksumField.offset && i < checksumField.offset + checksumField.length;
        const auto byte =
            inField ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
        unsignedSum += byte;
        signedSum += static_cast<signed char>(byte);
    }
    return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

struct PaxOverrides {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
};

// PAX extended headers are records "<length> <key>=<value>\n"; we need "path" and "size".
std::optional<PaxOverrides> parsePax(std::string_view records) {
    // Each record's length counts the whole record: digits, space, "key=value" and newline. For
    // "20 path=foo/bar.bin\n" the length is 20, the space is at 2, and the record taken is the 16
    // characters "path=foo/bar.bin".
    PaxOverrides overrides;
    while (!records.empty()) {
        const auto space = records.find(' ');
        // At most 19 digits, so the length cannot overflow 64 bits.
        if (space == std::string_view::npos || space == 0 || space > 19) {
            return std::nullopt;
        }
        std::uint64_t length = 0;
        for (char c : records.substr(0, space)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // The length must reach past the space, stay within the remaining text, and end on a
        // newline.
        if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
            return std::nullopt;
        }
        const auto record = records.substr(space + 1, length - space - 2);
        const auto equals = record.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        const auto key = record.substr(0, equals);
        const auto value = record.substr(equals + 1);
        // Other keys are ignored; if a key repeats, the last value wins.
        if (key == "path") {
            overrides.path = std::string(value);
        } else if (key == "size") {
            std::uint64_t size = 0;
            if (value.empty() || value.size() > 19) {
                return std::nullopt;
            }
            for (char c : value) {
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
                size = size * 10 + static_cast<std::uint64_t>(c - '0');
            }
            overrides.size = size;
        }
        records.remove_prefix(length);
    }
    return overrides;
}

// Repeated prefixes go too: "././a" becomes "a".
std::string normalizedName(std::string name) {
    while (name.starts_with("./")) {
        name.erase(0, 2);
    }
    return name;
}

} // namespace

Expected<std::vector<TarMember>, std::string> listTarMembers(std::span<const std::byte> archive) {
    std::vector<TarMember> members;
    // Name and size overrides from an extended header wait here until the entry they describe.
    std::optional<PaxOverrides> pending;
    std::optional<std::string> longName;
    std::uint64_t position = 0;
    const std::uint64_t total = archive.size();

    while (position < total) {
        // A trailing fragment shorter than a header is an error, not an end marker.
        if (total - position < blockSize) {
            return Unexpected{"tar header at byte " + std::to_string(position) + " is cut short"};
        }
        const auto block = archive.subspan(position, blockSize);
        if (isZeroBlock(block)) {
            break; // end-of-archive marker
        }
        const auto where = " at byte " + std::to_string(position);
        if (!checksumMatches(block)) {
            return Unexpected{"tar header" + where + " has a wrong checksum"};
        }
        auto size = number(block, sizeField);
        if (!size) {
            return Unexpected{"tar header" + where + " has an unreadable size"};
        }
        const char type = static_cast<char>(block[typeOffset]);
        // An extended header's own size field describes its records, so a pending PAX size never
        // replaces it.
        if (pending && pending->size && type != 'x' && type != 'g') {
            size = pending->size;
        }
        const std::uint64_t dataOffset = position + blockSize;
        // Compared against the bytes left so that adding size to the offset cannot overflow;
        // dataOffset is at most total because of the earlier length check.
        if (*size > total - dataOffset) {
            return Unexpected{"tar member" + where + " is truncated (" + std::to_string(*size) +
                              " bytes declared, " + std::to_string(total - dataOffset) + " left)"};
        }
        const auto data = archive.subspan(dataOffset, *size);
        const std::string_view dataText(reinterpret_cast<const char*>(data.data()), data.size());

        switch (type) {
        case 'x': {
            auto overrides = parsePax(dataText);
            if (!overrides) {
                return Unexpected{"tar PAX header" + where + " is malformed"};
            }
            pending = std::move(overrides);
            break;
        }
        case 'L':
            // The GNU long-name data is the name itself, cut at its first NUL.
            longName = std::string(dataText.substr(0, dataText.find('\0')));
            break;
        // Types '0', '\0' and '7' are all listed as regular files.
        case '0':
        case '\0':
        case '7': {
            std::string name;
            // Names are chosen in this order: PAX path, then GNU long name, then the header's own
            // name field.
            if (pending && pending->path) {
                name = *pending->path;
            } else if (longName) {
                name = *longName;
            } else {
                const auto prefix = text(block, prefixField);
                // The prefix field is joined with "/" only in ustar headers whose prefix is not
                // empty.
                const bool ustar = text(block, magicField).starts_with("ustar");
                name = (ustar && !prefix.empty() ? std::string(prefix) + "/" : std::string()) +
                       std::string(text(block, nameField));
            }
            members.push_back({normalizedName(std::move(name)), dataOffset, *size});
            [[fallthrough]];
        }
        default: // directories, links, 'g' global headers, GNU 'K' long link names
            // Any other entry, a directory included, uses up the pending overrides; 'x' never
            // reaches here because its case breaks first.
            if (type != 'L' && type != 'g' && type != 'K') {
                pending.reset();
                longName.reset();
            }
            break;
        }
        // Rounds up to whole blocks: size 700 gives 1024, and size 0 gives 0.
        const std::uint64_t padded = (*size + blockSize - 1) / blockSize * blockSize;
        // The last member's padding must be present too.
        if (padded > total - dataOffset) {
            return Unexpected{"tar member" + where + " is cut short"};
        }
        position = dataOffset + padded;
    }
    return members;
}

} // namespace quillo::ml
