/*
 * Connects three AppState change signals to feed(). feed() passes the current vocabulary to the
 * recogniser, with the strength when boosting is on, and writes the outcome back to AppState as a
 * problem text.
 */
#include "app/Services/OnDevice/VocabularyBoostFeed.hpp"

#include "app/Services/OnDevice/LocalTranscriber.hpp"
#include "app/State/AppState.hpp"

#include <QPointer>

namespace quillo::app {

VocabularyBoostFeed::VocabularyBoostFeed(AppState& state, LocalTranscriber& recogniser,
                                         QObject* parent)
    : QObject(parent), state_(state), recogniser_(recogniser) {
    // A change to any of the three settings resends all of them.
    for (const auto changed : {&AppState::vocabularyChanged, &AppState::boostVocabularyChanged,
                               &AppState::vocabularyBoostStrengthChanged}) {
        connect(&state_, changed, this, &VocabularyBoostFeed::feed);
    }
    // Called once here so the recogniser receives the settings that existed before any change.
    feed();
}

void VocabularyBoostFeed::feed() {
    recogniser_.boostVocabulary(
        state_.vocabulary(),
        state_.boostVocabulary() ? std::optional{state_.vocabularyBoostStrength()} : std::nullopt,
        [self = QPointer<VocabularyBoostFeed>(this)](LocalTranscriber::BoostResult result) {
            // The QPointer drops the answer if this feed was destroyed before the recogniser
            // replied. A success clears the problem text.
            if (self) {
                self->state_.setVocabularyBoostProblem(result ? QString()
                                                              : result.error().description());
            }
        });
}

} // namespace quillo::app
