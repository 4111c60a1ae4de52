/*
 * Builds the tray menu first and then either a tray icon that shows it or, without a tray host, a
 * fallback window whose buttons reuse the menu's actions. AppState, TranscriptHistory and
 * UpdaterService signals all lead to refresh() or refreshHistory(), which rewrite the status line,
 * icon, tooltip, enabled states and history entries from the current state. The menu entries do
 * nothing themselves beyond the clipboard copy from History: they emit signals that the
 * application connects to its services.
 */
#include "app/TrayController.hpp"

#include "app/Platform/Clipboard/Clipboard.hpp"
#include "app/Services/UpdaterService.hpp"
#include "app/State/AppState.hpp"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdio>

namespace quillo::app {

namespace {

// A transcript as one short menu line.
QString menuLine(const QString& transcript) {
    // Sixty characters with the ellipsis: a 75-character transcript keeps its first 59 characters
    // and gains the ellipsis, 60 in all.
    constexpr qsizetype longest = 60;
    QString line = transcript.simplified();
    if (line.size() > longest) {
        line = line.left(longest - 1) + QChar(0x2026);
    }
    // A single "&" would underline the next letter as a shortcut.
    return line.replace(u'&', QStringLiteral("&&"));
}

// A 16-pixel transparent square with an 8-pixel disc at (4, 4), so the dot sits centred with a
// 4-pixel margin on each side.
QIcon statusDot(const QColor& color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
    return QIcon(pixmap);
}

} // namespace

TrayController::TrayController(AppState& appState, UpdaterService& updater, QObject* parent)
    : QObject(parent), appState_(appState), updater_(updater),
      idleIcon_(QIcon(QStringLiteral(":/quillo/icons/quillo-mic.svg"))),
      recordingIcon_(QIcon(QStringLiteral(":/quillo/icons/quillo-mic-recording.svg"))),
      busyIcon_(QIcon(QStringLiteral(":/quillo/icons/quillo-mic-busy.svg"))) {
    // Must come first: the tray takes menu_ as its context menu, and the fallback window's buttons
    // reuse the paste, learn and history actions made here.
    buildMenu();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(idleIcon_, this);
        tray_->setToolTip(QStringLiteral("Quillo"));
        tray_->setContextMenu(menu_.get());
        connect(tray_, &QSystemTrayIcon::activated, this, &TrayController::openMenu);
        tray_->show();
    } else {
        std::fputs("Quillo: this desktop has no system tray; showing the Quillo window instead.\n",
                   stderr);
        buildFallbackWindow();
    }
    // Every state change that can alter the status line, icon or enabled entries leads to one full
    // refresh; history changes rebuild only the submenu.
    connect(&appState_, &AppState::recordingStateChanged, this, &TrayController::refresh);
    connect(&appState_, &AppState::hotkeyConfigChanged, this, &TrayController::refresh);
    connect(&appState_, &AppState::lastTranscriptChanged, this, &TrayController::refresh);
    connect(&appState_, &AppState::hotkeyAccessAdviceChanged, this, &TrayController::refresh);
    connect(&appState_, &AppState::microphoneNoticeChanged, this, &TrayController::refresh);
    connect(&appState_.history(), &TranscriptHistory::changed, this,
            &TrayController::refreshHistory);
    // Called once here so the submenu is filled before any history change arrives; refresh() at
    // the end does the same for the status line.
    refreshHistory();
    connect(&updater_, &UpdaterService::canCheckForUpdatesChanged, this, &TrayController::refresh);
    connect(&updater_, &UpdaterService::updateCheckFinished, this,
            [this](const UpdateCheckResult& result) { showNotice(result.description()); });
    refresh();
}

TrayController::~TrayController() = default;

