/*
 * Runs one pulseaudio daemon per test process, with its own home, runtime folder and startup
 * script. It has two native sockets: a client one exported through PULSE_SERVER, and a control one
 * that pactl() uses. The script creates a null sink vsink whose monitor is remapped into the mono
 * source vmic, both set as defaults, so whatever plays into vsink is what a recorder hears.
 * Helpers play files, keep a silent stream running, load modules for the life of a guard, and
 * restart the client socket without touching the control one.
 */
#include "app/support/PrivatePulseServer.hpp"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>
#include <QThread>

#include <sys/prctl.h>

#include <csignal>
#include <stdexcept>
#include <utility>

namespace quillo::test {
namespace {

// Throws with the command line and its stderr when the program runs past 30 s or exits non-zero.
// Otherwise returns its stdout.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30'000) || process.exitCode() != 0) {
        throw std::runtime_error(QStringLiteral("%1 %2 failed: %3")
                                     .arg(program, arguments.join(QLatin1Char(' ')),
                                          QString::fromLocal8Bit(process.readAllStandardError()))
                                     .toStdString());
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

} // namespace

PrivatePulseServer& PrivatePulseServer::instance() {
    // Built on first use. If the constructor throws, no instance is kept, and the next call tries
    // again.
    static PrivatePulseServer server;
    return server;
}

PrivatePulseServer::PrivatePulseServer() {
    const QString root = dir_.path();
    for (const char* sub : {"home/.config/pulse", "run/pulse"}) {
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    }
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString socket = root + QStringLiteral("/run/pulse/native");
    const QString control = root + QStringLiteral("/run/pulse/control");
    // The exact argument string is kept so that restartClientSocket can find this module's line in
    // the module list.
    clientModuleArguments_ = QStringLiteral("auth-anonymous=1 socket=") + socket;
    QFile script(root + QStringLiteral("/pulse.pa"));
    script.open(QIODevice::WriteOnly);
    // %2, the control socket, is loaded first and %1, the client socket, second. The sink runs at
    // 48000 Hz and the mic at 44100 Hz, mono.
    script.write(
        QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%2\n"
                       "load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                       "load-module module-null-sink sink_name=vsink rate=48000 "
                       "sink_properties=device.description=VirtualSink\n"
                       "load-module module-remap-source master=vsink.monitor source_name=vmic "
                       "rate=44100 channels=1 source_properties=device.description=VirtualMic\n"
                       "set-default-sink vsink\nset-default-source vmic\n")
            .arg(socket, control)
            .toUtf8());
    script.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
    // Off the test's session bus, where the shared daemon already holds PulseAudio's name.
    for (const char* name : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
        environment.remove(QLatin1String(name));
    }
    daemon_.setProcessEnvironment(environment);
    // The daemon must not outlive a test program that crashes.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    // -n skips the default startup script, so only pulse.pa's modules load. The other flags keep
    // the daemon in the foreground and alive while idle.
    daemon_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(),
                   QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                   QStringLiteral("--disallow-exit"), QStringLiteral("--use-pid-file=no"),
                   QStringLiteral("--log-level=error")});
    if (!daemon_.waitForStarted(10'000)) {
        throw std::runtime_error("pulseaudio did not start");
    }
    address_ = QStringLiteral("unix:") + socket;
    controlAddress_ = QStringLiteral("unix:") + control;
    // Set in this process, so the pactl probes below and later clients reach the client socket.
    qputenv("PULSE_SERVER", address_.toUtf8());
    // Polls pactl info up to 100 times, 100 ms apart, and stops early if the daemon exits. A
    // daemon that never answers throws.
    for (int attempt = 0; attempt < 100 && daemon_.state() == QProcess::Running; ++attempt) {
        QProcess info;
        info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        if (info.waitForFinished(5'000) && info.exitCode() == 0) {
            return;
        }
        QThread::msleep(100);
    }
    throw std::runtime_error("pulseaudio did not answer");
}

PrivatePulseServer::~PrivatePulseServer() {
    // Asks politely first and kills only after 5 s without exit.
    daemon_.terminate();
    if (!daemon_.waitForFinished(5'000)) {
        daemon_.kill();
        daemon_.waitForFinished(5'000);
    }
}

// Commands go through the control socket, so they keep working while restartClientSocket replaces
// the client socket.
QString PrivatePulseServer::pactl(const QStringList& arguments) const {
    return run(QStringLiteral("pactl"),
               QStringList{QStringLiteral("--server=") + controlAddress_} + arguments);
}

LoadedModule::LoadedModule(QStringList arguments, const PrivatePulseServer& server)
    : server_(server), arguments_(std::move(arguments)) {
    load();
}

LoadedModule::~LoadedModule() {
    try {
        unload();
    } catch (const std::exception& error) {
        qWarning("%s", error.what()); // a destructor must not throw; the next test will show it
    }
}

void LoadedModule::load() {
    // Loading twice does nothing: the module index pactl printed marks it as loaded.
    if (index_.isEmpty()) {
        index_ = server_.pactl(QStringList{QStringLiteral("load-module")} + arguments_).trimmed();
    }
}

void LoadedModule::unload() {
    if (!index_.isEmpty()) {
        // index_ is cleared before the call, so even when pactl throws, a later unload does not
        // try again.
        server_.pactl({QStringLiteral("unload-module"), std::exchange(index_, {})});
    }
}

void PrivatePulseServer::restartClientSocket() const {
    const QString modules =
        pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    for (const QString& line : modules.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(clientModuleArguments_)) {
            // Each short listing line is tab-separated, and its first field is the module index.
            pactl({QStringLiteral("unload-module"), line.section(QLatin1Char('\t'), 0, 0)});
        }
    }
    pactl({QStringLiteral("load-module"), QStringLiteral("module-native-protocol-unix"),
           clientModuleArguments_});
}

void PrivatePulseServer::play(const QString& file, const QString& sink) const {
    // The event loop keeps running meanwhile: the recorder meters on its timer.
    QProcess player;
    player.start(QStringLiteral("paplay"),
                 {QStringLiteral("--latency-msec=20"), QStringLiteral("--device=") + sink, file});
    // Throws when paplay does not start within 10 s, runs past 30 s, or exits non-zero.
    if (!player.waitForStarted(10'000) ||
        !QTest::qWaitFor([&] { return player.state() == QProcess::NotRunning; }, 30'000) ||
        player.exitCode() != 0) {
        throw std::runtime_error("paplay failed: " + player.readAllStandardError().toStdString());
    }
}

std::unique_ptr<QProcess> PrivatePulseServer::startPlaying(const QString& file) const {
    // Returns right after the start. The caller owns the process and decides when it ends.
    auto player = std::make_unique<QProcess>();
    player->start(QStringLiteral("paplay"), {QStringLiteral("--device=vsink"), file});
    player->waitForStarted(10'000);
    return player;
}

std::unique_ptr<QProcess> PrivatePulseServer::keepRunning(const QString& sink) const {
    auto player = std::make_unique<QProcess>();
    // Reading /dev/zero, pacat plays silence without end until the process is killed.
    player->setStandardInputFile(QStringLiteral("/dev/zero"));
    player->start(QStringLiteral("pacat"),
                  {QStringLiteral("--playback"), QStringLiteral("--device=") + sink,
                   QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                   QStringLiteral("--latency-msec=20")});
    player->waitForStarted(10'000);
    // Back only once its stream is playing.
    const bool playing = QTest::qWaitFor(
        [this] {
            // Any sink input on the server counts, not only this pacat's.
            return !pactl({QStringLiteral("list"), QStringLiteral("short"),
                           QStringLiteral("sink-inputs")})
                        .trimmed()
                        .isEmpty();
        },
        10'000);
    if (!playing) {
        throw std::runtime_error("pacat did not start playing");
    }
    return player;
}

QString PrivatePulseServer::speechFile() const {
    const QString path = dir_.path() + QStringLiteral("/speech.wav");
    // The speech is synthesized once per server folder, and later calls reuse the file.
    if (!QFile::exists(path)) {
        run(QStringLiteral("espeak-ng"),
            {QStringLiteral("-w"), path,
             QStringLiteral("Quillo types what you say into the window you are working in.")});
    }
    return path;
}

} // namespace quillo::test
