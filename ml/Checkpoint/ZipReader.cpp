/*
 * Finds the entries of an in-memory zip archive by reading the end-of-directory record, following
 * the zip64 locator and record when its fields hold the all-ones marker, then walking each central
 * directory record. Each central record gives a name, sizes and a local header offset, widened
 * from the zip64 extra field where needed. The local header is then read, because its own name and
 * extra lengths decide where the data begins. Every offset and size is checked against the archive
 * before an entry is returned.
 */
#include "ml/Checkpoint/ZipReader.hpp"

#include "ml/Weights/ByteReader.hpp"

#include <algorithm>
#include <optional>

namespace quillo::ml {

namespace {

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
// The end record is 22 bytes before its comment, and the comment length is a 16-bit field, so the
// record starts at most 22 + 65535 bytes before the archive's end.
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t maxCommentSize = 0xFFFF;

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

// Scans backwards from the last place a whole 22-byte record fits, down to 65535 bytes before it,
// so the signature nearest the end wins; a 100-byte archive is searched from 78 down to 0.
std::optional<std::size_t> findEndRecord(std::span<const std::byte> archive) {
    if (archive.size() < endRecordSize) {
        return std::nullopt;
    }
    const std::size_t last = archive.size() - endRecordSize;
    const std::size_t first = last > maxCommentSize ? last - maxCommentSize : 0;
    // Counts down from last to first inclusive without letting the unsigned index wrap below zero.
    for (std::size_t at = last + 1; at-- > first;) {
        ByteReader reader(archive.subspan(at));
        if (reader.read<std::uint32_t>() == endSignature) {
            return at;
        }
    }
    return std::nullopt;
}

Expected<Directory, std::string> readDirectoryLocation(std::span<const std::byte> archive) {
    const auto endAt = findEndRecord(archive);
    if (!endAt) {
        return Unexpected{std::string("no zip end-of-directory record")};
    }
    // findEndRecord left at least 22 bytes from the record's start, so these unchecked reads stay
    // inside it; the 4 bytes skipped here are the signature.
    ByteReader end(archive.subspan(*endAt + 4));
    end.take(6); // disk numbers, entries on this disk
    Directory directory;
    directory.count = *end.read<std::uint16_t>();
    directory.size = *end.read<std::uint32_t>();
    directory.offset = *end.read<std::uint32_t>();
    const bool needsZip64 =
        directory.count == 0xFFFF || directory.size == 0xFFFFFFFF || directory.offset == 0xFFFFFFFF;
    if (!needsZip64) {
        return directory;
    }
    // The zip64 locator is 20 bytes and sits directly before the end record; after its signature
    // and a 4-byte disk number comes the 64-bit offset of the zip64 end record.
    constexpr std::size_t locatorSize = 20;
    if (*endAt < locatorSize) {
        return Unexpected{std::string("zip64 locator missing")};
    }
    ByteReader locator(archive.subspan(*endAt - locatorSize));
    if (locator.read<std::uint32_t>() != zip64LocatorSignature) {
        return Unexpected{std::string("zip64 locator missing")};
    }
    locator.take(4);
    const auto recordAt = locator.read<std::uint64_t>();
    ByteReader record(archive);
    constexpr std::size_t zip64RecordSize = 56;
    if (!recordAt || !record.seek(*recordAt)) {
        return Unexpected{std::string("zip64 end-of-directory record missing")};
    }
    const auto fixed = record.take(zip64RecordSize);
    if (!fixed) {
        return Unexpected{std::string("zip64 end-of-directory record is cut short")};
    }
    ByteReader fields(*fixed);
    if (fields.read<std::uint32_t>() != zip64EndSignature) {
        return Unexpected{std::string("zip64 end-of-directory record missing")};
    }
    fields.take(8 + 2 + 2 + 4 + 4 + 8); // record size, versions, disk numbers, entries on disk
    const auto count = fields.read<std::uint64_t>();
    const auto size = fields.read<std::uint64_t>();
    const auto offset = fields.read<std::uint64_t>();
    return Directory{*offset, *size, *count};
}

// Sizes and offsets of 0xFFFFFFFF are given in the zip64 extra field instead, in this order.
bool applyZip64Extra(std::span<const std::byte> extra, std::uint64_t& uncompressed,
                     std::uint64_t& compressed, std::uint64_t& localOffset) {
    // Walks the extra field's id/length blocks; only block 1 carries zip64 values, and it holds an
    // 8-byte value only for each field whose 32-bit value was all-ones. Example: if only the
    // offset was 0xFFFFFFFF, the block holds one value, which goes to localOffset.
    ByteReader reader(extra);
    while (reader.remaining() >= 4) {
        const auto id = *reader.read<std::uint16_t>();
        const auto length = *reader.read<std::uint16_t>();
        auto body = reader.take(length);
        if (!body) {
            return false;
        }
        if (id != 0x0001) {
            continue;
        }
        ByteReader fields(*body);
        for (auto* value : {&uncompressed, &compressed, &localOffset}) {
            if (*value == 0xFFFFFFFF) {
                const auto wide = fields.read<std::uint64_t>();
                if (!wide) {
                    return false;
                }
                *value = *wide;
            }
        }
        return true;
    }
    // With no zip64 block the 32-bit values stand; fewer than 4 leftover bytes are ignored.
    return true;
}

} // namespace

Expected<std::vector<ZipEntry>, std::string> listZipEntries(std::span<const std::byte> archive) {
    auto directory = readDirectoryLocation(archive);
    if (!directory) {
        return Unexpected{directory.error()};
    }
    ByteReader central(archive);
    // The offset is tested before it is subtracted, so archive.size() - offset cannot wrap.
    if (directory->offset > archive.size() ||
        directory->size > archive.size() - directory->offset || !central.seek(directory->offset)) {
        return Unexpected{std::string("zip central directory lies outside the file")};
    }
    // Every central record is at least 46 bytes, which bounds the count we believe.
    if (directory->count > directory->size / 46) {
        return Unexpected{std::string("zip central directory is smaller than its entry count")};
    }
    std::vector<ZipEntry> entries;
    // The count is bounded by the directory size, which is bounded by the archive's size, so this
    // reservation stays proportionate to the input.
    entries.reserve(directory->count);
    for (std::uint64_t i = 0; i < directory->count; ++i) {
        const auto bad = [&](const std::string& what) {
            return Unexpected{"zip central directory entry " + std::to_string(i) + " " + what};
        };
        constexpr std::size_t centralRecordSize = 46;
        const auto fixed = central.take(centralRecordSize);
        if (!fixed) {
            return bad("is cut short");
        }
        ByteReader record(*fixed); // reads below cannot fail: the record is whole
        if (record.read<std::uint32_t>() != centralHeaderSignature) {
            return bad("has a wrong signature");
        }
        record.take(6); // versions, flags
        const auto method = record.read<std::uint16_t>();
        record.take(8); // time, date, crc
        const auto compressed32 = record.read<std::uint32_t>();
        const auto uncompressed32 = record.read<std::uint32_t>();
        const auto nameLength = record.read<std::uint16_t>();
        const auto extraLength = record.read<std::uint16_t>();
        const auto commentLength = record.read<std::uint16_t>();
        record.take(8); // disk, attributes
        const auto offset32 = record.read<std::uint32_t>();
        const auto name = central.takeString(*nameLength);
        const auto extra = central.take(*extraLength);
        if (!name || !extra || !central.take(*commentLength)) {
            return bad("is cut short");
        }
        std::uint64_t compressed = *compressed32;
        std::uint64_t uncompressed = *uncompressed32;
        std::uint64_t localOffset = *offset32;
        if (!applyZip64Extra(*extra, uncompressed, compressed, localOffset)) {
            return bad("has a broken zip64 field");
        }
        const std::string entryName(*name);
        // Method 0 means stored; equal sizes are also required so the bytes at the data offset are
        // the entry itself.
        if (*method != 0 || compressed != uncompressed) {
            return Unexpected{"zip entry \"" + entryName +
                              "\" is compressed; expected stored data"};
        }
        constexpr std::size_t localRecordSize = 30;
        // The local header is read because its name and extra lengths can differ from the central
        // record's, and the data begins right after them.
        ByteReader local(archive);
        const auto localFixed =
            local.seek(localOffset) ? local.take(localRecordSize) : std::nullopt;
        if (!localFixed) {
            return Unexpected{"zip entry \"" + entryName + "\" has no local header"};
        }
        ByteReader localRecord(*localFixed);
        if (localRecord.read<std::uint32_t>() != localHeaderSignature) {
            return Unexpected{"zip entry \"" + entryName + "\" has no local header"};
        }
        // Skips version, flags, method, time, date, crc and both sizes, 22 bytes, to reach the two
        // length fields.
        localRecord.take(22);
        const auto localName = localRecord.read<std::uint16_t>();
        const auto localExtra = localRecord.read<std::uint16_t>();
        if (!local.take(*localName) || !local.take(*localExtra)) {
            return Unexpected{"zip entry \"" + entryName + "\" has a cut-short local header"};
        }
        const std::uint64_t dataOffset = local.position();
        // dataOffset is where the reader stopped after successful takes, so the subtraction does
        // not wrap, and the test keeps offset + size inside the archive.
        if (uncompressed > archive.size() - dataOffset) {
            return Unexpected{"zip entry \"" + entryName + "\" runs past the end of the file"};
        }
        entries.push_back({entryName, dataOffset, uncompressed});
    }
    return entries;
}

} // namespace quillo::ml
