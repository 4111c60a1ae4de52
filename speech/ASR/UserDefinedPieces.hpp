#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo::speech {

// Longest-prefix matching against a tokenizer's user-defined pieces ("Quillo", "C++"), which
// pass through normalisation untouched and are never split or merged.
class UserDefinedPieces {
public:
    UserDefinedPieces() = default;
    explicit UserDefinedPieces(std::vector<std::string> pieces);

    // The byte length of the longest user-defined piece `text` starts with, or 0.
    std::size_t longestPrefix(std::string_view text) const noexcept;

private:
    std::vector<std::string> pieces_; // longest first
};

} // namespace quillo::speech
