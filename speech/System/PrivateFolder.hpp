#pragma once

#include "base/Expected.hpp"
#include "speech/Audio/AudioError.hpp"

#include <filesystem>
#include <string>

namespace quillo::speech {

// The folder where Quillo keeps what it writes only for a moment (the recording, converted
// sounds, audio buffers): "$XDG_RUNTIME_DIR/quillo", or "quillo-<uid>" in the temporary
// directory when there is no usable runtime directory. Other users can neither read it nor
// plant a file or link in it: it is created with mode 0700, never through a symbolic link, and
// refused when an existing one belongs to someone else; an existing one of ours that others can
// open is closed to them.
Expected<std::filesystem::path, AudioError> privateTemporaryFolder();

// Makes sure `folder` is a private directory of this user, creating it when absent (its parent
// must exist).
Expected<std::filesystem::path, AudioError>
ensurePrivateFolder(const std::filesystem::path& folder);

// Creates `path` for reading and writing, mode 0600, failing when anything (a file or a link)
// already sits there. Returns the open descriptor (close-on-exec), or -1 with errno set.
int createPrivateFile(const std::filesystem::path& path);

} // namespace quillo::speech
