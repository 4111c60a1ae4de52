#pragma once

#include <optional>
#include <string>

namespace quillo::speech {

// The model repositories the engine knows. Only the two Parakeet TDT sets are used by Quillo;
// the others are kept so the list stays complete.
enum class Repo {
    vad,
    parakeet,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetEou160,
    parakeetEou320,
    diarizer,
    kokoro,
    sortformer,
};

// The hub organisation that owns the repositories.
inline constexpr const char* kRepoOwner = "Nimbrel";

// The repository id on the hub ("Nimbrel/parakeet-tdt-0.6b-v3-coreml").
std::string repoRawValue(Repo repo);
// The repository name without the organisation.
std::string repoName(Repo repo);
// The repository path used in hub addresses (NVIDIA's checkpoint repositories for Parakeet TDT).
std::string repoRemotePath(Repo repo);
// The folder inside the repository that holds this model's files, if any ("160ms").
std::optional<std::string> repoSubPath(Repo repo);
// The local folder that holds the repository's files: the repository's name without the
// "-coreml" the hub gives it ("parakeet-tdt-0.6b-v3"), and the sub-folder if any.
std::string repoFolderName(Repo repo);
// The local folder's name in data folders made before Quillo named its own files
// ("parakeet-tdt-0.6b-v3-coreml"): the model store renames it when it opens the set.
std::string legacyRepoFolderName(Repo repo);

} // namespace quillo::speech
