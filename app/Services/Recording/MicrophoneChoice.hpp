#pragma once

#include <QObject>
#include <QString>

namespace quillo::app {

class AppState;
class AudioRecorderService;
class MicrophoneSources;

// Carries the user's microphone out: the recorder records from the chosen source while it is
// connected and from the default microphone while it is not, and goes back to it when it
// returns. A chosen microphone that is missing is told once, as a toast, and stays in the
// application state's notice (the status line) until it is back or another one is chosen.
// Main thread only.
class MicrophoneChoice : public QObject {
    Q_OBJECT

public:
    MicrophoneChoice(AppState& appState, MicrophoneSources& sources, AudioRecorderService& recorder,
                     QObject* parent = nullptr);

    // The notice for a chosen microphone that is not connected, by what the user calls it.
    static QString missingNotice(const QString& label);

private:
    void apply();

    AppState& appState_;
    MicrophoneSources& sources_;
    AudioRecorderService& recorder_;
    QString toldMissing_; // the choice the user was last told is missing
};

} // namespace quillo::app
