/*
 * Pieces are kept longest first, so the first piece a linear scan matches is the longest prefix.
 */
#include "speech/ASR/UserDefinedPieces.hpp"

#include <algorithm>

namespace quillo::speech {

UserDefinedPieces::UserDefinedPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    // An empty piece would match every text.
    std::erase_if(pieces_, [](const std::string& piece) { return piece.empty(); });
    // The stable sort keeps pieces of equal length in their given order.
    std::ranges::stable_sort(pieces_, std::ranges::greater{}, &std::string::size);
}

std::size_t UserDefinedPieces::longestPrefix(std::string_view text) const noexcept {
    for (const auto& piece : pieces_) {
        if (text.starts_with(piece)) {
            return piece.size();
        }
    }
    return 0;
}

} // namespace quillo::speech
