#pragma once

#include <QString>

#include <cstdint>

namespace quillo::app {

// The application's model store (speech::ModelStore::application()) as Qt paths:
//   $XDG_DATA_HOME/Quillo/models/parakeet-tdt-0.6b-v3/
// Both locations are computed once, on first use. Callable from any thread.
class ModelPaths {
public:
    ModelPaths() = delete;

    static const QString& sharedModelsDirectory();
    static const QString& parakeetV3();

    // Whether `folder` holds a whole model set; an empty or half-filled folder does not count.
    static bool isInstalled(const QString& folder);
    // Bytes the user may still write on the volume that holds the home folder; 0 when unknown.
    static std::int64_t availableDiskSpace();
    // Creates sharedModelsDirectory with any missing parents; a failure is left to later steps.
    static void ensureDirectoryExists();
    // Total size of the files under parakeetV3, hidden files and folders left out; 0 when the
    // folder cannot be walked.
    static std::int64_t currentModelSize();
    // The same measure for any folder.
    static std::int64_t folderSize(const QString& root);
};

} // namespace quillo::app