// With no hotkey the idle and locked-recording lines point to "quillo --toggle" instead of a key
// symbol; an unlocked recording is held down, so it names no way to stop.
QString TrayController::statusText(const RecordingState& state,
                                   const std::optional<HotkeyConfig>& hotkey) {
    switch (state.kind()) {
    case RecordingState::Kind::Idle:
        return hotkey ? QStringLiteral("Ready \u2014 Hold ") + hotkey->symbol() +
                            QStringLiteral(" to record")
                      : QStringLiteral("Ready \u2014 \"quillo --toggle\" starts a dictation");
    case RecordingState::Kind::Recording:
        if (!state.locked()) {
            return QStringLiteral("Recording...");
        }
        return hotkey
                   ? QStringLiteral("Recording (") + hotkey->symbol() + QStringLiteral(" to stop)")
                   : QStringLiteral("Recording (\"quillo --toggle\" or its shortcut to stop)");
    case RecordingState::Kind::Transcribing:
        return QStringLiteral("Transcribing...");
    case RecordingState::Kind::Processing:
        return QStringLiteral("Processing...");
    case RecordingState::Kind::Success:
        return QStringLiteral("Done");
    case RecordingState::Kind::Error:
        return state.text();
    }
    // Reached only for a kind outside the cases above, giving an empty line.
    return {};
}

// Three colours for three groups: resting or finished, working on the audio, and recording or
// failed.
QColor TrayController::statusColor(const RecordingState& state) {
    switch (state.kind()) {
    case RecordingState::Kind::Idle:
    case RecordingState::Kind::Success:
        return QColor(0x30, 0xa4, 0x6c);
    case RecordingState::Kind::Transcribing:
    case RecordingState::Kind::Processing:
        return QColor(0xf5, 0xa5, 0x24);
    case RecordingState::Kind::Recording:
    case RecordingState::Kind::Error:
        return QColor(0xe5, 0x48, 0x4d);
    }
    return Qt::gray;
}

void TrayController::buildMenu() {
    // Held by a unique_ptr, not parented: a QMenu is a top-level widget, and the actions and
    // submenu added below are owned by it.
    menu_ = std::make_unique<QMenu>();
    statusAction_ = menu_->addAction(QString());
    // Disabled so the status line reads as text and cannot be clicked.
    statusAction_->setEnabled(false);
    menu_->addSeparator();
    // No shortcut labels: a tray menu never holds the keyboard focus that would make them work.
    pasteAction_ = menu_->addAction(QIcon::fromTheme(QStringLiteral("edit-paste")),
                                    QStringLiteral("Paste Last Transcript"));
    connect(pasteAction_, &QAction::triggered, this, &TrayController::pasteLastTranscriptRequested);
    historyMenu_ = menu_->addMenu(QIcon::fromTheme(QStringLiteral("document-open-recent")),
                                  QStringLiteral("History"));
    learnAction_ = menu_->addAction(QIcon::fromTheme(QStringLiteral("list-add")),
                                    QStringLiteral("Learn Selection"));
    connect(learnAction_, &QAction::triggered, this, &TrayController::learnSelectionRequested);
    menu_->addSeparator();
    auto* settings = menu_->addAction(QIcon::fromTheme(QStringLiteral("preferences-system")),
                                      QStringLiteral("Settings..."));
    connect(settings, &QAction::triggered, this, &TrayController::settingsRequested);
    updateAction_ = menu_->addAction(QIcon::fromTheme(QStringLiteral("view-refresh")),
                                     QStringLiteral("Check for Updates\u2026"));
    // Goes straight to the updater; whether it is shown or clickable is set in refresh().
    connect(updateAction_, &QAction::triggered, &updater_, &UpdaterService::checkForUpdates);
    menu_->addSeparator();
    auto* quit = menu_->addAction(QIcon::fromTheme(QStringLiteral("application-exit")),
                                  QStringLiteral("Quit Quillo"));
    connect(quit, &QAction::triggered, this, &TrayController::quitRequested);
}

