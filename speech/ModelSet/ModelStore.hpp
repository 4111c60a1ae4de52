#pragma once

#include "base/Expected.hpp"
#include "ml/Precision.hpp"
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ModelSet/ModelSet.hpp"
#include "speech/ModelSet/ModelSetError.hpp"
#include "speech/ModelSet/ModelSetMigration.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillo::speech {

// Where Quillo keeps its one on-device model set, and how that set is checked and loaded. The
// application's services and the command-line tools all go through here, so the folder and the
// recogniser's settings for a set are worked out in one place.
//
// Loading never fetches, repairs or removes anything: a multi-gigabyte download only starts
// where the user asked for it and can watch it (the onboarding, "quillo-models download").
// Every call that looks at the set first renames a set installed under older names in place
// (migrate()); a set that cannot be renamed is used under the names it has.
// Calls that touch the disk block: run them off the application's main thread.
class ModelStore {
public:
    // The folder under the data folder that holds the sets and the download's partial files.
    static constexpr const char* modelsFolderName = "models";

    explicit ModelStore(std::filesystem::path folder);

    // The v3 set in a data folder: dataFolder / "models" / its folder name. This store also
    // moves the sets of the data folder's older "ai.models" folder into "models".
    static ModelStore inDataFolder(const std::filesystem::path& dataFolder);
    // The v3 set in Quillo's data folder (dataFolder()), worked out once; an older install is
    // renamed into it then.
    static const ModelStore& application();

    const std::filesystem::path& folder() const { return folder_; }
    // The folder's parent ("models"), where the download keeps its partial files too.
    std::filesystem::path sharedModelsDirectory() const { return folder_.parent_path(); }

    // Renames a set (and, for a data folder's store, the models folder) installed under older
    // names to Quillo's own, in place; the calls below do this first, and log a failure.
    Expected<void, ModelSetError> migrate() const;

    // Something exists at the folder's path (complete or not).
    bool exists() const;
    // The four compiled models and the vocabulary are all there (nothing is opened).
    bool isInstalled() const;
    // Missing files or damaged headers, as an error naming the first problem.
    Expected<void, ModelSetError> validate() const;

    // What the installed encoder computes in (read from its header), or nothing when the set is
    // missing or its header cannot be read.
    std::optional<ml::Precision> precision() const;
    // The same as the name users read ("int8", "bf16", "fp32"), or empty.
    std::string precisionName() const;

    // Fetches the set from the model hub into the folder unless it is installed whole (answers
    // at once then): missing files are fetched, and damaged model folders are removed and
    // fetched anew, once. Blocks for as long as the download takes.
    Expected<void, ModelSetError> download() const;

    // The set as it lies in the folder, its networks computing with `threads` CPU threads per
    // call (0: every core).
    Expected<ModelSet, ModelSetError> load(int threads = 0) const;

    // The recogniser's settings for a loaded set: the defaults, with the blank symbol right
    // after the vocabulary's last piece (8192 for the full v3 set, 96 for the test set).
    static ASRConfig recognitionConfig(const ModelSet& models);

private:
    std::filesystem::path networkFolder(std::size_t index) const;
    // v2 for a folder named as the v2 set's, v3 otherwise.
    AsrModelVersion version() const;

    std::filesystem::path folder_;
    std::optional<std::filesystem::path> dataFolder_; // set by inDataFolder()
};

} // namespace quillo::speech
