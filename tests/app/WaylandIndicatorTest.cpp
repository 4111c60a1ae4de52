// The capsule, the band and the toast on a real Wayland compositor (a headless sway): drawn onto
// its overlay layer, seen in captures of its screen (grim), never taking the keyboard from the
// focused application, and the toast's "Undo" clicked with a real (virtual) pointer.
#include "app/Indicators/IndicatorWindow.hpp"
#include "app/Indicators/LayerShellIndicator.hpp"
#include "app/Indicators/NotchWindowController.hpp"
#include "app/Indicators/OverlayWindowController.hpp"
#include "app/Indicators/ToastWindowController.hpp"
#include "app/Platform/Wayland/WaylandConnection.hpp"
#include "app/Services/Delivery/TextInjectionService.hpp"
#include "app/State/AppState.hpp"
#include "app/ViewEngine.hpp"
#include "app/support/HeadlessSway.hpp"
#include "app/support/TestDesktop.hpp"
#include "app/support/WaylandTextField.hpp"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <wlr-virtual-pointer-unstable-v1-client.h>

#include <memory>

namespace quillo::app {
namespace {

using testing::HeadlessSway;
using testing::WaylandTextField;

// The headless output (tests/harness/headless-sway.sh).
constexpr int outputWidth = 1024;
constexpr int outputHeight = 768;

// The item named `name` in the visual tree under `root` (the view's items keep their QObject
// parents when they move to the off-screen window).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// A pointer of the test's own on the compositor's seat, moved to places on the output.
class VirtualPointer {
public:
    VirtualPointer() {
        auto wayland = WaylandConnection::connect();
        EXPECT_TRUE(wayland.hasValue());
        if (!wayland) {
            return;
        }
        wayland_ = std::move(*wayland);
        manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wayland_->bind(zwlr_virtual_pointer_manager_v1_interface, 1));
        EXPECT_NE(manager_, nullptr);
        if (manager_ != nullptr) {
            pointer_ =
                zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, wayland_->seat());
            EXPECT_TRUE(wayland_->roundtrip());
        }
    }
    ~VirtualPointer() {
        if (pointer_ != nullptr) {
            zwlr_virtual_pointer_v1_destroy(pointer_);
        }
        if (manager_ != nullptr) {
            zwlr_virtual_pointer_manager_v1_destroy(manager_);
        }
        if (wayland_) {
            (void)wayland_->roundtrip();
        }
    }
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    void click(QPoint at) {
        ASSERT_NE(pointer_, nullptr);
        zwlr_virtual_pointer_v1_motion_absolute(
            pointer_, time(), static_cast<std::uint32_t>(at.x()),
            static_cast<std::uint32_t>(at.y()), outputWidth, outputHeight);
        zwlr_virtual_pointer_v1_frame(pointer_);
        for (const auto state :
             {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
            zwlr_virtual_pointer_v1_button(pointer_, time(), BTN_LEFT, state);
            zwlr_virtual_pointer_v1_frame(pointer_);
        }
        ASSERT_TRUE(wayland_->roundtrip());
    }

private:
    std::uint32_t time() { return ++time_; }

    std::unique_ptr<WaylandConnection> wayland_;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    std::uint32_t time_ = 0;
};

class WaylandIndicatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // What the application does on such a desktop before its first window.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // Qt itself runs on an X server of its own (never destroyed: its font caches would show
        // up as leaks); the indicators go to the compositor all the same.
        testing::desktopApplication();
        sway_ = std::make_unique<HeadlessSway>();
    }
    static void TearDownTestSuite() {
        sway_.reset();
        // The test application lives on to the end of the process; its QML engine need not.
        delete &ViewEngine::shared();
    }

    void SetUp() override {
        ASSERT_TRUE(sway_->isRunning()) << sway_->log().toStdString();
        ASSERT_TRUE(IndicatorWindow::usesLayerShell());
        ASSERT_TRUE(dir_.isValid());
        appState_ = std::make_unique<AppState>(
            std::make_unique<QSettings>(dir_.filePath("settings.ini"), QSettings::IniFormat));
    }

    // The compositor's screen as the user sees it, after `wait` for animations to end. With
    // QUILLO_SCREENSHOT_DIR set, it is also saved there as `name`.png.
    QImage capture(const char* name, int wait = 600) {
        QTest::qWait(wait);
        const QString file = dir_.filePath(QStringLiteral("screen.png"));
        QProcess grim;
        grim.start(QStringLiteral("grim"), {file});
        EXPECT_TRUE(QTest::qWaitFor([&] { return grim.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(grim.exitCode(), 0) << grim.readAllStandardError().toStdString();
        QImage image(file);
        EXPECT_EQ(image.size(), QSize(outputWidth, outputHeight));
        if (const QByteArray dir = qgetenv("QUILLO_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QDir().mkpath(QString::fromUtf8(dir));
            image.save(QString::fromUtf8(dir) + QStringLiteral("/wayland-%1.png").arg(name));
        }
        return image.convertToFormat(QImage::Format_RGB32);
    }

    // How many pixels of `area` are the indicators' near-black (the text field behind them is
    // light grey).
    static int darkPixels(const QImage& image, const QRect& area) {
        int dark = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                dark += qGray(image.pixel(x, y)) < 40 ? 1 : 0;
            }
        }
        return dark;
    }

    static inline std::unique_ptr<HeadlessSway> sway_;
    QTemporaryDir dir_;
    std::unique_ptr<AppState> appState_;
};

TEST_F(WaylandIndicatorTest, ChoosesTheOverlayLayerWhereOfferedAndXWaylandElsewhere) {
    const QByteArray display = qgetenv("WAYLAND_DISPLAY");
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool hadPlatform = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const bool hadX11 = qEnvironmentVariableIsSet("DISPLAY");
    qputenv("DISPLAY", hadX11 ? qgetenv("DISPLAY") : QByteArray(":99"));

    qunsetenv("QT_QPA_PLATFORM");
    IndicatorWindow::chooseForSession(); // sway offers a layer shell
    EXPECT_EQ(QQuickWindow::sceneGraphBackend(), "software");
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_QPA_PLATFORM"));

    // A compositor without one (GNOME's): Quillo's windows go through XWayland...
    qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    IndicatorWindow::chooseForSession();
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), "xcb");
    // ...unless the user chose Qt's platform.
    qputenv("QT_QPA_PLATFORM", "wayland");
    IndicatorWindow::chooseForSession();
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), "wayland");

    qputenv("WAYLAND_DISPLAY", display);
    if (hadPlatform) {
        qputenv("QT_QPA_PLATFORM", platform);
    } else {
        qunsetenv("QT_QPA_PLATFORM");
    }
    if (!hadX11) {
        qunsetenv("DISPLAY");
    }
}

