// Soak: many dictations in a row through the real session controller, the real recorder
// (PulseAudio), the on-device recogniser with the tiny model (compiled here from the committed
// NeMo fixture), the capsule, the toasts and the real X11 injection into a focused text field.
// The hotkey is pressed through XTest while speech plays into the microphone; every 20
// dictations the Settings window is opened (the time to its first frame is reported) and closed
// again, as a user checking a setting would. Reports resident memory (and how much of it the
// allocator holds in use or free) and open file descriptors at start, after the first dictation
// and every 20, whether every text was delivered exactly once, and whether the user's clipboard
// came back every time.
// Run it inside the test desktop:
//   tests/harness/desktop-session.sh build/release/bench/dictation_soak [dictations]
#include "EventLoopWait.hpp"
#include "app/Indicators/IndicatorWindow.hpp"
#include "app/Indicators/NotchWindowController.hpp"
#include "app/Indicators/OverlayWindowController.hpp"
#include "app/Indicators/ToastWindowController.hpp"
#include "app/Platform/Keys/X11KeyEventTap.hpp"
#include "app/QuilloApplication.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/Services/HeapTrim.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/OnDevice/ModelDownloadService.hpp"
#include "app/Services/OnDevice/ModelPaths.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/SettingsWindowController.hpp"
#include "app/State/AppState.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "speech/Hub/Repo.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace quillo::app;
using quillo::bench::pause;
using quillo::bench::waitFor;

namespace {

long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + field.size());
        }
    }
    return -1;
}

long residentKiB() {
    return statusKiB("VmRSS:");
}

// Resident memory, split into anonymous pages (the heaps) and mapped files (libraries, the
// model's weights), and what the allocator holds: in use by the program, or free but kept.
std::string memoryLine() {
    const struct mallinfo2 heap = mallinfo2();
    char text[200];
    std::snprintf(text, sizeof text,
                  "RSS %6ld KiB (anon %6ld, file %6ld)  heap in use %6zu KiB, free %6zu KiB",
                  residentKiB(), statusKiB("RssAnon:"), statusKiB("RssFile:"),
                  (heap.uordblks + heap.hblkhd) / 1024, heap.fordblks / 1024);
    return text;
}

long openDescriptors() {
    return static_cast<long>(QDir(QStringLiteral("/proc/self/fd"))
                                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                                 .size());
}

// Opens the Settings window as the tray menu does and waits for its first frame; returns the
// milliseconds that took (-1 when it never showed).
long openSettings(SettingsWindowController& settings) {
    QElapsedTimer opening;
    opening.start();
    settings.show();
    QQuickWindow* window = settings.window();
    if (window == nullptr) {
        return -1;
    }
    bool drawn = false;
    const auto frame = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    const bool shown = waitFor([&] { return drawn && window->isExposed(); }, 5000);
    QObject::disconnect(frame);
    return shown ? static_cast<long>(opening.elapsed()) : -1;
}

// Closes it as its title bar's close button does.
void closeSettings(SettingsWindowController& settings) {
    if (QQuickWindow* window = settings.window()) {
        window->close();
    }
    waitFor([&] { return settings.window() == nullptr || !settings.window()->isVisible(); }, 3000);
}

bool focus(QLineEdit& field) {
    field.activateWindow();
    return waitFor([&] { return field.isActiveWindow(); }, 5000);
}

} // namespace

