#include "app/QuilloApplication.hpp"

#include "app/Dictation/DictationPipeline.hpp"
#include "app/Indicators/IndicatorWindow.hpp"
#include "app/Indicators/NotchWindowController.hpp"
#include "app/Indicators/OverlayWindowController.hpp"
#include "app/Indicators/ToastWindowController.hpp"
#include "app/LearnSelectionAction.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/Platform/Session/InstanceBus.hpp"
#include "app/Platform/Session/TerminationSignals.hpp"
#include "app/Services/Cloud/ApiTokenSource.hpp"
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"
#include "app/Services/Cloud/ChatCompletionsClient.hpp"
#include "app/Services/Cloud/ProxySettings.hpp"
#include "app/Services/Delivery/SelectionService.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/Services/HeapTrim.hpp"
#include "app/Services/Hotkey/HotkeyService.hpp"
#include "app/Services/Media/MediaControlService.hpp"
#include "app/Services/OnDevice/IdleModelUnloader.hpp"
#include "app/Services/OnDevice/ModelPaths.hpp"
#include "app/Services/OnDevice/ParakeetTranscriptionService.hpp"
#include "app/Services/OnDevice/VocabularyBoostFeed.hpp"
#include "app/Services/Recording/AudioRecorderService.hpp"
#include "app/Services/Recording/MicrophoneChoice.hpp"
#include "app/Services/Recording/MicrophoneSources.hpp"
#include "app/Services/Recording/SoundFeedbackService.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/SettingsWindowController.hpp"
#include "app/State/AppState.hpp"
#include "app/State/NotificationCenter.hpp"
#include "app/TrayController.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>
#include <QtDebug>

#include <cstdio>
#include <functional>
#include <utility>

#ifndef QUILLO_VERSION
#define QUILLO_VERSION "0.0.0"
#endif

namespace quillo::app {

namespace {

void describeApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("Quillo"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLO_VERSION));
}

