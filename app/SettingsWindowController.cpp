#include "app/SettingsWindowController.hpp"

#include "app/Models/AppState.hpp"
#include "app/Services/ApiTokenSource.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <utility>

namespace quillo::app {

namespace {

// The modifier keys a hotkey may be, by their stored codes.
constexpr std::array<std::pair<std::uint16_t, const char*>, 10> hotkeyChoices{{
    {58, "Left Alt"},
    {61, "Right Alt"},
    {59, "Left Ctrl"},
    {62, "Right Ctrl"},
    {56, "Left Shift"},
    {60, "Right Shift"},
    {55, "Left Super"},
    {54, "Right Super"},
    {57, "Caps Lock"},
    {63, "Fn (keyboards that report it)"},
}};

QCheckBox* boundCheckBox(const QString& text, bool value, std::function<void(bool)> store) {
    auto* box = new QCheckBox(text);
    box->setChecked(value);
    QObject::connect(box, &QCheckBox::toggled, box, std::move(store));
    return box;
}

} // namespace

SettingsWindowController::SettingsWindowController(AppState& appState,
                                                   std::function<bool()> modelInstalled,
                                                   QObject* parent)
    : QObject(parent), appState_(appState), modelInstalled_(std::move(modelInstalled)) {}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::show() {
    if (!window_) {
        build();
    }
    refreshModelNotice();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void SettingsWindowController::build() {
    window_ = std::make_unique<QWidget>();
    window_->setObjectName(QStringLiteral("settings"));
    window_->setWindowTitle(QStringLiteral("Settings"));
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window_.get());

    modelNotice_ = new QWidget;
    auto* noticeLayout = new QVBoxLayout(modelNotice_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    auto* noticeText = new QLabel(QStringLiteral(
        "The on-device speech model is not installed yet. Install it with "
        "\u201cquillo-models download\u201d, or dictate through the cloud proxy meanwhile."));
    noticeText->setWordWrap(true);
    auto* goOn = new QPushButton(QStringLiteral("Continue with Cloud Transcription"));
    connect(goOn, &QPushButton::clicked, this, [this] {
        emit onboardingCompleted();
        refreshModelNotice();
    });
    noticeLayout->addWidget(noticeText);
    noticeLayout->addWidget(goOn, 0, Qt::AlignLeft);
    layout->addWidget(modelNotice_);

    auto* form = new QFormLayout;
    hotkey_ = new QComboBox;
    for (const auto& [code, name] : hotkeyChoices) {
        hotkey_->addItem(QString::fromUtf8(name), code);
    }
    const int current = hotkey_->findData(appState_.hotkeyConfig().keyCode);
    hotkey_->setCurrentIndex(current >= 0 ? current : 0);
    connect(hotkey_, &QComboBox::currentIndexChanged, this, [this](int index) {
        appState_.setHotkeyConfig(
            HotkeyConfig(static_cast<std::uint16_t>(hotkey_->itemData(index).toUInt())));
        if (appState_.onHotkeyChanged) {
            appState_.onHotkeyChanged();
        }
    });
    form->addRow(QStringLiteral("Hotkey"), hotkey_);
    form->addRow(boundCheckBox(QStringLiteral("AI Formatting"), appState_.enableFormatting(),
                               [this](bool on) { appState_.setEnableFormatting(on); }));
    form->addRow(boundCheckBox(QStringLiteral("Mute While Recording"), appState_.muteSystemAudio(),
                               [this](bool on) { appState_.setMuteSystemAudio(on); }));
    form->addRow(boundCheckBox(QStringLiteral("Indicator at the Top Edge"),
                               appState_.useNotchMode(),
                               [this](bool on) { appState_.setUseNotchMode(on); }));

    // The token is written to the Secret Service only; the field never shows a stored one.
    token_ = new QLineEdit;
    token_->setEchoMode(QLineEdit::Password);
    token_->setPlaceholderText(QStringLiteral("stored in your keyring"));
    auto* saveToken = new QPushButton(QStringLiteral("Save"));
    connect(saveToken, &QPushButton::clicked, this, &SettingsWindowController::saveToken);
    auto* tokenRow = new QHBoxLayout;
    tokenRow->addWidget(token_);
    tokenRow->addWidget(saveToken);
    form->addRow(QStringLiteral("Proxy API token"), tokenRow);
    tokenStatus_ = new QLabel;
    form->addRow(QString(), tokenStatus_);
    layout->addLayout(form);

    window_->adjustSize();
    window_->setFixedSize(window_->sizeHint());
    if (auto* screen = QGuiApplication::primaryScreen()) {
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
}

void SettingsWindowController::refreshModelNotice() {
    if (modelNotice_) {
        modelNotice_->setVisible(!modelInstalled_());
    }
}

void SettingsWindowController::saveToken() {
    const QString token = token_->text();
    token_->clear();
    tokenStatus_->setText(QStringLiteral("Saving\u2026"));
    ApiTokenSource::save(this, token, [this](ApiTokenSource::SaveResult result) {
        tokenStatus_->setText(result ? QStringLiteral("Saved to your keyring.")
                                     : result.error().description());
    });
}

} // namespace quillo::app