TEST_F(WaylandIndicatorTest, CapsuleAndBandShowOverTheFocusedApplicationWhichKeepsTheKeyboard) {
    WaylandTextField field;
    ASSERT_TRUE(field.awaitLine("focused")) << field.transcript();
    const QImage before = capture("field", 0);

    appState_->setRecordingState(RecordingState::recording(1, false));
    appState_->setAudioLevel(0.8f);
    OverlayWindowController overlay(*appState_);
    ASSERT_NE(overlay.indicator()->layerShell(), nullptr);
    overlay.show();
    // Centred 50 px below the top of the screen, 36 px high: a dark capsule where the field's
    // window was light.
    const QSize capsule = overlay.panel()->size();
    const QRect capsuleArea((outputWidth - capsule.width()) / 2 + 4, 50 + 4, capsule.width() - 8,
                            capsule.height() - 8);
    QImage shown = capture("capsule");
    EXPECT_EQ(darkPixels(before, capsuleArea), 0);
    EXPECT_GT(darkPixels(shown, capsuleArea), capsuleArea.width() * capsuleArea.height() / 2);
    EXPECT_EQ(darkPixels(shown, capsuleArea.translated(0, 60)), 0) << "nothing drawn below it";
    EXPECT_FALSE(field.printed("unfocused")) << field.transcript();

    // The words so far widen the capsule on the layer too, about its centre, and it is drawn
    // whole at its new size.
    appState_->setLivePreviewText(QStringLiteral("Quillo shows the words as you speak them"));
    QTest::qWait(200);
    const QSize wide = overlay.panel()->size();
    EXPECT_GT(wide.width(), capsule.width() + 150);
    const QRect wideArea((outputWidth - wide.width()) / 2 + 4, 50 + 4, wide.width() - 8,
                         wide.height() - 8);
    shown = capture("capsule-live-preview");
    EXPECT_GT(darkPixels(shown, wideArea), wideArea.width() * wideArea.height() / 2);
    const QRect besideLeft(wideArea.left() - 30, wideArea.top(), 20, wideArea.height());
    const QRect besideRight(wideArea.right() + 10, wideArea.top(), 20, wideArea.height());
    EXPECT_EQ(darkPixels(shown, besideLeft) + darkPixels(shown, besideRight), 0) << "centred";
    appState_->setLivePreviewText({});

    // The band hangs from the very top edge instead.
    overlay.hide();
    NotchWindowController notch(*appState_);
    notch.show();
    shown = capture("band");
    EXPECT_EQ(darkPixels(shown, capsuleArea), 0) << "the capsule is gone";
    const QRect bandArea(outputWidth / 2 - 20, 0, 40, 6);
    EXPECT_EQ(darkPixels(shown, bandArea), bandArea.width() * bandArea.height());

    // The field still has the keyboard: the paste's virtual keyboard reaches it.
    TextInjectionService::typeText("typed under the band");
    EXPECT_TRUE(field.awaitLine("typed under the band")) << field.transcript();
    EXPECT_FALSE(field.printed("unfocused")) << field.transcript();
    notch.hide();
    QTest::qWait(600); // the fade
    EXPECT_EQ(darkPixels(capture("band-gone", 0), bandArea), 0);
}

