/*
 * Maps each Repo value to its hub repository name and derives from it the hub address path, the
 * optional sub-folder and both local folder names.
 */
#include "speech/Hub/Repo.hpp"

#include <string_view>

namespace quillo::speech {

std::string repoName(Repo repo) {
    // Every enumerator returns; the trailing empty string is reached only for a value outside the
    // enum.
    switch (repo) {
    case Repo::vad:
        return "silero-vad-coreml";
    case Repo::parakeet:
        return "parakeet-tdt-0.6b-v3-coreml";
    case Repo::parakeetV2:
        return "parakeet-tdt-0.6b-v2-coreml";
    case Repo::parakeetCtc110m:
        return "parakeet-ctc-110m-coreml";
    case Repo::parakeetCtc06b:
        return "parakeet-ctc-0.6b-coreml";
    case Repo::parakeetEou160:
    // Both streaming variants share one hub repository and differ only by repoSubPath.
    case Repo::parakeetEou320:
        return "parakeet-realtime-eou-120m-coreml";
    case Repo::diarizer:
        return "speaker-diarization-coreml";
    case Repo::kokoro:
        return "kokoro-82m-coreml";
    case Repo::sortformer:
        return "diar-streaming-sortformer-coreml";
    }
    return {};
}

std::string repoRawValue(Repo repo) {
    return std::string(kRepoOwner) + "/" + repoName(repo);
}

std::string repoRemotePath(Repo repo) {
    // The Parakeet TDT sets are fetched from NVIDIA's public repositories, which hold the NeMo
    // checkpoint that Quillo compiles on the user's machine.
    switch (repo) {
    case Repo::parakeet:
        return "nvidia/parakeet-tdt-0.6b-v3";
    case Repo::parakeetV2:
        return "nvidia/parakeet-tdt-0.6b-v2";
    // Every other set is addressed by owner and name.
    default:
        return repoRawValue(repo);
    }
}

std::optional<std::string> repoSubPath(Repo repo) {
    switch (repo) {
    case Repo::parakeetEou160:
        return "160ms";
    case Repo::parakeetEou320:
        return "320ms";
    default:
        return std::nullopt;
    }
}

std::string legacyRepoFolderName(Repo repo) {
    // The two streaming sets share one hub repository; each keeps its own local folder.
    if (auto subPath = repoSubPath(repo)) {
        return repoName(repo) + "/" + *subPath;
    }
    return repoName(repo);
}

std::string repoFolderName(Repo repo) {
    std::string name = repoName(repo);
    // "silero-vad-coreml" becomes "silero-vad"; a name without the suffix is kept whole.
    if (constexpr std::string_view hubSuffix = "-coreml"; name.ends_with(hubSuffix)) {
        name.erase(name.size() - hubSuffix.size());
    }
    // For parakeetEou320 this gives "parakeet-realtime-eou-120m/320ms", a nested folder.
    if (auto subPath = repoSubPath(repo)) {
        return name + "/" + *subPath;
    }
    return name;
}

} // namespace quillo::speech
