/*
 * Encodes text into SentencePiece token ids from a parsed model. make checks the algorithm,
 * indexes every piece by its text and builds the normalizer. encode normalizes the text, splits it
 * into pieces by BPE merging or a unigram Viterbi search, and maps the pieces to ids. A piece's id
 * is its index in the model. Normal, user-defined and unused pieces are matched against text,
 * while the other types are found only by exact name. Unknown text becomes byte-piece ids when the
 * model falls back to bytes, and the unknown id otherwise.
 */
#include "speech/ASR/SentencePieceEncoder.hpp"

#include "speech/ASR/Utf8Char.hpp"

#include <queue>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

namespace quillo::speech {

namespace {

using Type = ml::SentencePiece::Type;
using Algorithm = ml::SentencePieceModel::Algorithm;

// A unigram path through an unknown character costs this much more than the rarest piece.
constexpr float unknownPenalty = 10.0f;

// Builds the name of a byte-fallback piece, with two uppercase hex digits: byte 10 gives "<0x0A>".
std::string bytePiece(unsigned char byte) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    return name;
}

} // namespace

Expected<SentencePieceEncoder, std::string>
SentencePieceEncoder::fromModelProto(std::span<const std::byte> modelProto) {
    auto model = ml::readSentencePieceModel(modelProto);
    if (!model) {
        return Unexpected{model.error()};
    }
    return make(std::move(*model));
}

Expected<SentencePieceEncoder, std::string>
SentencePieceEncoder::fromFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return Unexpected{"cannot open the tokenizer " + path.string()};
    }
    // The whole file is read into memory before parsing, and only a bad stream counts as a read
    // failure.
    const std::string bytes{std::istreambuf_iterator<char>(stream), {}};
    if (stream.bad()) {
        return Unexpected{"cannot read the tokenizer " + path.string()};
    }
    auto encoder = fromModelProto(std::as_bytes(std::span(bytes)));
    if (!encoder) {
        // The path is prefixed to any parse error, so the message names the file.
        return Unexpected{path.string() + ": " + encoder.error()};
    }
    return encoder;
}

Expected<SentencePieceEncoder, std::string>
SentencePieceEncoder::make(ml::SentencePieceModel model) {
    // Word and character models are refused because encode has segmenters for these two algorithms
    // only.
    if (model.algorithm != Algorithm::Bpe && model.algorithm != Algorithm::Unigram) {
        return Unexpected{std::string("tokenizer model: only BPE and unigram tokenizers can "
                                      "encode text, not word or character ones")};
    }
    SentencePieceEncoder encoder;
    encoder.algorithm_ = model.algorithm;
    encoder.byteFallback_ = model.byteFallback;
    if (auto indexed = encoder.indexPieces(model.pieces); !indexed) {
        return Unexpected{"tokenizer model: " + indexed.error()};
    }
    // The user-defined pieces are collected in model order. A copy feeds the encoder's own prefix
    // matcher, which freezes them in BPE, and the moved original goes to the normalizer.
    std::vector<std::string> userDefined;
    for (const auto& piece : model.pieces) {
        if (piece.type == Type::UserDefined) {
            userDefined.push_back(piece.piece);
        }
    }
    encoder.userDefined_ = UserDefinedPieces(userDefined);
    auto normalizer = SentencePieceNormalizer::make(model.normalizer, model.treatWhitespaceAsSuffix,
                                                    UserDefinedPieces(std::move(userDefined)));
    if (!normalizer) {
        return Unexpected{"tokenizer model: " + normalizer.error()};
    }
    encoder.normalizer_ = std::move(*normalizer);
    return encoder;
}

