/*
 * Shows one recording indicator at a time: the notch controller when notch mode is on and that
 * controller exists, otherwise the overlay. hide checks both controllers, so whichever one is up
 * goes away.
 */
#include "app/Dictation/DictationIndicator.hpp"

#include "app/Dictation/DictationServices.hpp"
#include "app/Indicators/RecordingIndicator.hpp"
#include "app/State/AppState.hpp"

namespace quillo::app {

void DictationIndicator::show() {
    // Linux screens report no notch: notch mode means the band at the top edge.
    if (services_.appState->useNotchMode() && services_.notchController != nullptr) {
        services_.notchController->show();
    } else if (services_.overlayController != nullptr) {
        services_.overlayController->show();
    }
}

void DictationIndicator::hide() {
    for (auto* indicator : {services_.notchController, services_.overlayController}) {
        if (indicator != nullptr && indicator->isVisible()) {
            indicator->hide();
        }
    }
}

void DictationIndicator::switchIfShown() {
    for (auto* indicator : {services_.notchController, services_.overlayController}) {
        if (indicator != nullptr && indicator->isVisible()) {
            // Calling hide and then show reads the notch setting again, so the other indicator
            // takes over. The return stops the loop after the first visible indicator is handled.
            hide();
            show();
            return;
        }
    }
}

} // namespace quillo::app
