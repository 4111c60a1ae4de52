#pragma once

#include "speech/ASR/TDT/TdtHypothesis.hpp"
#include "speech/Boosting/BoostingTree.hpp"

#include <cstdint>
#include <functional>
#include <span>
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
// A term of several words ("New York Times") is one path through the tree, its word boundaries
// pieces inside it, so the bonus grows along the whole phrase.
struct VocabularyBoosting {
    // Another spelling of a term the tree boosts as well: its tokens and the term it stands for.
    struct Form {
        std::size_t term = 0; // index into `terms`
        std::vector<std::int32_t> tokens;
        bool operator==(const Form&) const = default;
    };
    using Encode = std::function<std::vector<std::int32_t>(const std::string&)>;

    std::vector<std::string> terms;                    // as configured, trimmed, empties dropped
    std::vector<std::vector<std::int32_t>> termTokens; // the model's tokens of each term
    std::vector<Form> otherForms; // the terms' sentence-start forms whose tokens differ
    BoostingTree tree;            // every term's tokens, then every other form's
    VocabularyBoostingOptions options;

    VocabularyBoosting(std::vector<std::string> terms,
                       std::vector<std::vector<std::int32_t>> termTokens,
                       VocabularyBoostingOptions options, std::vector<Form> otherForms = {});

    // The sentence-start form of each term ("kubectl" -> "Kubectl") encoded with `encode`, where
    // its tokens differ from the term's own (`termTokens`, one list per term), in term order. A
    // tokenizer that folds case gives none.
    static std::vector<Form>
    sentenceStartForms(std::span<const std::string> terms,
                       std::span<const std::vector<std::int32_t>> termTokens, const Encode& encode);

    // The terms whose tokens (or another form's) appear in `tokens` in a run where the boosting
    // chose at least one of them over the unbiased best label (`boosted`, one flag per token), in
    // configured order.
    std::vector<std::string> appliedTerms(const std::vector<int>& tokens,
                                          const std::vector<bool>& boosted) const;
};

} // namespace quillo::speech
