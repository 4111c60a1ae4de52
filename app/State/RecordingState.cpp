/*
 * Builds the RecordingState kinds that carry a payload: each factory starts from the bare kind,
 * whose other fields keep their defaults, and fills in only its own payload.
 */
#include "app/State/RecordingState.hpp"

#include <utility>

namespace quillo::app {

RecordingState RecordingState::recording(double duration, bool locked) {
    RecordingState state{Kind::Recording};
    state.duration_ = duration;
    state.locked_ = locked;
    return state;
}

RecordingState RecordingState::success(QString text) {
    RecordingState state{Kind::Success};
    // Success and error share one text field; only the kind tells success("x") from error("x")
    // when compared.
    state.text_ = std::move(text);
    return state;
}

RecordingState RecordingState::error(QString message) {
    RecordingState state{Kind::Error};
    state.text_ = std::move(message);
    return state;
}

} // namespace quillo::app
