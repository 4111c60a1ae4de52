#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quillo::test {

// A PulseAudio daemon of this test program alone, so that recordings are not mixed with the
// sounds of tests running beside it: a null sink "vsink" at 48 kHz and a microphone "vmic"
// over its monitor at 44.1 kHz (so a recording at the sink's rate would show). Started on
// first use; PULSE_SERVER points at it for the rest of the program.
class PrivatePulseServer {
public:
    static PrivatePulseServer& instance();
    ~PrivatePulseServer();

    const QString& address() const { return address_; }
    // Runs pactl against this server; its standard output.
    QString pactl(const QStringList& arguments) const;
    // Cuts every client off, as a restarting server does, and listens again.
    void restartClientSocket() const;
    // Plays a sound file into a sink and waits until it has been played.
    void play(const QString& file, const QString& sink = QStringLiteral("vsink")) const;
    // Starts playing and returns the running player (a stream that is not corked).
    std::unique_ptr<QProcess> startPlaying(const QString& file) const;
    // Plays silence into a sink until the returned process goes: a null sink renders nothing
    // while no stream plays into it, whereas a real microphone always delivers audio.
    std::unique_ptr<QProcess> keepRunning(const QString& sink = QStringLiteral("vsink")) const;
    // A short spoken sentence as a WAV file (espeak-ng), made once.
    QString speechFile() const;

private:
    PrivatePulseServer();

    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QString controlAddress_; // pactl talks here, so it survives restartClientSocket
    QString clientModuleArguments_;
};

// A module a test loads (a source standing for a microphone, a sink), unloaded when it goes so
// that the next test finds the server as it was. Unloading and loading it again in between
// unplugs and plugs back in what it makes.
class LoadedModule {
public:
    explicit LoadedModule(QStringList arguments,
                          const PrivatePulseServer& server = PrivatePulseServer::instance());
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void load();
    void unload();

private:
    const PrivatePulseServer& server_;
    QStringList arguments_;
    QString index_; // empty while unloaded
};

} // namespace quillo::test
