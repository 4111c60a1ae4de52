/*
 * Starts Quillo: informational flags are answered by a bare QCoreApplication before any display is
 * needed; otherwise a QApplication is set up, the command line parsed and a single instance
 * claimed over the session bus. A second instance only forwards --toggle to the first or reports
 * it and exits. The first instance builds the delegate, tray, settings window and Learn Selection
 * action on the stack, wires the signals between them and its services, and runs the event loop;
 * all are destroyed in reverse order once exec() returns.
 */
#include "app/VessoApp.hpp"

#include "app/AppDelegate.hpp"
#include "app/LearnSelectionAction.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Platform/InstanceBus.hpp"
#include "app/Platform/TerminationSignals.hpp"
#include "app/Services/SelectionService.hpp"
#include "app/Services/TextInjectionService.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/SettingsWindowController.hpp"
#include "app/TrayController.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

#ifndef QUILLO_VERSION
// Used only when the build does not define the version.
#define QUILLO_VERSION "0.0.0"
#endif

namespace quillo::app {

namespace {

void describeApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("Quillo"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLO_VERSION));
}

// Runs describeApplication() too, so the desktop path carries the same names and version as the
// informational one.
void describeDesktopApplication() {
    describeApplication();
    QApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
    QApplication::setDesktopFileName(QStringLiteral("quillo"));
    // A tray application: closing the settings window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

// A single static option, so the isSet() checks in run() test the very object that was registered
// with the parser.
const QCommandLineOption& toggleOption() {
    static const QCommandLineOption option(
        QStringLiteral("toggle"),
        QStringLiteral("Start or stop a hands-free dictation in the running Quillo."));
    return option;
}

void parseArguments(QCommandLineParser& parser, const QCoreApplication& application) {
    parser.setApplicationDescription(QStringLiteral("Push-to-talk dictation for the desktop."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(toggleOption());
    // For --help or --version, process() prints its answer and exits the process.
    parser.process(application);
}

// --version and --help answer without a display, e.g. over ssh or in a package check.
bool asksOnlyForInformation(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--version" || argument == "-v" || argument == "--help" ||
            argument == "-h" || argument == "--help-all") {
            return true;
        }
    }
    return false;
}

// Exit status 1 when the running instance cannot be reached, with the bus's reason on stderr; 0
// once it was asked to toggle.
int forwardToggle() {
    QString error;
    if (!InstanceBus::requestToggle(&error)) {
        std::fprintf(stderr, "quillo: could not reach the running Quillo: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}

} // namespace

int VessoApp::run(int argc, char** argv) {
    if (asksOnlyForInformation(argc, argv)) {
        const QCoreApplication information(argc, argv);
        describeApplication();
        QCommandLineParser parser;
        parseArguments(parser, information); // prints and exits
        // Kept for the compiler; process() has already exited by now.
        return 0;
    }
    QApplication application(argc, argv);
    describeDesktopApplication();
    QCommandLineParser parser;
    parseArguments(parser, application);
    const QCommandLineOption& toggle = toggleOption();

    InstanceBus bus;
    const auto claim = bus.claim();
    // A second instance never builds any window: with --toggle it forwards the request and exits
    // with that result, otherwise it reports and exits with 0.
    if (claim == InstanceBus::Claim::AlreadyRunning) {
        if (parser.isSet(toggle)) {
            return forwardToggle();
        }
        std::fputs("Quillo is already running.\n", stderr);
        return 0;
    }
    // Without a session bus the program still runs, only with no single-instance check and no way
    // for another process to toggle it.
    if (claim == InstanceBus::Claim::NoBus) {
        std::fputs("quillo: no D-Bus session bus; --toggle and the single-instance check are "
                   "unavailable.\n",
                   stderr);
    }

    auto& appState = AppState::shared();

    AppDelegate delegate;
    // The tray is built before the settings window and the signal wiring, so its status line and
    // menu exist from the start.
    TrayController tray(appState, UpdaterService::shared());
    SettingsWindowController settings(SettingsWindowController::Dependencies::application());

    auto& notifications = NotificationCenter::shared();
    QObject::connect(&tray, &TrayController::settingsRequested, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&tray, &TrayController::quitRequested, &application, &QApplication::quit);
    QObject::connect(&tray, &TrayController::pasteLastTranscriptRequested, &appState, [&appState] {
        // Does nothing when there is no transcript yet; the tray also disables this entry then.
        if (const auto text = appState.lastTranscript()) {
            TextInjectionService::typeText(*text);
        }
    });
    // Made now rather than at the first Learn Selection, so that it already knows which
    // application the user worked in last.
    LearnSelectionAction learnSelection(appState, SelectionService::shared());
    QObject::connect(&tray, &TrayController::learnSelectionRequested, &learnSelection,
                     &LearnSelectionAction::trigger);
    QObject::connect(&learnSelection, &LearnSelectionAction::toastRequested, &tray,
                     [&tray](const LearnSelectionToast& toast) { tray.showNotice(toast.message); });
    QObject::connect(&notifications, &NotificationCenter::openSettingsForOnboarding, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&notifications, &NotificationCenter::onboardingComplete, &delegate,
                     &AppDelegate::setupHotkeyIfNeeded);
    QObject::connect(&bus, &InstanceBus::toggleRequested, &delegate,
                     &AppDelegate::toggleLockedDictation);
    TerminationSignals termination;
    // A termination signal ends the program through quit(), so aboutToQuit and its cleanup run as
    // for Quit Quillo.
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &application,
                     &QApplication::quit);
    QObject::connect(&application, &QApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);

    delegate.applicationDidFinishLaunching();
    if (parser.isSet(toggle)) {
        // Started by the shortcut itself: begin the dictation it asked for once we are up.
        QTimer::singleShot(0, &delegate, &AppDelegate::toggleLockedDictation);
    }
    return application.exec();
}

} // namespace quillo::app
