#pragma once

#include "speech/ASR/TDT/TdtHypothesis.hpp"
#include "speech/Boosting/BoostingTree.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillo::speech {

// How strongly the personal vocabulary is boosted in on-device recognition.
struct VocabularyBoostingOptions {
    // The weight of the tree's bonus against the joint's label scores (log-probabilities).
    // NeMo ships 0 (off). At 0.5 a phrase's first token gains half a nat and each later token
    // 1.35 nats and more (half of 2 + ln n for the n-th): enough for a phrase under way to win over
    // a somewhat likelier label, not over a clear acoustic decision. The application's strength
    // setting overrides it.
    float alpha = 0.5f;
    // The bonus of a phrase's first token: NeMo's default.
    float contextScore = 1.0f;
    // The scale of the bonus of every later token: NeMo's value for CTC, RNN-T and TDT models.
    float depthScaling = 2.0f;
};

// The boosting a manager decodes with: the terms, their tokens and the tree built from them.
struct VocabularyBoosting {
    std::vector<std::string> terms;                    // as configured, trimmed, empties dropped
    std::vector<std::vector<std::int32_t>> termTokens; // the model's tokens of each term
    BoostingTree tree;
    VocabularyBoostingOptions options;

    VocabularyBoosting(std::vector<std::string> terms,
                       std::vector<std::vector<std::int32_t>> termTokens,
                       VocabularyBoostingOptions options);

    // The terms whose tokens appear in `tokens` in a run where the boosting chose at least one of
    // them over the unbiased best label (`boosted`, one flag per token), in configured order.
    std::vector<std::string> appliedTerms(const std::vector<int>& tokens,
                                          const std::vector<bool>& boosted) const;
};

} // namespace quillo::speech
