#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillo::speech {

// The phrase-boosting graph: a trie of the phrases' token sequences with a fail arc on every node
// (Aho-Corasick), weighted so that decoding a phrase's tokens in order earns a growing bonus.
//
// The weights are NeMo's boosting tree's: the first token of a phrase earns `contextScore`, the
// token at depth i (0-based, i > 0) earns contextScore * depthScaling + ln(i + 1). Leaving a
// half-matched phrase along a fail arc takes back what it earned so far (a node's back-off weight
// is the fail node's accumulated score minus its own); a node that completes a phrase keeps its
// bonus. A token no state on the fail chain continues scores 0 at the root.
//
// States are node indices; the root is state 0. Immutable once built, so one tree can serve any
// number of decodes at once.
class BoostingTree {
public:
    static constexpr std::int32_t rootState = 0;

    BoostingTree() = default; // only the root: every score 0
    // Empty sequences are skipped; token ids must be >= 0.
    static BoostingTree build(std::span<const std::vector<std::int32_t>> phrases,
                              float contextScore, float depthScaling);

    std::size_t stateCount() const noexcept { return nodes_.size(); }
    bool empty() const noexcept { return nodes_.size() <= 1; }
    // The highest token id of any phrase, or -1 for none.
    std::int32_t maxToken() const noexcept { return maxToken_; }

    // The bonus of every label 0 .. scores.size()-1 from `state`, as NeMo's graph gives it.
    void scores(std::int32_t state, std::span<float> scores) const;
    // The state after emitting `label` in `state`.
    std::int32_t next(std::int32_t state, std::int32_t label) const;

private:
    struct Arc {
        std::int32_t label = 0;
        std::int32_t target = 0;
    };
    struct Node {
        std::vector<Arc> arcs; // sorted by label
        std::int32_t fail = rootState;
        std::int32_t depth = 0;
        float arcWeight = 0.0f;     // the bonus for entering this node
        float backoffWeight = 0.0f; // added when leaving it along its fail arc
        // While building: the accumulated bonus from the root and whether a phrase ends here.
        double tokenScore = 0.0;
        double nodeScore = 0.0;
        bool isEnd = false;
    };

    const Arc* findArc(std::int32_t state, std::int32_t label) const;
    std::int32_t addPhrase(std::span<const std::int32_t> tokens, double contextScore,
                           double depthScaling);
    void linkFailArcs();
    void scoreAlongFailChain(std::int32_t state, float backoff, std::span<float> scores) const;

    std::vector<Node> nodes_{Node{}};
    std::int32_t maxToken_ = -1;
};

} // namespace quillo::speech
