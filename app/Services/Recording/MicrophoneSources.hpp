#pragma once

#include "app/Platform/Audio/AudioSource.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillo::app {

class PulseConnection;
class PulseSourceList;

// The microphones the sound server offers, kept up to date as they are plugged in and out
// (Bluetooth headsets connecting, USB microphones), for the settings window and the recorder.
// Main thread only; the sound server is reached off it.
class MicrophoneSources : public QObject {
    Q_OBJECT

public:
    explicit MicrophoneSources(QObject* parent = nullptr);
    ~MicrophoneSources() override;

    // The application's list, following the server from its first use.
    static MicrophoneSources& shared();

    // Connects and starts following; after a lost connection it connects again by itself.
    void start();

    // Whether the server has answered at least once: before that nothing is known missing.
    bool isKnown() const { return known_; }
    const std::vector<AudioSource>& sources() const { return sources_; }
    bool contains(const QString& name) const;
    // What the user sees for a source: its description, marked when it is a Bluetooth
    // headset ("WH-1000XM4 (Bluetooth headset)").
    static QString label(const AudioSource& source);
    // The label of a source seen since Quillo started; the name itself for one never seen.
    QString labelFor(const QString& name) const;
    // The entries of a microphone menu: {name, label} maps, "Default microphone" (name "")
    // first, then the sources; a chosen source that is not connected stays listed, marked so.
    QVariantList choices(const QString& chosen) const;

signals:
    void sourcesChanged();

private:
    void follow(const std::shared_ptr<PulseConnection>& connection);
    void receive(std::vector<AudioSource> sources);
    void connectionLost();
    void retryLater();

    std::unique_ptr<PulseSourceList> list_;
    bool starting_ = false;
    bool known_ = false;
    int retryDelayMs_ = 0;
    std::vector<AudioSource> sources_;
    std::map<std::string, QString> seenLabels_;
};

} // namespace quillo::app