int main(int argc, char** argv) {
    const int dictations = argc > 1 ? std::atoi(argv[1]) : 200;
    constexpr int settingsEvery = 20; // dictations between two visits to the Settings window
    IndicatorWindow::chooseForSession();
    QApplication application{argc, argv};
    QApplication::setQuitOnLastWindowClosed(false); // a tray application, as Quillo is
    QTemporaryDir scratch;
    // The recordings, the data folder with the model and the settings all go here.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    std::printf("start:           %s\n", memoryLine().c_str());

    const std::filesystem::path fixtures = QUILLO_FIXTURES_DIR;
    // Where the application keeps the set, so that Settings shows it as installed.
    const QString modelFolder = ModelPaths::parakeetV3();
    if (auto compiled = quillo::ml::ModelCompiler::compile(fixtures / "parakeet-tiny" / "tiny.nemo",
                                                           modelFolder.toStdString());
        !compiled) {
        std::fprintf(stderr, "cannot compile the tiny model: %s\n",
                     compiled.error().description.c_str());
        return 1;
    }

    QLineEdit field;
    field.show();
    if (!focus(field)) {
        std::fprintf(stderr, "the text field did not get the focus\n");
        return 1;
    }
    Display* keyboard = XOpenDisplay(nullptr);
    if (keyboard == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const KeyCode hotkeyKey = XKeysymToKeycode(keyboard, XK_Control_R); // the default hotkey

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
    ParakeetTranscriptionService recogniser(modelFolder);
    recogniser.setConfidenceThreshold(0); // the tiny model's weights are random
    SoundFeedbackService cues{QUrl(), QUrl()};
    // The indicators and the Settings window the program makes.
    OverlayWindowController overlay(appState);
    NotchWindowController notch(appState);
    ModelDownloadService downloads({modelFolder, &ModelPaths::availableDiskSpace, &recogniser});
    SettingsWindowController settings({&appState, &downloads, nullptr, modelFolder,
                                       &ModelPaths::availableDiskSpace, AutostartEntry{},
                                       QCoreApplication::applicationFilePath()});

    DictationServices parts;
    parts.appState = &appState;
    parts.hotkeyService = &hotkey;
    parts.audioRecorder = &recorder;
    parts.localTranscriptionService = &recogniser;
    parts.soundFeedback = &cues;
    parts.overlayController = &overlay;
    parts.notchController = &notch;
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
    // The toasts the program shows for a dictation that heard nothing or failed.
    QObject::connect(&shell.pipeline(), &DictationPipeline::nothingHeard, [] {
        ToastWindowController::shared().show(QStringLiteral("Nothing heard"), {},
                                             ToastWindowController::defaultDuration,
                                             ToastWindowController::Kind::Notice);
    });
    QObject::connect(&shell.pipeline(), &DictationPipeline::dictationFailed,
                     [](const QString& description) {
                         ToastWindowController::shared().show(description, {}, 6.0,
                                                              ToastWindowController::Kind::Error);
                     });
    ToastWindowController::shared().keepClearOf([&overlay]() -> QRect {
        return overlay.isVisible() ? overlay.panel()->geometry() : QRect();
    });
    shell.start();
    if (!waitFor([&] { return shell.session().hotkeySetupDone(); }, 10'000)) {
        std::fprintf(stderr, "the hotkey was not set up\n");
        return 1;
    }
    pause(2000); // the model loads and the recorder warms up
    std::printf("ready:           %s\n", memoryLine().c_str());

    int deliveredOnce = 0;
    int nothingHeard = 0;
    int wrongText = 0;
    int clipboardLost = 0;
    long firstRss = 0;
    long firstFds = 0;
    long settingsOpenMs = 0;
    QElapsedTimer total;
    total.start();
    for (int round = 1; round <= dictations; ++round) {
        field.clear();
        const QString users = QStringLiteral("the user's clipboard %1").arg(round);
        QGuiApplication::clipboard()->setText(users);
        const int before = delivered;

        XTestFakeKeyEvent(keyboard, hotkeyKey, True, CurrentTime);
        XFlush(keyboard);
        pause(1300); // held alone, speaking (on-device recognition wants a second or more)
        const double heardDuration = recorder.recordingDuration();
        const float heardPeak = recorder.peakAudioLevel();
        XTestFakeKeyEvent(keyboard, hotkeyKey, False, CurrentTime);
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
        if (round % settingsEvery == 0) {
            // A look at the settings: open, a second to read, closed; then back to the editor.
            settingsOpenMs = openSettings(settings);
            pause(1000);
            closeSettings(settings);
            pause(300);
            if (!focus(field)) {
                std::fprintf(stderr, "the text field did not get the focus back\n");
                return 1;
            }
        }
        if (round == 1 || round % settingsEvery == 0 || round == dictations) {
            std::printf("dictation %4d  %6.1f s  %s  fds %ld  delivered once %d  nothing heard %d  "
                        "wrong %d  clipboard lost %d",
                        round, static_cast<double>(total.elapsed()) / 1000.0, memoryLine().c_str(),
                        openDescriptors(), deliveredOnce, nothingHeard, wrongText, clipboardLost);
            if (round % settingsEvery == 0) {
                std::printf("  settings shown in %ld ms", settingsOpenMs);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("first: RSS %ld KiB, fds %ld; last: RSS %ld KiB, fds %ld; %.2f dictations/min\n",
                firstRss, firstFds, residentKiB(), openDescriptors(),
                dictations * 60000.0 / static_cast<double>(total.elapsed()));
    // What is left once the allocator gives its free pages back: the rest is held, not loose.
    const long beforeTrim = residentKiB();
    QElapsedTimer trimming;
    trimming.start();
    HeapTrim::releaseFreePages();
    const auto trimMs = static_cast<double>(trimming.nsecsElapsed()) / 1e6;
    std::printf("trimmed now (%.1f ms): RSS %ld -> %ld KiB; %s\n", trimMs, beforeTrim,
                residentKiB(), memoryLine().c_str());
    speaker.kill();
    speaker.waitForFinished();
    shell.shutdown();
    XCloseDisplay(keyboard);
    return wrongText == 0 && clipboardLost == 0 ? 0 : 1;
}
