// Soak: many dictations in a row through the real session controller, the real recorder
// (PulseAudio), the on-device recogniser with the tiny model (compiled here from the committed
// NeMo fixture) and the real X11 injection into a focused text field. The hotkey is pressed
// through XTest while speech plays into the microphone. Reports resident memory and open file
// descriptors at the first and the last dictation (and every 100), whether every text was
// delivered exactly once, and whether the user's clipboard came back every time.
// Run it inside the test desktop:
//   tests/harness/desktop-session.sh build/release/bench/dictation_soak [dictations]
#include "EventLoopWait.hpp"
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/QuilloApplication.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/State/AppState.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "speech/Hub/Repo.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace quillo::app;
using quillo::bench::pause;
using quillo::bench::waitFor;

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

long openDescriptors() {
    return static_cast<long>(QDir(QStringLiteral("/proc/self/fd"))
                                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                                 .size());
}

} // namespace

int main(int argc, char** argv) {
    const int dictations = argc > 1 ? std::atoi(argv[1]) : 1000;
    QApplication application{argc, argv};
    QTemporaryDir scratch;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch.path())); // the recordings go here

    const std::filesystem::path fixtures = QUILLO_FIXTURES_DIR;
    // Where the application keeps the set: a folder named after the model repository.
    const auto modelFolder = std::filesystem::path(scratch.path().toStdString()) / "models" /
                             quillo::speech::repoFolderName(quillo::speech::Repo::parakeet);
    if (auto compiled = quillo::ml::ModelCompiler::compile(fixtures / "parakeet-tiny" / "tiny.nemo",
                                                           modelFolder);
        !compiled) {
        std::fprintf(stderr, "cannot compile the tiny model: %s\n",
                     compiled.error().description.c_str());
        return 1;
    }

    QLineEdit field;
    field.show();
    field.activateWindow();
    if (!waitFor([&] { return field.isActiveWindow(); }, 5000)) {
        std::fprintf(stderr, "the text field did not get the focus\n");
        return 1;
    }
    Display* keyboard = XOpenDisplay(nullptr);
    if (keyboard == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const KeyCode alt = XKeysymToKeycode(keyboard, XK_Alt_L);

    // Speech into the microphone all along: each dictation hears part of a sentence.
    const QString sink = qEnvironmentVariable("QUILLO_TEST_SINK", QStringLiteral("vsink"));
    const QString clip =
        QString::fromStdString((fixtures / "parakeet-tiny" / "clips" / "long.wav").string());
    QProcess speaker;
    speaker.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("while :; do paplay --device=%1 '%2' || exit 1; done").arg(sink, clip)});

    AppState appState(std::make_unique<QSettings>(scratch.filePath(QStringLiteral("settings.ini")),
                                                  QSettings::IniFormat));
    appState.setEnableFormatting(false);
    appState.setMuteSystemAudio(false);
    HotkeyService hotkey{std::make_unique<X11KeyEventTap>()};
    AudioRecorderService recorder;
    ParakeetTranscriptionService recogniser(QString::fromStdString(modelFolder.string()));
    recogniser.setConfidenceThreshold(0); // the tiny model's weights are random
    SoundFeedbackService cues{QUrl(), QUrl()};

    DictationServices parts;
    parts.appState = &appState;
    parts.hotkeyService = &hotkey;
    parts.audioRecorder = &recorder;
    parts.localTranscriptionService = &recogniser;
    parts.soundFeedback = &cues;
    parts.modelFileExists = [] { return true; };
    parts.fetchToken = [](QObject*, auto done) { done(QString()); };
    QuilloApplication shell(parts);
    int delivered = 0;
    QString lastDelivered;
    QObject::connect(&shell.pipeline(), &DictationPipeline::textDelivered,
                     [&](const QString& text) {
                         ++delivered;
                         lastDelivered = text;
                     });
    shell.start();
    if (!waitFor([&] { return shell.session().hotkeySetupDone(); }, 10'000)) {
        std::fprintf(stderr, "the hotkey was not set up\n");
        return 1;
    }
    pause(2000); // the model loads and the recorder warms up

    int deliveredOnce = 0;
    int nothingHeard = 0;
    int wrongText = 0;
    int clipboardLost = 0;
    long firstRss = 0;
    long firstFds = 0;
    QElapsedTimer total;
    total.start();
    for (int round = 1; round <= dictations; ++round) {
        field.clear();
        const QString users = QStringLiteral("the user's clipboard %1").arg(round);
        QGuiApplication::clipboard()->setText(users);
        const int before = delivered;

        XTestFakeKeyEvent(keyboard, alt, True, CurrentTime);
        XFlush(keyboard);
        pause(1300); // held alone, speaking (on-device recognition wants a second or more)
        const double heardDuration = recorder.recordingDuration();
        const float heardPeak = recorder.peakAudioLevel();
        XTestFakeKeyEvent(keyboard, alt, False, CurrentTime);
        XFlush(keyboard);
        // Until the text arrives, or the dictation ends without one (an error, or nothing heard).
        bool ended = false;
        QString failure;
        const auto watch = QObject::connect(&appState, &AppState::recordingStateChanged, [&] {
            const auto state = appState.recordingState();
            if (state.isError()) {
                failure = state.text();
            }
            ended = ended || state.isError() || state.isIdle();
        });
        waitFor([&] { return delivered > before || ended; }, 15'000);
        QObject::disconnect(watch);
        if (delivered == before) {
            ++nothingHeard; // the random model may hear nothing in a stretch
            if (nothingHeard <= 3) {
                std::printf("dictation %d typed nothing (%.2f s recorded, peak %.3f): %s\n", round,
                            heardDuration, static_cast<double>(heardPeak), qPrintable(failure));
            }
        } else {
            // Pasted exactly once into the field, and the user's clipboard back afterwards.
            waitFor([&] { return field.text() == lastDelivered; }, 3000);
            pause(static_cast<int>(TextInjectionService::minimumRestoreDelay.count()) + 150);
            if (delivered == before + 1 && field.text() == lastDelivered) {
                ++deliveredOnce;
            } else {
                ++wrongText;
            }
            if (!waitFor([&] { return QGuiApplication::clipboard()->text() == users; },
                         static_cast<int>(TextInjectionService::maximumRestoreDelay.count()))) {
                ++clipboardLost;
            }
        }
        if (round == 1) {
            firstRss = residentKiB();
            firstFds = openDescriptors();
        }
        if (round == 1 || round % 100 == 0 || round == dictations) {
            std::printf("dictation %4d  %.1f s  RSS %ld KiB  fds %ld  delivered once %d  nothing "
                        "heard %d  wrong %d  clipboard lost %d\n",
                        round, static_cast<double>(total.elapsed()) / 1000.0, residentKiB(),
                        openDescriptors(), deliveredOnce, nothingHeard, wrongText, clipboardLost);
            std::fflush(stdout);
        }
    }
    std::printf("first: RSS %ld KiB, fds %ld; last: RSS %ld KiB, fds %ld; %.2f dictations/min\n",
                firstRss, firstFds, residentKiB(), openDescriptors(),
                dictations * 60000.0 / static_cast<double>(total.elapsed()));
    speaker.kill();
    speaker.waitForFinished();
    shell.shutdown();
    XCloseDisplay(keyboard);
    return wrongText == 0 && clipboardLost == 0 ? 0 : 1;
}