void describeDesktopApplication() {
    describeApplication();
    QApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
    QApplication::setDesktopFileName(QStringLiteral("quillo"));
    // A tray application: closing the settings window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

// A dictation's outcome the user must see even when no tray shows the status line.
void toastOutcomes(QuilloApplication& shell) {
    DictationSession& session = shell.session();
    DictationPipeline& pipeline = shell.pipeline();
    // An error stays longer than a confirmation: it is read, not glanced at.
    constexpr double errorSeconds = 6.0;
    QObject::connect(&pipeline, &DictationPipeline::nothingHeard, &pipeline, [] {
        ToastWindowController::shared().show(QStringLiteral("Nothing heard"), {},
                                             ToastWindowController::defaultDuration,
                                             ToastWindowController::Kind::Notice);
    });
    QObject::connect(&pipeline, &DictationPipeline::dictationFailed, &pipeline,
                     [](const QString& description) {
                         ToastWindowController::shared().show(description, {}, errorSeconds,
                                                              ToastWindowController::Kind::Error);
                     });
    // A lasting loss, so it stays a while; the tray's status line keeps the advice.
    constexpr double adviceSeconds = 10.0;
    QObject::connect(&session, &DictationSession::hotkeyUnavailable, &session,
                     [](const QString& message) {
                         ToastWindowController::shared().show(message, {}, adviceSeconds,
                                                              ToastWindowController::Kind::Notice);
                     });
    // Messages from the services (e.g. the text left on the clipboard where no paste keystroke
    // can be sent): read, so they stay as long as an error does.
    QObject::connect(&NotificationCenter::shared(), &NotificationCenter::toast, &shell,
                     [](const QString& message) {
                         ToastWindowController::shared().show(message, {}, errorSeconds,
                                                              ToastWindowController::Kind::Notice);
                     });
}

// What Learn Selection did: a learned term with its undo (a check mark); nothing selected, a
// full vocabulary or a known term as a notice, not as a success.
void showLearnSelectionToast(LearnSelectionAction& action, const LearnSelectionToast& toast) {
    std::function<void()> undo;
    if (toast.undoWord) {
        undo = [&action, word = *toast.undoWord] { action.undo(word); };
    }
    const auto kind = toast.undoWord ? ToastWindowController::Kind::Confirmation
                                     : ToastWindowController::Kind::Notice;
    ToastWindowController::shared().show(toast.message, std::move(undo),
                                         ToastWindowController::defaultDuration, kind);
}

void reportViewFailure(const char* view, const QString& error) {
    if (!error.isEmpty()) {
        std::fprintf(stderr, "quillo: the %s cannot be shown: %s\n", view, qPrintable(error));
    }
}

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

int forwardToggle() {
    QString error;
    if (!InstanceBus::requestToggle(&error)) {
        std::fprintf(stderr, "quillo: could not reach the running Quillo: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}

} // namespace

QuilloApplication::QuilloApplication(DictationServices services, DictationTimings timings,
                                     QObject* parent)
    : QObject(parent), services_(std::move(services)), timings_(timings),
      session_(services_, timings) {}

QuilloApplication::~QuilloApplication() = default;

void QuilloApplication::createMissingServices() {
    auto& s = services_;
    if (s.mediaControl == nullptr) {
        s.mediaControl = &MediaControlService::shared(); // starts polling the players
    }
    if (s.appState == nullptr) {
        s.appState = &AppState::shared();
    }
    if (s.soundFeedback == nullptr) {
        s.soundFeedback = &SoundFeedbackService::shared();
    }
    if (s.localTranscriptionService == nullptr) {
        s.localTranscriptionService = &ParakeetTranscriptionService::shared();
    }
    if (s.hotkeyService == nullptr) {
        s.hotkeyService = new HotkeyService(this);
    }
    if (s.audioRecorder == nullptr) {
        s.audioRecorder = new AudioRecorderService(this);
    }
    if (s.microphoneSources == nullptr) {
        s.microphoneSources = &MicrophoneSources::shared();
    }
    // A proxy address the user mistyped leaves the cloud clients out; a dictation that needs
    // them then reports why instead of sending anywhere else.
    QSettings settings;
    if (auto baseUrl = ProxySettings::load(settings)) {
        if (s.transcriptionService == nullptr) {
            s.transcriptionService = new AudioTranscriptionsClient(*baseUrl, {}, this);
        }
        if (s.llmService == nullptr) {
            s.llmService = new ChatCompletionsClient(*baseUrl, {}, this);
        }
    }
    if (!s.modelFileExists) {
        s.modelFileExists = [] { return QFile::exists(ModelPaths::parakeetV3()); };
    }
    if (!s.fetchToken) {
        s.fetchToken = [](QObject* context,
                          std::function<void(DictationServices::TokenResult)> done) {
            ApiTokenSource::fetch(context, [done = std::move(done)](auto token) {
                if (token) {
                    done(*token);
                } else {
                    done(Unexpected{token.error().description()});
                }
            });
        };
    }
    if (!s.typeText) {
        s.typeText = [](const QString& text) { TextInjectionService::typeText(text); };
    }
    if (!s.requestInputAccess) {
        // Nothing to ask for on Linux: tell the user how to give access (or bind --toggle).
        s.requestInputAccess = [appState = s.appState] {
            const QString advice = DesktopSession::current().hotkeyAdvice();
            qWarning().noquote() << "Quillo cannot read the keyboard." << advice;
            appState->setHotkeyAccessAdvice(advice);
        };
    }
}

void QuilloApplication::start() {
    createMissingServices();
    connect(services_.appState, &AppState::useNotchModeChanged, &session_,
            &DictationSession::switchIndicator);
    // Before the recorder warms up, so that it warms up on the chosen microphone.
    microphoneChoice_ = std::make_unique<MicrophoneChoice>(
        *services_.appState, *services_.microphoneSources, *services_.audioRecorder);
    // What a dictation freed goes back to the system once it is over.
    heapTrim_ = std::make_unique<HeapTrim>(*services_.appState);
    // The token is looked up now and after every save, never while a dictation waits.
    pipeline().refreshToken();
    ApiTokenSource::whenSaved(this, [this] { pipeline().refreshToken(); });
    connect(&pipeline(), &DictationPipeline::modelNotInstalled, this,
            [] { emit NotificationCenter::shared().openSettingsForOnboarding(); });
    if (services_.localTranscriptionService != nullptr) {
        // Before the load, so the engine starts with the vocabulary.
        vocabularyFeed_ = std::make_unique<VocabularyBoostFeed>(
            *services_.appState, *services_.localTranscriptionService);
        modelUnloader_ = std::make_unique<IdleModelUnloader>(
            *services_.appState, *services_.localTranscriptionService, timings_.minute,
            services_.modelFileExists, &HeapTrim::releaseFreePages);
    }
    const bool modelInstalled = services_.modelFileExists();
    // Without the model, a user who chose cloud transcription once is not asked again.
    if (modelInstalled || services_.appState->cloudTranscriptionChosen()) {
        if (modelInstalled && services_.localTranscriptionService != nullptr) {
            // A failure here shows up when the first dictation is transcribed.
            services_.localTranscriptionService->loadModel([](auto) {});
        }
        // Timers bound to this object never fire after it is gone.
        QTimer::singleShot(timings_.hotkeySetupDelay, this, [this] {
            session_.setupHotkeyIfNeeded();
            services_.soundFeedback->warmup();
            QTimer::singleShot(timings_.recorderRewarmDelay, this,
                               [this] { services_.audioRecorder->warmup(); });
        });
    } else {
        QTimer::singleShot(timings_.onboardingDelay, this,
                           [] { emit NotificationCenter::shared().openSettingsForOnboarding(); });
    }
}

void QuilloApplication::shutdown() {
    session_.shutdown();
}

int QuilloApplication::run(int argc, char** argv) {
    if (asksOnlyForInformation(argc, argv)) {
        const QCoreApplication information(argc, argv);
        describeApplication();
        QCommandLineParser parser;
        parseArguments(parser, information); // prints and exits
        return 0;
    }
    IndicatorWindow::chooseForSession();
    QApplication application(argc, argv);
    describeDesktopApplication();
    QCommandLineParser parser;
    parseArguments(parser, application);
    const QCommandLineOption& toggle = toggleOption();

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

    IndicatorWindow::describeChoice();
    auto& appState = AppState::shared();

    OverlayWindowController overlay(appState);
    NotchWindowController notch(appState);
    reportViewFailure("recording indicator", overlay.loadError());
    reportViewFailure("band at the top edge", notch.loadError());
    reportViewFailure("toast", ToastWindowController::shared().loadError());
    DictationServices parts;
    parts.overlayController = &overlay;
    parts.notchController = &notch;
    QuilloApplication shell(parts);
    DictationSession& session = shell.session();
    toastOutcomes(shell);
    // The capsule stays up a while after a failure, right where the error's toast goes.
    ToastWindowController::shared().keepClearOf([&overlay]() -> QRect {
        return overlay.isVisible() ? overlay.panel()->geometry() : QRect();
    });
    TrayController tray(appState, UpdaterService::shared());
    SettingsWindowController settings(SettingsWindowController::Dependencies::application());

    auto& notifications = NotificationCenter::shared();
    QObject::connect(&tray, &TrayController::settingsRequested, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&tray, &TrayController::quitRequested, &application, &QApplication::quit);
    QObject::connect(&tray, &TrayController::pasteLastTranscriptRequested, &appState, [&appState] {
        if (const auto text = appState.lastTranscript()) {
            TextInjectionService::typeText(*text);
        }
    });
    // A desktop that asks before Quillo may press keys or own the clipboard asks now, not in the
    // middle of the first dictation.
    TextInjectionService::prepareBackends();
    // Made now rather than at the first Learn Selection, so that it already knows which
    // application the user worked in last.
    LearnSelectionAction learnSelection(appState, SelectionService::shared());
    QObject::connect(&tray, &TrayController::learnSelectionRequested, &learnSelection,
                     &LearnSelectionAction::trigger);
    QObject::connect(&learnSelection, &LearnSelectionAction::toastRequested, &learnSelection,
                     [&learnSelection](const LearnSelectionToast& toast) {
                         showLearnSelectionToast(learnSelection, toast);
                     });
    QObject::connect(&notifications, &NotificationCenter::openSettingsForOnboarding, &settings,
                     &SettingsWindowController::show);
    QObject::connect(&notifications, &NotificationCenter::onboardingComplete, &session,
                     &DictationSession::setupHotkeyIfNeeded);
    // Until the onboarding ends the hotkey is not listened to; the tray must not say "Ready".
    QObject::connect(&notifications, &NotificationCenter::openSettingsForOnboarding, &tray,
                     [&tray, &session] { tray.setSetupNeeded(!session.hotkeySetupDone()); });
    QObject::connect(&notifications, &NotificationCenter::onboardingComplete, &tray,
                     [&tray] { tray.setSetupNeeded(false); });
    QObject::connect(&bus, &InstanceBus::toggleRequested, &session,
                     &DictationSession::toggleLockedDictation);
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &application,
                     &QApplication::quit);
    QObject::connect(&application, &QApplication::aboutToQuit, &shell,
                     &QuilloApplication::shutdown);

    shell.start();
    if (parser.isSet(toggle)) {
        // Started by the shortcut itself: begin the dictation it asked for once we are up.
        QTimer::singleShot(0, &session, &DictationSession::toggleLockedDictation);
    }
    return application.exec();
}

} // namespace quillo::app
