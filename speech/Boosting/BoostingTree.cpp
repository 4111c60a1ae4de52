#include "speech/Boosting/BoostingTree.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace quillo::speech {

BoostingTree BoostingTree::build(std::span<const std::vector<std::int32_t>> phrases,
                                 float contextScore, float depthScaling) {
    BoostingTree tree;
    for (const auto& phrase : phrases) {
        if (!phrase.empty()) {
            tree.addPhrase(phrase, contextScore, depthScaling);
        }
    }
    tree.linkFailArcs();
    return tree;
}

const BoostingTree::Arc* BoostingTree::findArc(std::int32_t state, std::int32_t label) const {
    const auto& arcs = nodes_[static_cast<std::size_t>(state)].arcs;
    const auto found = std::ranges::lower_bound(arcs, label, {}, &Arc::label);
    return found != arcs.end() && found->label == label ? &*found : nullptr;
}

std::int32_t BoostingTree::addPhrase(std::span<const std::int32_t> tokens, double contextScore,
                                     double depthScaling) {
    std::int32_t node = rootState;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::int32_t token = tokens[i];
        maxToken_ = std::max(maxToken_, token);
        const bool last = i + 1 == tokens.size();
        const double parentScore = nodes_[static_cast<std::size_t>(node)].nodeScore;
        if (const Arc* arc = findArc(node, token); arc != nullptr) {
            // A shared node keeps the larger bonus, and ends a phrase if any phrase ends here.
            auto& child = nodes_[static_cast<std::size_t>(arc->target)];
            child.tokenScore = std::max(contextScore, child.tokenScore);
            child.nodeScore = parentScore + child.tokenScore;
            child.isEnd = child.isEnd || last;
            node = arc->target;
            continue;
        }
        Node child;
        // Tokens after a phrase's first earn more, so a phrase under way is not given up lightly.
        child.tokenScore = i == 0
                               ? contextScore
                               : contextScore * depthScaling + std::log(static_cast<double>(i + 1));
        child.nodeScore = parentScore + child.tokenScore;
        child.isEnd = last;
        child.depth = static_cast<std::int32_t>(i) + 1;
        const auto target = static_cast<std::int32_t>(nodes_.size());
        auto& arcs = nodes_[static_cast<std::size_t>(node)].arcs;
        arcs.insert(std::ranges::lower_bound(arcs, token, {}, &Arc::label), Arc{token, target});
        nodes_.push_back(child);
        node = target;
    }
    return node;
}

void BoostingTree::linkFailArcs() {
    std::deque<std::int32_t> queue;
    for (const auto& arc : nodes_[rootState].arcs) {
        nodes_[static_cast<std::size_t>(arc.target)].fail = rootState;
        queue.push_back(arc.target);
    }
    while (!queue.empty()) {
        const std::int32_t node = queue.front();
        queue.pop_front();
        for (const auto& arc : nodes_[static_cast<std::size_t>(node)].arcs) {
            // The longest proper suffix of this node's tokens that is also a path from the root.
            std::int32_t fail = nodes_[static_cast<std::size_t>(node)].fail;
            const Arc* continued = findArc(fail, arc.label);
            while (continued == nullptr && fail != rootState) {
                fail = nodes_[static_cast<std::size_t>(fail)].fail;
                continued = findArc(fail, arc.label);
            }
            nodes_[static_cast<std::size_t>(arc.target)].fail =
                continued != nullptr ? continued->target : rootState;
            queue.push_back(arc.target);
        }
    }
    // The decoding weights, in float as the decoder adds them.
    for (auto& node : nodes_) {
        node.arcWeight = static_cast<float>(node.tokenScore);
        const double failScore = nodes_[static_cast<std::size_t>(node.fail)].nodeScore;
        node.backoffWeight = node.isEnd ? 0.0f : static_cast<float>(failScore - node.nodeScore);
    }
    nodes_[rootState].backoffWeight = 0.0f;
}

void BoostingTree::scores(std::int32_t state, std::span<float> scores) const {
    scoreAlongFailChain(state, 0.0f, scores);
}

void BoostingTree::scoreAlongFailChain(std::int32_t state, float backoff,
                                       std::span<float> scores) const {
    // A label takes its score from the first state on the fail chain that continues with it,
    // plus what leaving the states before that one cost; the root continues with every label.
    const auto& node = nodes_[static_cast<std::size_t>(state)];
    if (state == rootState) {
        std::ranges::fill(scores, backoff + 0.0f);
    } else {
        scoreAlongFailChain(node.fail, backoff + node.backoffWeight, scores);
    }
    // Nearer states win: they write after the states further down the chain.
    for (const auto& arc : node.arcs) {
        if (static_cast<std::size_t>(arc.label) < scores.size()) {
            scores[static_cast<std::size_t>(arc.label)] =
                backoff + nodes_[static_cast<std::size_t>(arc.target)].arcWeight;
        }
    }
}

std::int32_t BoostingTree::next(std::int32_t state, std::int32_t label) const {
    std::int32_t current = state;
    while (true) {
        if (const Arc* arc = findArc(current, label); arc != nullptr) {
            return arc->target;
        }
        if (current == rootState) {
            return rootState;
        }
        current = nodes_[static_cast<std::size_t>(current)].fail;
    }
}

} // namespace quillo::speech
