#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quillo::ml {

// A bounds-checked little-endian cursor over untrusted bytes. Every read either succeeds or
// returns nothing and leaves the cursor where it was, so a parser can never read past the end.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    bool atEnd() const noexcept { return position_ == bytes_.size(); }

    bool seek(std::size_t position) noexcept {
        if (position > bytes_.size()) {
            return false;
        }
        position_ = position;
        return true;
    }

    std::optional<std::span<const std::byte>> take(std::size_t count) noexcept {
        if (count > remaining()) {
            return std::nullopt;
        }
        auto part = bytes_.subspan(position_, count);
        position_ += count;
        return part;
    }

    std::optional<std::string_view> takeString(std::size_t count) noexcept {
        auto part = take(count);
        if (!part) {
            return std::nullopt;
        }
        return std::string_view(reinterpret_cast<const char*>(part->data()), part->size());
    }

    template <typename T>
    std::optional<T> read() noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        auto part = take(sizeof(T));
        if (!part) {
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, part->data(), sizeof(T)); // all our hosts are little-endian
        return value;
    }

private:
    std::span<const std::byte> bytes_;
    std::size_t position_ = 0;
};

static_assert(std::endian::native == std::endian::little, "Quillo reads little-endian formats");

} // namespace quillo::ml
