#pragma once

#include <filesystem>

namespace quillo::speech {

// Where Quillo keeps what it stores for good (the model sets): "$XDG_DATA_HOME/Quillo" when the
// variable holds an absolute path, "~/.local/share/Quillo" otherwise, and "Quillo" in the
// working folder when there is no home either. Read from the environment at each call; every
// part of Quillo that needs the folder asks here.
std::filesystem::path dataFolder();

} // namespace quillo::speech
