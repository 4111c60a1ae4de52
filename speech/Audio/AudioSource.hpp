#pragma once

namespace quillo::speech {

// Which of the manager's two decoder states a single-window request continues.
enum class AudioSource { microphone, system };

} // namespace quillo::speech
