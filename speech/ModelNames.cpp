/*
 * Lists the four compiled model folders a Parakeet repository must hold to count as downloaded;
 * every other repository needs none.
 */
#include "speech/ModelNames.hpp"

namespace quillo::speech::ModelNames {

std::set<std::string> ASR::requiredModels() {
    return {preprocessorFile, encoderFile, decoderFile, jointFile};
}

std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>&) {
    switch (repo) {
    case Repo::parakeet:
    case Repo::parakeetV2:
        return ASR::requiredModels();
    default:
        return {};
    }
}

} // namespace quillo::speech::ModelNames