Expected<void, std::string>
SentencePieceEncoder::indexPieces(const std::vector<ml::SentencePiece>& pieces) {
    float minScore = FLT_MAX;
    float maxScore = FLT_MIN;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& piece = pieces[i];
        const auto id = static_cast<int>(i);
        if (piece.piece.empty()) {
            return Unexpected{"piece " + std::to_string(i) + " is empty"};
        }
        // Normal, user-defined and unused pieces go into pieces_, the map that text is matched
        // against. All other types go into reserved_. A repeated name within either map is
        // refused.
        const bool matched = piece.type == Type::Normal || piece.type == Type::UserDefined ||
                             piece.type == Type::Unused;
        if (!(matched ? pieces_ : reserved_).emplace(piece.piece, id).second) {
            return Unexpected{"the piece \"" + piece.piece + "\" is there twice"};
        }
        // Exactly one unknown piece is required, and its id is what idOf returns for any unmatched
        // text.
        if (piece.type == Type::Unknown) {
            if (unknownId_ >= 0) {
                return Unexpected{std::string("there is more than one unknown piece")};
            }
            unknownId_ = id;
        }
        // Only normal pieces set the score range. The unigram path takes its unknown score and its
        // user-defined bonus from this range.
        if (piece.type == Type::Normal) {
            minScore = std::min(minScore, piece.score);
            maxScore = std::max(maxScore, piece.score);
        }
        if (matched) {
            // The longest matchable piece, in bytes, bounds the unigram lookahead.
            longestPiece_ = std::max(longestPiece_, piece.piece.size());
        }
        types_.push_back(piece.type);
        scores_.push_back(piece.score);
    }
    if (unknownId_ < 0) {
        return Unexpected{std::string("there is no unknown piece")};
    }
    // As SentencePiece keeps them: no normal piece, or none scoring above zero, gives zero.
    minScore_ = minScore == FLT_MAX ? 0.0f : minScore;
    maxScore_ = maxScore == FLT_MIN ? 0.0f : maxScore;
    // Every byte gets the id of its byte piece, or the unknown id when the model lacks that piece.
    // This lets idsOf index the table for any byte.
    for (int byte = 0; byte < 256; ++byte) {
        byteIds_[static_cast<std::size_t>(byte)] =
            idOf(bytePiece(static_cast<unsigned char>(byte)));
    }
    return {};
}

int SentencePieceEncoder::idOf(std::string_view piece) const {
    // Reserved names are checked first, and any name found in neither map resolves to the unknown
    // id.
    if (const auto found = reserved_.find(piece); found != reserved_.end()) {
        return found->second;
    }
    if (const auto found = pieces_.find(piece); found != pieces_.end()) {
        return found->second;
    }
    return unknownId_;
}

bool SentencePieceEncoder::isType(int id, Type type) const noexcept {
    // Negative and out-of-range ids have no type, so checks on them are false.
    return id >= 0 && static_cast<std::size_t>(id) < types_.size() &&
           types_[static_cast<std::size_t>(id)] == type;
}

std::vector<int> SentencePieceEncoder::encode(std::string_view utf8Text) const {
    const auto normalized = normalizer_.normalize(utf8Text);
    // Text that normalizes to nothing gives no ids. This also ensures the segmenters always get at
    // least one character.
    if (normalized.empty()) {
        return {};
    }
    const auto segments =
        algorithm_ == Algorithm::Bpe ? segmentBpe(normalized) : segmentUnigram(normalized);
    return idsOf(segments);
}