void TrayController::buildFallbackWindow() {
    fallback_ = std::make_unique<QWidget>();
    fallback_->setWindowTitle(QStringLiteral("Quillo"));
    auto* layout = new QVBoxLayout(fallback_.get());
    auto* note = new QLabel(
        QStringLiteral("This desktop shows no tray icons, so Quillo lives in this window.\n"
                       "Dictation works while it is open; closing it quits Quillo."));
    note->setWordWrap(true);
    layout->addWidget(note);
    // The status line may hold the advice on getting a hotkey, a long sentence: it wraps, and
    // the window keeps a width that fits any screen.
    fallbackStatus_ = new QLabel;
    fallbackStatus_->setWordWrap(true);
    fallbackStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(fallbackStatus_);
    auto* buttons = new QHBoxLayout;
    // These are the menu's own actions, so a button greys out whenever refresh() disables its
    // entry.
    for (QAction* action : {pasteAction_, learnAction_}) {
        auto* button = new QToolButton;
        button->setDefaultAction(action); // follows the entry's enabled state
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        buttons->addWidget(button);
    }
    auto* history = new QToolButton;
    history->setDefaultAction(historyMenu_->menuAction()); // the same submenu, enabled alike
    history->setPopupMode(QToolButton::InstantPopup);
    history->setToolButtonStyle(Qt::ToolButtonTextOnly);
    buttons->addWidget(history);
    auto* settings = new QPushButton(QStringLiteral("Settings..."));
    auto* quit = new QPushButton(QStringLiteral("Quit Quillo"));
    buttons->addWidget(settings);
    buttons->addStretch();
    buttons->addWidget(quit);
    layout->addLayout(buttons);
    connect(settings, &QPushButton::clicked, this, &TrayController::settingsRequested);
    connect(quit, &QPushButton::clicked, this, &TrayController::quitRequested);
    // Qt's own quit-on-close is turned off; closing instead goes through eventFilter, which emits
    // quitRequested so the application quits by the same path as the menu entry.
    fallback_->setAttribute(Qt::WA_QuitOnClose, false);
    fallback_->installEventFilter(this);
    constexpr int fallbackWidth = 520;
    int width = fallbackWidth;
    // At most 520 pixels, and 40 less than the screen's usable width: on a 480-pixel-wide screen
    // the window is 440 wide.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        width = std::min(width, screen->availableGeometry().width() - 40);
    }
    // heightForWidth() gives -1 when the layout has no width-dependent height; the size hint's
    // height is used then.
    const int height = fallback_->heightForWidth(width);
    fallback_->resize(width, height > 0 ? height : fallback_->sizeHint().height());
    fallback_->show();
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
    // Only the fallback window's close is acted on, and the event still passes on unchanged, so
    // the window closes as usual.
    if (watched == fallback_.get() && event->type() == QEvent::Close) {
        emit quitRequested(); // the window is Quillo's only face here
    }
    return QObject::eventFilter(watched, event);
}

