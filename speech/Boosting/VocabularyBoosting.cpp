#include "speech/Boosting/VocabularyBoosting.hpp"

#include <algorithm>

namespace quillo::speech {

VocabularyBoosting::VocabularyBoosting(std::vector<std::string> terms_,
                                       std::vector<std::vector<std::int32_t>> termTokens_,
                                       VocabularyBoostingOptions options_)
    : terms(std::move(terms_)), termTokens(std::move(termTokens_)),
      tree(BoostingTree::build(termTokens, options_.contextScore, options_.depthScaling)),
      options(options_) {}

std::vector<std::string> VocabularyBoosting::appliedTerms(const std::vector<int>& tokens,
                                                          const std::vector<bool>& boosted) const {
    std::vector<std::string> applied;
    for (std::size_t term = 0; term < terms.size() && term < termTokens.size(); ++term) {
        const auto& wanted = termTokens[term];
        if (wanted.empty() || wanted.size() > tokens.size()) {
            continue;
        }
        for (std::size_t start = 0; start + wanted.size() <= tokens.size(); ++start) {
            if (!std::equal(wanted.begin(), wanted.end(),
                            tokens.begin() + static_cast<std::ptrdiff_t>(start))) {
                continue;
            }
            bool chosen = false;
            for (std::size_t i = start; i < start + wanted.size() && i < boosted.size(); ++i) {
                chosen = chosen || boosted[i];
            }
            if (chosen) {
                applied.push_back(terms[term]);
                break;
            }
        }
    }
    return applied;
}

} // namespace quillo::speech