TEST_F(WaylandIndicatorTest, ToastShowsWithoutTakingFocusAndItsUndoIsClickable) {
    WaylandTextField field;
    ASSERT_TRUE(field.awaitLine("focused")) << field.transcript();
    ToastWindowController toasts;
    int undone = 0;
    toasts.show(
        QStringLiteral("Pasted"), [&] { ++undone; }, 10);
    LayerShellIndicator* layer = toasts.indicator()->layerShell();
    ASSERT_NE(layer, nullptr);
    const QImage shown = capture("toast");
    const QSize size = toasts.window()->size();
    // Its lower edge 80 px below the top of the screen.
    const int capsuleHeight = size.height() - 2 * ToastWindowController::shadowMargin;
    const QRect toastArea(outputWidth / 2 - 10,
                          ToastWindowController::lowerEdgeOffset - capsuleHeight / 2 - 3, 20, 6);
    EXPECT_GT(darkPixels(shown, toastArea), 0);
    EXPECT_FALSE(field.printed("unfocused")) << field.transcript();

    // A click on the toast's icon does nothing; one on "Undo" undoes.
    auto* undoButton = findItem(layer->scene().contentItem(), QStringLiteral("undo"));
    ASSERT_NE(undoButton, nullptr);
    const QPoint toastOrigin((outputWidth - size.width()) / 2,
                             toasts.window()->y() -
                                 IndicatorWindow::targetScreen()->availableGeometry().top());
    const QPoint undoCentre =
        toastOrigin + undoButton->mapToScene(undoButton->boundingRect().center()).toPoint();
    VirtualPointer pointer;
    pointer.click(toastOrigin +
                  QPoint(ToastWindowController::shadowMargin + 12, size.height() / 2));
    QTest::qWait(300);
    EXPECT_EQ(undone, 0);
    pointer.click(undoCentre);
    EXPECT_TRUE(QTest::qWaitFor([&] { return undone == 1; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toasts.isVisible(); }, 2000));
}

} // namespace
} // namespace quillo::app
