#pragma once

#include <chrono>

namespace quillo::app {

// Every delay of the session controller in one place, so tests can shorten the long ones.
struct DictationTimings {
    using ms = std::chrono::milliseconds;

    ms recordingUpdate{50};   // AppState follows the recorder this often
    ms permissionRetry{2000}; // retry the key-event tap until the user grants access
    ms stateTimeout{30000};   // longest wait for transcription and formatting
    // On the device the wait grows by this much per second recorded: recognition takes longer
    // the longer the recording, and a slow CPU may need a multiple of its length.
    ms onDeviceGuardPerRecordedSecond{2000};
    ms errorDisplay{3000};        // an error stays in the status line this long
    ms hotkeySetupDelay{500};     // after launch, when the model is installed
    ms recorderRewarmDelay{1200}; // second warm-up of the recorder after launch
    ms onboardingDelay{300};      // after launch, when the model is missing
    // How long the hotkey must be held alone before the start cue sounds, the indicator shows
    // and media pause (capture itself starts at the press). Shortcuts such as Alt+Tab add their
    // second key well inside this; much longer and the cue would read as late.
    ms keyAloneDelay{180};
    // One minute of the idle settings ("unload_model_after_minutes").
    ms minute{60'000};
};

} // namespace quillo::app
