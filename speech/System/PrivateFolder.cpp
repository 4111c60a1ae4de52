/*
 * Creates or checks the per-user temporary folder. privateTemporaryFolder picks a base (a private
 * XDG runtime directory, else the system temporary directory or /tmp) and passes the folder path
 * to ensurePrivateFolder. That function makes the folder with mode 0700, opens it without
 * following links and judges owner and mode through that descriptor. createPrivateFile then makes
 * files inside it exclusively, and every folder failure comes back as a privateFolderUnusable
 * error naming the folder and the cause.
 */
#include "speech/System/PrivateFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillo::speech {
namespace {

namespace fs = std::filesystem;

Unexpected<AudioError> failure(const fs::path& folder, const std::string& why) {
    return Unexpected{AudioError::privateFolderUnusable("Cannot use the private folder " +
                                                        folder.string() + ": " + why)};
}

// Ours and closed to others: a runtime directory anyone else can enter is not one to use.
bool isPrivateDirectory(const char* path) {
    // lstat does not follow a link, so a symbolic link at the runtime path fails S_ISDIR; mode &
    // 077 is zero only when group and others have no bits.
    struct stat info {};
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

} // namespace

Expected<fs::path, AudioError> ensurePrivateFolder(const fs::path& folder) {
    // EEXIST is let through because an existing folder is judged below; a missing parent gives
    // ENOENT and fails here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return failure(folder, std::strerror(errno));
    }
    // Whatever sits there now is judged through a descriptor that never followed a link, so it
    // cannot be swapped between the check and the use.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return failure(folder, errno == ELOOP || errno == ENOTDIR
                                   ? "it is not a directory (a link or a file sits there)"
                                   : std::strerror(errno));
    }
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    // errno is saved at once, before fchmod and close can change it.
    const int statError = errno;
    const bool ours = statted && info.st_uid == ::geteuid();
    // A folder of ours with group or other bits is tightened to 0700 rather than refused; one
    // owned by another user is never changed.
    const bool closed = ours && ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    if (!statted) {
        return failure(folder, std::strerror(statError));
    }
    if (!ours) {
        return failure(folder, "it belongs to another user (uid " + std::to_string(info.st_uid) +
                                   "); remove it");
    }
    if (!closed) {
        return failure(folder, "cannot make it private to this user");
    }
    return folder;
}

Expected<fs::path, AudioError> privateTemporaryFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/' && isPrivateDirectory(runtime)) {
        return ensurePrivateFolder(fs::path(runtime) / "quillo");
    }
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error || base.empty()) {
        base = "/tmp";
    }
    return ensurePrivateFolder(base / ("quillo-" + std::to_string(::geteuid())));
}

int createPrivateFile(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace quillo::speech