// Starts from characters (user-defined pieces whole and frozen) and keeps merging the adjacent
// pair whose union is the best-scoring piece, the leftmost pair on a tie.
std::vector<SentencePieceEncoder::Segment>
SentencePieceEncoder::segmentBpe(std::string_view normalized) const {
    // Symbols form a doubly linked list inside the vector. A symbol merged away as a right side
    // keeps its slot with an empty piece.
    struct Symbol {
        int prev = -1;
        int next = -1;
        bool frozen = false;
        std::string_view piece;
    };
    struct Pair {
        int left = 0;
        int right = 0;
        float score = 0.0f;
        std::size_t size = 0;
    };
    // A lower score counts as worse, and so does an equal score further right, so the queue's top
    // is the best, leftmost pair.
    auto worse = [](const Pair& a, const Pair& b) {
        return a.score < b.score || (a.score == b.score && a.left > b.left);
    };
    std::priority_queue<Pair, std::vector<Pair>, decltype(worse)> agenda(worse);
    std::vector<Symbol> symbols;
    // Unused pieces may be formed on the way but never emitted: they are split back.
    std::map<std::string_view, std::pair<std::string_view, std::string_view>> splits;

    for (std::string_view rest = normalized; !rest.empty();) {
        Symbol symbol;
        // A user-defined prefix takes the place of a single character and becomes a frozen symbol
        // that never merges.
        auto length = userDefined_.longestPrefix(rest);
        symbol.frozen = length > 0;
        if (length == 0) {
            length = leadByteLength(rest);
        }
        symbol.piece = rest.substr(0, length);
        rest.remove_prefix(length);
        symbol.prev = static_cast<int>(symbols.size()) - 1;
        // Symbol i links to i - 1 and i + 1; the first has prev -1 and the last has next -1.
        symbol.next = rest.empty() ? -1 : static_cast<int>(symbols.size()) + 1;
        symbols.push_back(symbol);
    }
    auto consider = [&](int left, int right) {
        if (left < 0 || right < 0) {
            return;
        }
        const auto& l = symbols[static_cast<std::size_t>(left)];
        const auto& r = symbols[static_cast<std::size_t>(right)];
        if (l.frozen || r.frozen) {
            return;
        }
        // Adjacent symbols lie back to back in normalized, so this view spans both pieces without
        // a copy.
        const std::string_view joined(l.piece.data(), l.piece.size() + r.piece.size());
        const auto found = pieces_.find(joined);
        if (found == pieces_.end()) {
            return;
        }
        // The joined size is stored so a pair made stale by a later merge can be recognized when
        // popped.
        agenda.push({left, right, scores_[static_cast<std::size_t>(found->second)], joined.size()});
        if (isType(found->second, Type::Unused)) {
            splits[joined] = {l.piece, r.piece};
        }
    };
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        consider(static_cast<int>(i) - 1, static_cast<int>(i));
    }
    // Example: with "ab" scoring -1, "bc" scoring -2 and "abc" scoring -0.5, ab merges first and
    // queues "abc". The popped bc pair is then stale because symbol 1 is empty, and abc merges
    // last.
    while (!agenda.empty()) {
        const auto top = agenda.top();
        agenda.pop();
        auto& left = symbols[static_cast<std::size_t>(top.left)];
        auto& right = symbols[static_cast<std::size_t>(top.right)];
        // Stale: one side has merged into something else since.
        if (left.piece.empty() || right.piece.empty() ||
            left.piece.size() + right.piece.size() != top.size) {
            continue;
        }
        left.piece = std::string_view(left.piece.data(), top.size);
        left.next = right.next;
        if (right.next >= 0) {
            symbols[static_cast<std::size_t>(right.next)].prev = top.left;
        }
        right.piece = {};
        // Only the two new neighbouring pairs need scoring; every other queued pair is unaffected
        // by this merge.
        consider(left.prev, top.left);
        consider(top.left, left.next);
    }

    std::vector<Segment> segments;
    // The lambda recurses by taking itself as an argument. An unused piece with recorded halves is
    // replaced by its halves, each of which may be split again.
    auto emit = [&](auto& self, std::string_view piece) -> void {
        const int id = idOf(piece);
        const auto split = splits.find(piece);
        if (!isType(id, Type::Unused) || split == splits.end()) {
            segments.push_back({piece, id});
            return;
        }
        self(self, split->second.first);
        self(self, split->second.second);
    };
    // Symbol 0 always heads the list because merges keep the left symbol.
    for (int i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
        emit(emit, symbols[static_cast<std::size_t>(i)].piece);
    }
    return segments;
}

