/*
 * Turns the application's speech::ModelStore locations into Qt path strings that end in a slash,
 * checks whether a folder holds an installed model set, and measures free disk space and folder
 * sizes. Both directory strings live in function-local statics, so the store is asked once and
 * every later call returns the same reference. folderSize walks every file under a root, including
 * subfolders, and leaves out any file whose path relative to the root passes through a part that
 * starts with a dot.
 */
#include "app/Services/OnDevice/ModelPaths.hpp"

#include "speech/ModelSet/ModelStore.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace quillo::app {

namespace {

QString folderName(const std::filesystem::path& folder) {
    // Appends a slash so the result reads as a folder. For example, /data/models becomes
    // /data/models/.
    return QString::fromStdString(folder.string()) + u'/';
}

bool isInsideHiddenFolder(const QString& root, const QString& path) {
    // The path is split relative to the root, so a dot-named folder above the root does not count.
    // For example, root /m and file /m/.cache/x.bin give the parts .cache and x.bin, and .cache
    // marks the file as hidden. The file name is one of the parts too, so a hidden file is skipped
    // at any depth.
    const QString relative = QDir(root).relativeFilePath(path);
    const auto parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(),
                       [](const QString& part) { return part.startsWith(QLatin1Char('.')); });
}

} // namespace

bool ModelPaths::isInstalled(const QString& folder) {
    return speech::ModelStore(folder.toStdString()).isInstalled();
}

const QString& ModelPaths::sharedModelsDirectory() {
    static const QString directory =
        folderName(speech::ModelStore::application().sharedModelsDirectory());
    return directory;
}

const QString& ModelPaths::parakeetV3() {
    static const QString directory = folderName(speech::ModelStore::application().folder());
    return directory;
}

std::int64_t ModelPaths::availableDiskSpace() {
    struct statvfs volume {};
    const QByteArray home = QFile::encodeName(QDir::homePath());
    // When statvfs fails, the result is 0 bytes, the same value as a full volume.
    if (::statvfs(home.constData(), &volume) != 0) {
        return 0;
    }
    // f_bavail: the blocks an unprivileged user may still fill.
    return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

void ModelPaths::ensureDirectoryExists() {
    QDir().mkpath(sharedModelsDirectory());
}

std::int64_t ModelPaths::currentModelSize() {
    return folderSize(parakeetV3());
}

std::int64_t ModelPaths::folderSize(const QString& root) {
    // A missing root, or a root that is a plain file, measures 0 without being walked.
    if (!QFileInfo(root).isDir()) {
        return 0;
    }
    std::int64_t total = 0;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isInsideHiddenFolder(root, path)) {
            continue;
        }
        // it.fileInfo() describes the entry that next() just returned.
        total += it.fileInfo().size();
    }
    return total;
}

} // namespace quillo::app
