#include "app/Services/Recording/MicrophoneChoice.hpp"

#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/MicrophoneSources.hpp"
#include "app/State/AppState.hpp"
#include "app/State/NotificationCenter.hpp"

#include <QDebug>

namespace quillo::app {

MicrophoneChoice::MicrophoneChoice(AppState& appState, MicrophoneSources& sources,
                                   AudioRecorderService& recorder, QObject* parent)
    : QObject(parent), appState_(appState), sources_(sources), recorder_(recorder) {
    connect(&appState_, &AppState::microphoneChanged, this, &MicrophoneChoice::apply);
    connect(&sources_, &MicrophoneSources::sourcesChanged, this, &MicrophoneChoice::apply);
    apply();
}

QString MicrophoneChoice::missingNotice(const QString& label) {
    return QStringLiteral("Microphone \u201c%1\u201d is not connected \u2014 using the default "
                          "microphone")
        .arg(label);
}

void MicrophoneChoice::apply() {
    const QString chosen = appState_.microphone();
    // Until the server has listed its sources, the chosen one is tried (the recorder falls back
    // to the default by itself when it cannot be opened).
    const bool missing = !chosen.isEmpty() && sources_.isKnown() && !sources_.contains(chosen);
    if (chosen.isEmpty()) {
        recorder_.setPreferredInput(std::nullopt);
    } else if (!missing) {
        recorder_.setPreferredInput(chosen.toStdString());
    } else {
        // Not even tried: opening a source that is not there costs every dictation a round trip.
        recorder_.setPreferredInput(std::nullopt);
    }
    if (!missing) {
        toldMissing_.clear();
        appState_.setMicrophoneNotice(QString());
        return;
    }
    const QString notice = missingNotice(sources_.labelFor(chosen));
    appState_.setMicrophoneNotice(notice);
    if (toldMissing_ != chosen) {
        toldMissing_ = chosen;
        qInfo().noquote() << notice;
        emit NotificationCenter::shared().toast(notice);
    }
}

} // namespace quillo::app
