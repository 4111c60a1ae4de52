/*
 * Holds the boosted vocabulary and the BoostingTree built from it, and maps decoded tokens back to
 * terms. treeOf feeds the tree every term's tokens together with the extra forms from
 * sentenceStartForms. After decoding, appliedTerms searches the output for each term's token runs,
 * or those of its other forms, where boosting changed at least one token.
 */
#include "speech/Boosting/VocabularyBoosting.hpp"

#include "speech/Boosting/TermForms.hpp"

#include <algorithm>

namespace quillo::speech {

namespace {

BoostingTree treeOf(const std::vector<std::vector<std::int32_t>>& termTokens,
                    const std::vector<VocabularyBoosting::Form>& otherForms,
                    const VocabularyBoostingOptions& options) {
    // The term paths come first and the other forms are appended. Paths with a shared prefix share
    // nodes in the tree.
    std::vector<std::vector<std::int32_t>> paths = termTokens;
    for (const auto& form : otherForms) {
        paths.push_back(form.tokens);
    }
    return BoostingTree::build(paths, options.contextScore, options.depthScaling);
}

// Whether `wanted` occurs in `tokens` at a run where at least one token was boosted.
bool boostedRun(const std::vector<std::int32_t>& wanted, const std::vector<int>& tokens,
                const std::vector<bool>& boosted) {
    if (wanted.empty() || wanted.size() > tokens.size()) {
        return false;
    }
    // Tries every start position, so a match later in the tokens still counts when an earlier one
    // had nothing boosted.
    for (std::size_t start = 0; start + wanted.size() <= tokens.size(); ++start) {
        if (!std::equal(wanted.begin(), wanted.end(),
                        tokens.begin() + static_cast<std::ptrdiff_t>(start))) {
            continue;
        }
        // Positions past the end of `boosted` count as not boosted.
        for (std::size_t i = start; i < start + wanted.size() && i < boosted.size(); ++i) {
            if (boosted[i]) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// termTokens and otherForms are declared before tree, so both are already filled when treeOf reads
// them. options comes after tree, which is why the parameter options_ is passed instead.
VocabularyBoosting::VocabularyBoosting(std::vector<std::string> terms_,
                                       std::vector<std::vector<std::int32_t>> termTokens_,
                                       VocabularyBoostingOptions options_,
                                       std::vector<Form> otherForms_)
    : terms(std::move(terms_)), termTokens(std::move(termTokens_)),
      otherForms(std::move(otherForms_)), tree(treeOf(termTokens, otherForms, options_)),
      options(options_) {}

std::vector<VocabularyBoosting::Form>
VocabularyBoosting::sentenceStartForms(std::span<const std::string> terms,
                                       std::span<const std::vector<std::int32_t>> termTokens,
                                       const Encode& encode) {
    std::vector<Form> forms;
    // Bounded by the shorter list, so a term without tokens is skipped.
    for (std::size_t term = 0; term < terms.size() && term < termTokens.size(); ++term) {
        const std::string capitalised = sentenceStartForm(terms[term]);
        // A term whose start cannot be capitalised has no second form.
        if (capitalised == terms[term]) {
            continue;
        }
        auto tokens = encode(capitalised);
        // A form is kept only if it encodes to something and its tokens differ from the term's
        // own. A tokenizer that folds case gives the same tokens, so it adds nothing.
        if (!tokens.empty() && tokens != termTokens[term]) {
            forms.push_back({term, std::move(tokens)});
        }
    }
    return forms;
}

std::vector<std::string> VocabularyBoosting::appliedTerms(const std::vector<int>& tokens,
                                                          const std::vector<bool>& boosted) const {
    std::vector<std::string> applied;
    for (std::size_t term = 0; term < terms.size() && term < termTokens.size(); ++term) {
        bool found = boostedRun(termTokens[term], tokens, boosted);
        for (const auto& form : otherForms) {
            // Another form counts only for the term at its index. The || skips the search once the
            // term has been found.
            found = found || (form.term == term && boostedRun(form.tokens, tokens, boosted));
        }
        // Each term is listed at most once, in configured order, however many times it matched.
        if (found) {
            applied.push_back(terms[term]);
        }
    }
    return applied;
}

} // namespace quillo::speech
