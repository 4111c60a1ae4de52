#pragma once

#include <QObject>

namespace quillo::app {

class AppState;
class LocalTranscriber;

// Keeps on-device recognition leaning towards the personal vocabulary: hands it the terms and
// the boosting settings at once and again whenever any of them changes, and puts why the engine
// cannot boost (if so) where the settings window shows it. Main thread only.
class VocabularyBoostFeed : public QObject {
    Q_OBJECT

public:
    VocabularyBoostFeed(AppState& state, LocalTranscriber& recogniser, QObject* parent = nullptr);

private:
    void feed();

    AppState& state_;
    LocalTranscriber& recogniser_;
};

} // namespace quillo::app
