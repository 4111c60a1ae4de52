#include "app/VessoApp.hpp"

#include "app/AppDelegate.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Platform/InstanceBus.hpp"
#include "app/Platform/TerminationSignals.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/SettingsWindowController.hpp"
#include "app/TrayController.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

#ifndef QUILLO_VERSION
#define QUILLO_VERSION "0.0.0"
#endif

namespace quillo::app {

namespace {

void describeApplication() {
    QApplication::setOrganizationName(QStringLiteral("Quillo"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quillo"));
    // A tray application: closing the settings window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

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
    QApplication application(argc, argv);
    describeApplication();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Push-to-talk dictation for the desktop."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption toggle(
        QStringLiteral("toggle"),
        QStringLiteral("Start or stop a hands-free dictation in the running Quillo."));
    parser.addOption(toggle);
    parser.process(application);

    InstanceBus bus;
    const auto claim = bus.claim();
    if (claim == InstanceBus::Claim::AlreadyRunning) {
        if (parser.isSet(toggle)) {
            return forwardToggle();
        }
        std::fputs("Quillo is already running.\n", stderr);
        return 0;
    }
    if (claim == InstanceBus::Claim::NoBus) {
        std::fputs("quillo: no D-Bus session bus; --toggle and the single-instance check are "
                   "unavailable.\n",
                   stderr);
    }

    auto& appState = AppState::shared();

    AppDelegate delegate;
    TrayController tray(appState, UpdaterService::shared());
    SettingsWindowController settings(SettingsWindowController::Dependencies::application());

    auto& notifications = NotificationCenter::shared();
    QObject::connect(&tray, &TrayController::settingsRequested, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&tray, &TrayController::quitRequested, &application, &QApplication::quit);
    QObject::connect(&notifications, &NotificationCenter::openSettingsForOnboarding, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&notifications, &NotificationCenter::onboardingComplete, &delegate,
                     &AppDelegate::setupHotkeyIfNeeded);
    QObject::connect(&bus, &InstanceBus::toggleRequested, &delegate,
                     &AppDelegate::toggleLockedDictation);
    TerminationSignals termination;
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