// The segmentation with the highest total piece score (Viterbi over every piece starting at
// every character), user-defined pieces always winning, an unknown character costing more than
// any piece.
std::vector<SentencePieceEncoder::Segment>
SentencePieceEncoder::segmentUnigram(std::string_view normalized) const {
    struct Best {
        int id = -1;
        float score = 0.0f;
        std::size_t start = 0;
        bool reached = false;
    };
    const auto size = normalized.size();
    // Example: with minScore_ at -12, an unknown character scores -22, below every normal piece.
    const float unknownScore = minScore_ - unknownPenalty;
    // There is one entry per byte offset. Entry 0 stays unreached with score 0 and serves as the
    // start of every path.
    std::vector<Best> bestEndingAt(size + 1);
    // Scores are compared at the precision they were summed in and kept as float.
    auto offer = [&](std::size_t end, std::size_t start, int id, double score) {
        auto& best = bestEndingAt[end];
        // The first offer for an end always wins, and later ones win only with a strictly higher
        // score, so on a tie the first offer stays.
        if (!best.reached || score > static_cast<double>(best.score)) {
            best = {id, static_cast<float>(score), start, true};
        }
    };
    // start steps one UTF-8 character at a time. Each such offset was reached by an earlier piece
    // or unknown offer, so scoreSoFar is a real path score.
    for (std::size_t start = 0; start < size;) {
        const float scoreSoFar = bestEndingAt[start].score;
        const auto charLength = leadByteLength(normalized.substr(start));
        bool coversCharacter = false;
        const auto longest = std::min(longestPiece_, size - start);
        // Piece lengths are tried in bytes, up to the longest piece or the rest of the text.
        for (std::size_t length = 1; length <= longest; ++length) {
            const auto found = pieces_.find(normalized.substr(start, length));
            // Unused pieces never appear in a unigram segmentation.
            if (found == pieces_.end() || isType(found->second, Type::Unused)) {
                continue;
            }
            const auto id = found->second;
            if (isType(id, Type::UserDefined)) {
                // A bonus that always beats splitting the piece, summed in double.
                const double bonus =
                    static_cast<double>(static_cast<float>(length) * maxScore_) - 0.1;
                offer(start + length, start, id, bonus + static_cast<double>(scoreSoFar));
            } else {
                offer(start + length, start, id,
                      scores_[static_cast<std::size_t>(id)] + scoreSoFar);
            }
            coversCharacter = coversCharacter || length == charLength;
        }
        // When no piece is exactly the current character, an unknown segment for that character
        // keeps the next offset reachable.
        if (!coversCharacter) {
            offer(start + charLength, start, unknownId_, unknownScore + scoreSoFar);
        }
        start += charLength;
    }
    std::vector<Segment> segments;
    // Backtracking follows each best entry's start to the offset before it, so segments come out
    // last first and are reversed afterwards.
    for (std::size_t end = size; end > 0;) {
        const auto& best = bestEndingAt[end];
        segments.push_back({normalized.substr(best.start, end - best.start), best.id});
        end = best.start;
    }
    std::ranges::reverse(segments);
    return segments;
}

// Segments to ids: an unknown segment becomes its bytes' pieces when the tokenizer falls back
// to bytes, else one unknown id per run of unknown segments.
std::vector<int> SentencePieceEncoder::idsOf(std::span<const Segment> segments) const {
    std::vector<int> ids;
    bool previousUnknown = false;
    for (const auto& segment : segments) {
        const bool unknown = isType(segment.id, Type::Unknown);
        // Control ids pass through unchanged and end any run of unknowns.
        if (isType(segment.id, Type::Control)) {
            ids.push_back(segment.id);
        } else if (unknown && byteFallback_) {
            // Each byte of the segment's text maps to its byte id, so a three-byte character gives
            // three ids.
            for (const char byte : segment.piece) {
                ids.push_back(byteIds_[static_cast<unsigned char>(byte)]);
            }
        } else if (!(unknown && previousUnknown)) {
            ids.push_back(segment.id);
        }
        previousUnknown = unknown;
    }
    return ids;
}

} // namespace quillo::speech