void TrayController::refresh() {
    const auto state = appState_.recordingState();
    // The notes below apply only while idle, and the first that holds wins: setup needed, then no
    // hotkey, then another microphone, then the ordinary status. While idle with advice "X", the
    // line reads "No hotkey — X".
    const bool waitingForSetup = setupNeeded_ && state.kind() == RecordingState::Kind::Idle;
    // Without a hotkey, "Hold ... to record" would be untrue: the line says how to get one.
    const QString advice = appState_.hotkeyAccessAdvice();
    const bool noHotkey = !advice.isEmpty() && state.kind() == RecordingState::Kind::Idle;
    // Dictation works, from another microphone than the chosen one: said while idle.
    const QString microphoneNotice = appState_.microphoneNotice();
    const bool otherMicrophone =
        !microphoneNotice.isEmpty() && state.kind() == RecordingState::Kind::Idle;
    const QString text =
        waitingForSetup ? QStringLiteral("Setup needed \u2014 open Settings to finish it")
        : noHotkey      ? QStringLiteral("No hotkey \u2014 ") + advice
        : otherMicrophone
            ? microphoneNotice
            : statusText(state,
                         advice.isEmpty() ? std::optional(appState_.hotkeyConfig()) : std::nullopt);
    statusAction_->setText(text);
    statusAction_->setIcon(
        statusDot(noHotkey || otherMicrophone ? QColor(0xf5, 0xa5, 0x24) : statusColor(state)));
    pasteAction_->setEnabled(appState_.lastTranscript().has_value());
    // Hidden altogether without an update feed; with one, it is shown but greyed out while the
    // updater cannot check.
    updateAction_->setVisible(updater_.hasFeed());
    updateAction_->setEnabled(updater_.canCheckForUpdates());
    if (tray_ != nullptr) {
        const bool recording = state.isRecording();
        const bool busy = state.kind() == RecordingState::Kind::Transcribing ||
                          state.kind() == RecordingState::Kind::Processing;
        // Recording wins over busy; every other kind, including Success and Error, shows the idle
        // icon.
        tray_->setIcon(recording ? recordingIcon_ : busy ? busyIcon_ : idleIcon_);
        tray_->setToolTip(QStringLiteral("Quillo \u2014 ") + text);
    }
    // A null QPointer in tray mode, since the label exists only in the fallback window.
    if (fallbackStatus_) {
        fallbackStatus_->setText(text);
        // A longer line wraps onto more rows: the window grows down to show them all.
        const int needed = fallback_->heightForWidth(fallback_->width());
        if (needed > fallback_->height()) {
            fallback_->resize(fallback_->width(), needed);
        }
    }
}

void TrayController::refreshHistory() {
    // Rebuilt from scratch on every change; clear() deletes the old entry actions, which the
    // submenu owns.
    historyMenu_->clear();
    const QStringList& entries = appState_.history().entries();
    // The fallback window's History button shares this action, so it greys out too when there are
    // no entries.
    historyMenu_->menuAction()->setEnabled(!entries.isEmpty());
    for (const QString& transcript : entries) {
        auto* copy = historyMenu_->addAction(menuLine(transcript));
        copy->setToolTip(transcript);
        // Captures its own copy of the transcript, so the entry still copies the same text if the
        // history changes before it is clicked.
        connect(copy, &QAction::triggered, this, [transcript] {
            Clipboard& clipboard = Clipboard::forSession();
            clipboard.offer(transcript);
            clipboard.forgetOffer(); // the user's to paste now, not an offer to take back
        });
    }
    historyMenu_->addSeparator();
    auto* clear = historyMenu_->addAction(QIcon::fromTheme(QStringLiteral("edit-clear-history")),
                                          QStringLiteral("Clear History"));
    connect(clear, &QAction::triggered, &appState_.history(), &TranscriptHistory::clear);
}

void TrayController::openMenu(QSystemTrayIcon::ActivationReason reason) {
    // Only a left-click Trigger is handled, and never while the menu is already open, so a second
    // click does not pop it up again.
    if (reason != QSystemTrayIcon::Trigger || menu_->isVisible()) {
        return; // a right click opens the context menu by itself
    }
    // At the pointer, which is on the icon: Qt's idea of the icon's geometry is not in screen
    // coordinates for an embedded (XEmbed) icon.
    menu_->popup(QCursor::pos());
}

void TrayController::setSetupNeeded(bool needed) {
    // refresh() right away, because the status line's first rule depends on this flag.
    setupNeeded_ = needed;
    refresh();
}

void TrayController::showNotice(const QString& text) {
    // The dialog is used both without a tray and where the tray cannot show messages; it has no
    // parent.
    if (tray_ != nullptr && QSystemTrayIcon::supportsMessages()) {
        tray_->showMessage(QStringLiteral("Quillo"), text);
    } else {
        QMessageBox::information(nullptr, QStringLiteral("Quillo"), text);
    }
}

} // namespace quillo::app
