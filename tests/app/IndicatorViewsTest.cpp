// The capsule, the band and the toasts on a real X server with a compositor (xcompmgr): each
// state is grabbed from the screen and measured — sizes, places, bar heights, colours — and a
// focused text field in another window keeps its focus and its keys while they show.
// With QUILLO_SCREENSHOT_DIR set, every grab is also saved there as PNG.
#include "app/Indicators/NotchWindowController.hpp"
#include "app/Indicators/OverlayWindowController.hpp"
#include "app/Indicators/ToastWindowController.hpp"
#include "app/Platform/Windows/DesktopCompositor.hpp"
#include "app/State/AppState.hpp"
#include "app/ViewEngine.hpp"
#include "app/support/TestDesktop.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using testing::desktopApplication;
using testing::settle;
using Kind = RecordingState::Kind;

// Must match the backdrop's style sheet in SetUp: cover() measures everything against its blue
// excess over red, 200 - 40 = 160.
const QColor backdropColour(40, 90, 200);
// The capsule's background grey, 0.1 of 255 (25.5) rounded; used as the dark ground when measuring
// its bars.
constexpr int capsuleGrey = 26; // sRGB white 0.1

// Euclidean RGB distance, 0 to about 441; the tests treat under 30 or 40 as the same colour.
double distance(QRgb a, const QColor& b) {
    const double dr = qRed(a) - b.red();
    const double dg = qGreen(a) - b.green();
    const double db = qBlue(a) - b.blue();
    return std::sqrt(dr * dr + dg * dg + db * db);
}

// A grabbed screen, in device pixels, with the ratio to logical pixels.
struct Shot {
    // The grabbed screen in device pixels; positions are divided by dpr to give logical px.
    QImage image;
    double dpr = 1;

    // How much of each pixel is covered by what the views draw, 0..1. Everything they draw is
    // grey (r = g = b, black to white) except small coloured icons, while the backdrop is blue
    // by 160 more than red: a blend keeps (1 - cover) of that difference. Partly covered edge
    // pixels count by their share, so sums give fractional sizes.
    double cover(int x, int y) const {
        // E.g. the pure backdrop (40,90,200) gives 1 - 160/160 = 0, any grey gives 1, and a half
        // blend of backdrop and grey 26 has blue - red = 80, so cover 0.5. Coloured icon pixels
        // can fall outside 0..1 and are clamped.
        const QRgb p = image.pixel(x, y);
        const double blueExcess = backdropColour.blue() - backdropColour.red();
        return std::clamp(1.0 - (qBlue(p) - qRed(p)) / blueExcess, 0.0, 1.0);
    }

    // The box of pixels mostly covered by what the views draw, in logical px.
    QRectF bounds(const QRect& area) const {
        // Sentinels: if no pixel passes, right stays -1 and an empty rect is returned.
        int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                // Above 0.6 keeps only mostly covered pixels, so antialiased fringes do not widen
                // the box by a pixel.
                if (cover(x, y) > 0.6) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        if (right < 0) {
            return {};
        }
        // Right and bottom are inclusive, hence +1; e.g. at dpr 2 columns 100..279 give width 180
        // / 2 = 90 logical px.
        return QRectF(left / dpr, top / dpr, (right - left + 1) / dpr, (bottom - top + 1) / dpr);
    }

    // Width of what is drawn along one device row, summing partial cover, in logical px.
    double rowExtent(int y, int from, int to) const {
        // Partial edge pixels add their share, e.g. at dpr 2, 178 fully covered pixels plus two
        // half-covered ends sum to 179, i.e. 89.5 logical px.
        double sum = 0;
        for (int x = from; x <= to; ++x) {
            sum += cover(x, y);
        }
        return sum / dpr;
    }

    // Bright upright bars on a dark ground inside `area`: each run of lit columns is one bar;
    // its area divided by the bar width is its height (logical px).
    struct Run {
        int left, right;
        double area;
    };
    // ground and lit are the green values of the background and of a fully lit bar; each pixel's
    // share between them is summed down the column, giving how many device pixels of that column
    // are lit.
    std::vector<Run> brightRuns(const QRect& area, int ground, int lit) const {
        std::vector<Run> runs;
        bool inRun = false;
        for (int x = area.left(); x <= area.right(); ++x) {
            double column = 0;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                const QRgb p = image.pixel(x, y);
                // Greys have r = g = b, so a pixel whose blue and red differ by more than 6 is
                // coloured: the blend with the blue desktop, or an amber or other icon, none of
                // which count as bar.
                if (std::abs(qBlue(p) - qRed(p)) > 6) {
                    continue; // the capsule's edge against the desktop, not a bar
                }
                const double share = double(qGreen(p) - ground) / (lit - ground);
                column += std::clamp(share, 0.0, 1.0);
            }
            // A column needs more than 0.3 device px lit to belong to a bar; adjacent lit columns
            // join one run and a dimmer column ends it.
            if (column > 0.3) {
                if (!inRun) {
                    runs.push_back({x, x, 0});
                    inRun = true;
                }
                runs.back().right = x;
                runs.back().area += column;
            } else {
                inRun = false;
            }
        }
        return runs;
    }

    // The height of a bar of the given width and corner radius (logical px) from its lit area:
    // the rounded corners leave (4 - pi) r^2 of the rectangle unlit.
    double barHeight(const Run& run, double width = 2, double radius = 1) const {
        // Area is converted to logical px² by dpr squared, and the corners' unlit (4 - pi) r² is
        // added back. E.g. a 2 x 10 bar with radius 1 lights 20 - 0.858 = 19.14 px²; (19.14 +
        // 0.858) / 2 = 10.
        return (run.area / (dpr * dpr) + (4 - M_PI) * radius * radius) / width;
    }

    // Stops at the first pixel that passes the test.
    bool hasColour(const QRect& area, const std::function<bool(QColor)>& test) const {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (test(QColor(image.pixel(x, y)))) {
                    return true;
                }
            }
        }
        return false;
    }

    // Origin floors and size ceils so the device rect covers the whole logical one; clipping to
    // the image lets callers ask for areas wider than the screen.
    QRect device(const QRectF& logical) const {
        return QRect(int(std::floor(logical.left() * dpr)), int(std::floor(logical.top() * dpr)),
                     int(std::ceil(logical.width() * dpr)), int(std::ceil(logical.height() * dpr)))
            .intersected(image.rect());
    }
};

// The figures each state measured, for the record (the test asserts on them too).
void report(const char* name, const QRectF& box, double width, const std::vector<double>& runs) {
    // Printed to stdout only; the assertions are made by the callers.
    std::printf("measured %s: box %.1f,%.1f %.1fx%.1f, width along the middle %.2f, lit runs", name,
                box.left(), box.top(), box.width(), box.height(), width);
    for (double run : runs) {
        std::printf(" %.2f", run);
    }
    std::printf("\n");
}

// A warm colour: red well above blue and green above blue; greys and the blue backdrop fail it.
bool isAmber(const QColor& c) {
    return c.red() > 120 && c.red() - c.blue() > 60 && c.green() > c.blue() + 20;
}

class IndicatorViewsTest : public ::testing::Test {
protected:
    // Waits until DesktopCompositor reports compositing so the views are shown translucent, as the
    // capsule tests expect.
    static void SetUpTestSuite() {
        desktopApplication();
        // Static, so the no-compositor test can stop and restart the same process.
        compositor_ = new QProcess; // one per test program, ended in TearDownTestSuite
        compositor_->start(QStringLiteral("xcompmgr"), {});
        ASSERT_TRUE(compositor_->waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([] { return DesktopCompositor::isCompositing(); }, 10'000));
    }

    // Terminate and wait before deleting, so the QProcess is not destroyed while its child still
    // runs.
    static void TearDownTestSuite() {
        compositor_->terminate();
        compositor_->waitForFinished();
        delete compositor_;
        compositor_ = nullptr;
        // The test application lives on to the end of the process; its QML engine need not.
        delete &ViewEngine::shared();
    }

    // Each test gets a fresh AppState whose settings file lives in its own temporary folder.
    void SetUp() override {
        ASSERT_TRUE(settingsDir_.isValid());
        appState_ = std::make_unique<AppState>(std::make_unique<QSettings>(
            settingsDir_.filePath("settings.ini"), QSettings::IniFormat));
        // A plain coloured desktop behind everything, so what the views draw stands out.
        QScreen* screen = QGuiApplication::primaryScreen();
        // Covers the whole screen; not accepting focus keeps it from taking focus away from the
        // field in the focus test.
        backdrop_.setGeometry(screen->geometry());
        backdrop_.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        backdrop_.setStyleSheet(QStringLiteral("background: rgb(40, 90, 200);"));
        backdrop_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop_));
    }

    // SetUp shows it again for the next test.
    void TearDown() override { backdrop_.hide(); }

    // The default 500 ms outlasts the longest animation, the 0.4 s entrance.
    Shot grab(const char* name, std::chrono::milliseconds wait = 500ms) {
        settle(wait); // animations (bars 80 ms, entrance 0.4 s, fades 0.2 s) have ended
        QScreen* screen = QGuiApplication::primaryScreen();
        // Window 0 grabs the whole screen, so every view and the backdrop are in one image.
        Shot shot{screen->grabWindow(0).toImage(), screen->devicePixelRatio()};
        if (const QByteArray dir = qgetenv("QUILLO_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QDir().mkpath(QString::fromUtf8(dir));
            shot.image.save(QString::fromUtf8(dir) +
                            QStringLiteral("/%1@%2x.png").arg(QLatin1String(name)).arg(shot.dpr));
        }
        return shot;
    }

    // Both go into AppState, which the controllers built on it read.
    void setState(RecordingState state, float level) {
        appState_->setRecordingState(state);
        appState_->setAudioLevel(level);
    }

    // Shared by every test of the suite.
    static inline QProcess* compositor_ = nullptr;
    QTemporaryDir settingsDir_;
    std::unique_ptr<AppState> appState_;
    QWidget backdrop_;
};

// ---- the bar rules, exactly -----------------------------------------------------------------

TEST(IndicatorBarsTest, CapsuleBarsFollowTheLevelWithinThreeToSixteen) {
    const auto recording = RecordingState::recording(1, false);
    // Full level: thirteen bars shaped by position, the tallest just under the 16 px ceiling.
    const auto atFull = OverlayWindowController::barHeightsFor(recording, 1.0f);
    ASSERT_EQ(atFull.size(), 13);
    EXPECT_NEAR(atFull[0], 12.1, 0.01);
    EXPECT_NEAR(atFull[7], 8.3, 0.05);
    EXPECT_NEAR(atFull[2], 15.9, 0.05);
    EXPECT_NEAR(atFull[11], 15.9, 0.06);
    // Silence, a negative level and NaN all sit on the 3 px floor.
    for (float level : {0.0f, -1.0f, std::nanf("")}) {
        for (qreal h : OverlayWindowController::barHeightsFor(recording, level)) {
            EXPECT_EQ(h, 3.0) << level;
        }
    }
    // A level above 1 is held at the 16 px ceiling.
    for (qreal h : OverlayWindowController::barHeightsFor(recording, 5.0f)) {
        EXPECT_EQ(h, 16.0);
    }
    // Only recording follows the level: transcribing and processing show three flat bars, the
    // other states thirteen flat ones.
    const std::vector<std::pair<RecordingState, int>> flat = {{RecordingState::transcribing(), 3},
                                                              {RecordingState::processing(), 3},
                                                              {RecordingState::idle(), 13},
                                                              {RecordingState::error("x"), 13},
                                                              {RecordingState::success("x"), 13}};
    for (const auto& [state, count] : flat) {
        const auto heights = OverlayWindowController::barHeightsFor(state, 1.0f);
        EXPECT_EQ(heights, QList<qreal>(count, 3.0));
    }
}

TEST(IndicatorBarsTest, BandBarsAndWingsFollowTheState) {
    const auto atFull =
        NotchWindowController::barHeightsFor(RecordingState::recording(1, true), 1.0f);
    ASSERT_EQ(atFull.size(), 5);
    for (int i = 0; i < 5; ++i) {
        // E.g. bar 0: 3 + 0.65 * 9 = 8.85; bar 1: sin 0.9 ≈ 0.783, so 3 + (0.65 + 0.274) * 9 ≈
        // 11.32.
        EXPECT_NEAR(atFull[i], 3 + (0.65 + 0.35 * std::sin(0.9 * i)) * 9, 1e-9);
    }
    using W = NotchWindowController::Wing;
    struct Case {
        RecordingState state;
        W left, right;
    };
    // Recording shows a dot on the left, amber when locked; the working states show dots and a
    // spinner; the others leave both wings empty.
    const std::vector<Case> cases = {{RecordingState::recording(1, false), W::Dot, W::Bars},
                                     {RecordingState::recording(1, true), W::AmberDot, W::Bars},
                                     {RecordingState::transcribing(), W::WorkingDots, W::Spinner},
                                     {RecordingState::processing(), W::WorkingDots, W::Spinner},
                                     {RecordingState::idle(), W::Empty, W::Empty},
                                     {RecordingState::error("x"), W::Empty, W::Empty}};
    for (const auto& c : cases) {
        EXPECT_EQ(NotchWindowController::leftWingFor(c.state), c.left);
        EXPECT_EQ(NotchWindowController::rightWingFor(c.state), c.right);
    }
}

// ---- the capsule ----------------------------------------------------------------------------

TEST_F(IndicatorViewsTest, CapsuleShowsEachStateAtItsSizeAndPlace) {
    OverlayWindowController overlay(*appState_);
    ASSERT_TRUE(overlay.loadError().isEmpty()) << overlay.loadError().toStdString();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();

    struct Case {
        const char* name;
        RecordingState state;
        float level;
        double width;      // logical px
        int bars;          // bars in the row
        bool dot, spinner; // locked dot, asterisk
    };
    // Width in logical px; the locked capsule is wider to make room for its dot.
    const std::vector<Case> cases = {
        {"capsule-level0", RecordingState::recording(1, false), 0.0f, 90, 13, false, false},
        {"capsule-level-mid", RecordingState::recording(1, false), 0.5f, 90, 13, false, false},
        {"capsule-level-over", RecordingState::recording(1, false), 3.0f, 90, 13, false, false},
        {"capsule-locked", RecordingState::recording(1, true), 1.0f, 101, 13, true, false},
        {"capsule-transcribing", RecordingState::transcribing(), 1.0f, 90, 3, false, true},
        {"capsule-processing", RecordingState::processing(), 1.0f, 90, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setState(c.state, c.level);
        overlay.show();
        const Shot shot = grab(c.name);
        const double dpr = shot.dpr;

        // Searches the top 200 logical px of the usable area, where the capsule sits.
        const QRectF box =
            shot.bounds(shot.device(QRectF(screen.left(), screen.top(), screen.width(), 200)));
        ASSERT_FALSE(box.isEmpty());
        // The vertical middle is where the rounded ends reach furthest, so the drawn extent there
        // is the capsule's full width; 2 device px of slack each side catch partial edge pixels.
        const double midRow = (box.top() + box.height() / 2) * dpr;
        const double width =
            shot.rowExtent(int(midRow), int(box.left() * dpr) - 2, int(box.right() * dpr) + 2);
        // Bars: white at 0.85 on the grey, heights from the rule.
        const QRect inner = shot.device(box.adjusted(2, 2, -2, -2));
        // A bar at 0.85 white over grey 26 has green 26 + int(194.65) = 220.
        const auto runs = shot.brightRuns(inner, capsuleGrey, 26 + int(0.85 * (255 - 26)));
        std::vector<double> measured;
        for (const auto& run : runs) {
            measured.push_back(shot.barHeight(run));
        }
        report(c.name, box, width, measured);
        EXPECT_NEAR(width, c.width, 1.0);
        EXPECT_NEAR(box.height(), 36, 1.0);
        // Top edge 50 px below the usable area's top, centred horizontally on it.
        EXPECT_NEAR(box.top(), screen.top() + 50, 1.0);
        EXPECT_NEAR(box.left() + box.width() / 2, screen.left() + screen.width() / 2.0, 1.0);
        // Translucent: the corners outside the rounded ends show the desktop.
        EXPECT_LT(
            distance(shot.image.pixel(int(box.left() * dpr), int(box.top() * dpr)), backdropColour),
            40);

        const auto expected = OverlayWindowController::barHeightsFor(c.state, c.level);
        // The spinner, when drawn, is the one run after the bars.
        ASSERT_GE(runs.size(), size_t(c.bars) + (c.spinner ? 1 : 0));
        for (int i = 0; i < c.bars; ++i) {
            EXPECT_NEAR(shot.barHeight(runs[i]), expected[i], 0.5) << "bar " << i;
        }
        // The first bar starts 16 px in (24 px with the dot and its gap) unless the capsule's
        // minimum width centres a narrower row.
        if (c.dot) {
            // 16 px padding, the 5 px dot and an 8 px gap.
            EXPECT_NEAR(runs[0].left / dpr - box.left(), 16 + 5 + 8, 1.0);
        }
        // Amber appears exactly when the locked dot is shown.
        EXPECT_EQ(shot.hasColour(inner, isAmber), c.dot);
        if (c.spinner) {
            // The asterisk follows the three bars and is at least 8 logical px wide.
            const Shot::Run& star = runs[size_t(c.bars)];
            EXPECT_GE((star.right - star.left + 1) / dpr, 8) << "the asterisk is drawn";
        } else {
            // Without a spinner nothing bright but the bars is drawn.
            EXPECT_EQ(runs.size(), size_t(c.bars));
        }
        overlay.hide();
    }

    // Locking while the capsule is up adds the dot: it grows about its centre.
    setState(RecordingState::recording(1, false), 0.5f);
    overlay.show();
    // Locking arrives while the capsule is already shown.
    setState(RecordingState::recording(2, true), 0.5f);
    const Shot shot = grab("capsule-locked-while-shown");
    // The box must grow from 90 to 101 and stay centred, i.e. grow on both sides.
    const QRectF box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 200)));
    EXPECT_NEAR(box.width(), 101, 1.0);
    EXPECT_NEAR(box.left() + box.width() / 2, screen.left() + screen.width() / 2.0, 1.0);
    overlay.hide();
}

// With xcompmgr gone the capsule must fall back to an opaque window whose shape cuts away the
// corners.
TEST_F(IndicatorViewsTest, CapsuleIsOpaqueAndShapedWithoutACompositor) {
    compositor_->terminate();
    compositor_->waitForFinished();
    // Views choose their mode from DesktopCompositor, so this waits until it sees the change.
    ASSERT_TRUE(QTest::qWaitFor([] { return !DesktopCompositor::isCompositing(); }, 5000));
    OverlayWindowController overlay(*appState_);
    setState(RecordingState::recording(1, false), 1.0f);
    overlay.show();
    const Shot shot = grab("capsule-no-compositor");
    // 4000 px wide is clipped to the screen by device().
    const QRectF box = shot.bounds(shot.device(QRectF(0, 0, 4000, 200)));
    EXPECT_FALSE(overlay.translucent());
    EXPECT_NEAR(box.width(), 90, 1.5);
    EXPECT_NEAR(box.height(), 36, 1.5);
    // No black square around the capsule: its corners show the desktop.
    const double dpr = shot.dpr;
    // One device pixel inside the corner still shows the desktop, so the window is shaped rather
    // than a filled square.
    EXPECT_LT(distance(shot.image.pixel(int(box.left() * dpr) + 1, int(box.top() * dpr) + 1),
                       backdropColour),
              40);
    overlay.hide();
    // Restarted so the tests after this one run with a compositor again.
    compositor_->start(QStringLiteral("xcompmgr"), {});
    ASSERT_TRUE(QTest::qWaitFor([] { return DesktopCompositor::isCompositing(); }, 10'000));
}

// ---- the band -------------------------------------------------------------------------------

TEST_F(IndicatorViewsTest, BandHangsFromTheTopEdgeWithItsWings) {
    // The band is measured on the full screen geometry, not the usable area.
    NotchWindowController notch(*appState_);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QColor black(0, 0, 0);
    struct Case {
        const char* name;
        RecordingState state;
        float level;
    };
    const std::vector<Case> cases = {
        {"band-recording", RecordingState::recording(1, false), 1.0f},
        {"band-locked", RecordingState::recording(1, true), 0.5f},
        {"band-transcribing", RecordingState::transcribing(), 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setState(c.state, c.level);
        notch.show();
        ASSERT_TRUE(notch.loadError().isEmpty()) << notch.loadError().toStdString();
        // 700 ms instead of the default, giving the band's animations more time before the grab.
        const Shot shot = grab(c.name, 700ms);
        const double dpr = shot.dpr;
        const QRectF box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 100)));
        // Hangs from the very top edge: 34 px high, 284 px wide, centred.
        EXPECT_NEAR(box.top(), screen.top(), 0.5);
        EXPECT_NEAR(box.height(), 34, 1.0);
        EXPECT_NEAR(box.width(), 284, 1.0);
        EXPECT_NEAR(box.left(), screen.left() + (screen.width() - 284) / 2.0, 1.0);
        // Square against the edge, rounded (radius 17) below.
        const int left = int(box.left() * dpr), right = int(box.right() * dpr) - 1;
        const int bottom = int(box.bottom() * dpr) - 1;
        // Top corners are black (square against the edge), bottom corners show the backdrop
        // (rounded), and 17 px in along the bottom row is black again where the radius 17 curve
        // ends.
        EXPECT_LT(distance(shot.image.pixel(left, int(box.top() * dpr)), black), 30);
        EXPECT_LT(distance(shot.image.pixel(right, int(box.top() * dpr)), black), 30);
        EXPECT_LT(distance(shot.image.pixel(left, bottom), backdropColour), 30);
        EXPECT_LT(distance(shot.image.pixel(right, bottom), backdropColour), 30);
        EXPECT_LT(distance(shot.image.pixel(left + int(17 * dpr), bottom), black), 30);

        // Two 52 px wings at the ends with 180 px between them make up 284.
        const QRect leftWing = shot.device(QRectF(box.left(), 0, 52, 34));
        const QRect rightWing = shot.device(QRectF(box.left() + 232, 0, 52, 34));
        // Wing contents are bright on black: right bars at 0.9 white (lit 229), left dots at 0.75
        // (lit 191).
        const auto rightRuns = shot.brightRuns(rightWing, 0, int(0.9 * 255));
        const auto leftRuns = shot.brightRuns(leftWing, 0, int(0.75 * 255));
        std::vector<double> measured;
        for (const auto& run : rightRuns) {
            measured.push_back(shot.barHeight(run));
        }
        report(c.name, box, box.width(), measured);
        // Recording: five bars following the rule and an amber dot only when locked; otherwise one
        // spinner run on the right and three dots on the left.
        if (c.state.isRecording()) {
            const auto expected = NotchWindowController::barHeightsFor(c.state, c.level);
            ASSERT_EQ(rightRuns.size(), 5u);
            for (int i = 0; i < 5; ++i) {
                EXPECT_NEAR(shot.barHeight(rightRuns[i]), expected[i], 0.5) << i;
            }
            EXPECT_EQ(shot.hasColour(leftWing, isAmber), c.state.locked());
        } else {
            ASSERT_EQ(rightRuns.size(), 1u) << "the spinner";
            EXPECT_EQ(leftRuns.size(), 3u) << "three dots";
        }
        // The middle, under where a notch would be, stays empty.
        const auto middle =
            shot.brightRuns(shot.device(QRectF(box.left() + 52, 0, 180, 34)), 0, 255);
        EXPECT_TRUE(middle.empty());
        notch.hide();
        // Waits out the fade so the next case shows a new band rather than one still fading.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !notch.panel()->isVisible(); }, 2000));
    }
}

// The words recognised so far: the capsule grows about its centre to show them after the bars
// (at most 360 px of words, the newest kept), the band shows them in its middle, and both drop
// them once the recording ends.
TEST_F(IndicatorViewsTest, WordsSoFarShowWhileRecordingAndGoWithIt) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect usable = QGuiApplication::primaryScreen()->availableGeometry();
    const QString words = QStringLiteral("Quillo shows the words as you speak them");
    OverlayWindowController overlay(*appState_);
    setState(RecordingState::recording(1, false), 0.5f);
    overlay.show();
    Shot shot = grab("capsule-before-words");
    // Capsule width before any words, to compare against.
    const double plain = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 200))).width();
    appState_->setLivePreviewText(words);
    shot = grab("capsule-live-preview");
    QRectF box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 200)));
    EXPECT_GT(box.width(), plain + 150) << "the words take room after the bars";
    // At most the plain 90, an 8 px gap and 360 px of words, plus a pixel of tolerance.
    EXPECT_LE(box.width(), 90 + 8 + 360 + 1);
    // Growth is about the centre of the usable area, so the capsule widens on both sides.
    EXPECT_NEAR(box.left() + box.width() / 2, usable.left() + usable.width() / 2.0, 1.0);
    EXPECT_NEAR(box.height(), 36, 1.0);
    // Glyphs: bright runs beyond the thirteen bars.
    const QRect wordsArea = shot.device(QRectF(box.left() + 16 + 13 * 4.5 + 4, box.top() + 4,
                                               box.width() - 16 - 13 * 4.5 - 20, 28));
    EXPECT_GT(shot.brightRuns(wordsArea, capsuleGrey, 180).size(), 10u);

    // Many more words: the capsule stops growing, the newest stay in view.
    appState_->setLivePreviewText(words + QStringLiteral(" ") + words + QStringLiteral(" ") +
                                  words);
    shot = grab("capsule-live-preview-long");
    box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 200)));
    // 16 padding + 13 bars x 2 + 12 gaps x 2.5 + 8 + 360 of words + 16 padding = 456: the words
    // are capped at 360 px.
    EXPECT_NEAR(box.width(), 16 + 13 * 2 + 12 * 2.5 + 8 + 360 + 16, 2.0);
    EXPECT_NEAR(box.left() + box.width() / 2, usable.left() + usable.width() / 2.0, 1.0);

    setState(RecordingState::transcribing(), 1.0f);
    shot = grab("capsule-after-words");
    box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 200)));
    // Back to the plain 90 once recording stops.
    EXPECT_NEAR(box.width(), 90, 1.0) << "the words go with the recording";
    overlay.hide();

    NotchWindowController notch(*appState_);
    setState(RecordingState::recording(1, false), 0.5f);
    appState_->setLivePreviewText(words);
    notch.show();
    shot = grab("band-live-preview", 700ms);
    box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 100)));
    EXPECT_NEAR(box.width(), 284, 1.0);
    // The band's middle, 56 px in and 172 px wide, between the wings.
    const auto middle = shot.brightRuns(shot.device(QRectF(box.left() + 56, 0, 172, 34)), 0, 180);
    EXPECT_GT(middle.size(), 10u) << "the words fill the middle";
    notch.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notch.panel()->isVisible(); }, 2000));
}

// The band must let the mouse through, and a show during the fade-out must cancel that fade.
TEST_F(IndicatorViewsTest, BandLetsClicksThroughAndComesBackAfterAQuickHide) {
    NotchWindowController notch(*appState_);
    setState(RecordingState::recording(1, false), 0.5f);
    notch.show();
    settle(100ms);
    EXPECT_TRUE(notch.panel()->flags().testFlag(Qt::WindowTransparentForInput));
    notch.hide(); // fading out...
    notch.show(); // ...and back before the fade ends
    // Longer than the hide's fade, so a fade still running would have finished and hidden the
    // band.
    settle(400ms);
    EXPECT_TRUE(notch.isVisible()) << "the old fade does not take the new band away";
    EXPECT_DOUBLE_EQ(notch.panel()->opacity(), 1.0);
}

// ---- toasts ---------------------------------------------------------------------------------

TEST_F(IndicatorViewsTest, ToastsSitBelowTheTopWithTheirIconAndOptionalUndo) {
    ToastWindowController toasts;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QString message;
        bool undo;
        ToastWindowController::Kind kind;
        std::function<bool(QColor)> icon;
    };
    // Confirmation icon colour: strong green, low red and blue.
    const auto green = [](QColor c) { return c.green() > 150 && c.red() < 120 && c.blue() < 140; };
    // Error icon colour: strong red, low green and blue.
    const auto red = [](QColor c) { return c.red() > 200 && c.green() < 90 && c.blue() < 90; };
    const std::vector<Case> cases = {
        {"toast-learned", "Learned: Kubernetes", true, ToastWindowController::Kind::Confirmation,
         green},
        {"toast-plain", "Learned: Kubernetes", false, ToastWindowController::Kind::Confirmation,
         green},
        {"toast-nothing-heard", "Nothing heard", false, ToastWindowController::Kind::Notice,
         isAmber},
        {"toast-error", "No API token is set.", false, ToastWindowController::Kind::Error, red},
    };
    double withUndo = 0, withoutUndo = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An undo action is passed only for rows that want the button; 3.0 is the toast's time in
        // seconds.
        toasts.show(c.message, c.undo ? std::function<void()>([] {}) : nullptr, 3.0, c.kind);
        ASSERT_TRUE(toasts.loadError().isEmpty()) << toasts.loadError().toStdString();
        const Shot shot = grab(c.name);
        const QRectF box = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 150)));
        ASSERT_FALSE(box.isEmpty());
        report(c.name, box, box.width(), {});
        // Lower edge 80 px below the top of the usable area, centred horizontally.
        EXPECT_NEAR(box.bottom(), screen.top() + 80, 1.0) << "lower edge 80 px below the top";
        EXPECT_NEAR(box.left() + box.width() / 2, screen.left() + screen.width() / 2.0, 1.0);
        // Between 29 and 34 px high.
        EXPECT_GE(box.height(), 30 - 1.0) << "8 + 14 + 8";
        EXPECT_LE(box.height(), 34);
        EXPECT_TRUE(shot.hasColour(shot.device(box), c.icon)) << "icon colour";
        // The shadow darkens the desktop just below the capsule, not above it.
        const double dpr = shot.dpr;
        const int cx = int((box.left() + box.width() / 2) * dpr);
        // 2 px under the toast the shadow makes the blue at least 20 darker than 6 px above it.
        const QRgb below = shot.image.pixel(cx, int((box.bottom() + 2) * dpr));
        const QRgb above = shot.image.pixel(cx, int((box.top() - 6) * dpr));
        EXPECT_LT(qBlue(below), qBlue(above) - 20);
        (c.undo ? withUndo : withoutUndo) = box.width();
    }
    // "Undo" and its divider widen the same message by 10 + 1 + 10 + the word.
    EXPECT_GT(withUndo - withoutUndo, 30);
    // Hidden so the next test starts without a toast.
    toasts.hide();
}

TEST_F(IndicatorViewsTest, ToastGoesBelowTheCapsuleItWouldCover) {
    OverlayWindowController overlay(*appState_);
    ToastWindowController toasts;
    // The toast asks the capsule's window for its place each time it is positioned.
    toasts.keepClearOf([&overlay] { return overlay.panel()->geometry(); });
    // The error state keeps the capsule shown while the toast appears.
    setState(RecordingState::error(QStringLiteral("x")), 0);
    overlay.show();
    toasts.show(QStringLiteral("The proxy could not be reached."), {}, 3.0,
                ToastWindowController::Kind::Error);
    const Shot shot = grab("toast-below-capsule");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The capsule is sought in the top 88 px and the toast below that, so the two boxes stay
    // apart.
    const QRectF capsule = shot.bounds(shot.device(QRectF(0, 0, screen.width(), 88)));
    const QRectF toast = shot.bounds(shot.device(QRectF(0, 88, screen.width(), 100)));
    EXPECT_NEAR(capsule.height(), 36, 1.0) << "the capsule is whole";
    // The toast sits 8 px below the capsule's bottom instead of covering it.
    EXPECT_NEAR(toast.top(), capsule.bottom() + 8, 1.5);
    EXPECT_NEAR(toast.height(), 30, 1.0);
    overlay.hide();
    toasts.hide();
}

TEST_F(IndicatorViewsTest, SecondToastReplacesTheFirstAndKeepsItsFullTime) {
    ToastWindowController toasts;
    toasts.show(QStringLiteral("first"));
    QTest::qWait(1000);
    // Shown 1 s after the first; its 3 s must start counting now.
    toasts.show(QStringLiteral("second"));
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    QTest::qWait(2500);                 // past the first toast's 3 s
    // Only checked when the wait was not stretched past 2.9 s, since by then the second toast may
    // also be gone.
    if (sinceSecond.elapsed() < 2900) { // a loaded machine may have slept longer
        EXPECT_TRUE(toasts.isVisible());
    }
    EXPECT_EQ(toasts.message(), QStringLiteral("second"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toasts.window()->isVisible(); }, 2000));
    // Ending between 3.0 and 3.7 s after the second show means the second toast's timer alone
    // ended it.
    EXPECT_GE(sinceSecond.elapsed(), 3000) << "the first toast's timer did not end it";
    EXPECT_LE(sinceSecond.elapsed(), 3700) << "gone after its 3 s and the 0.2 s fade";
}

TEST_F(IndicatorViewsTest, ToastDoesNotOutliveItsTime) {
    ToastWindowController toasts;
    // 0.6 s instead of the default.
    toasts.show(QStringLiteral("short"), {}, 0.6);
    // Still shown at 0.45 s, and gone within the following 0.7 s.
    QTest::qWait(450);
    EXPECT_TRUE(toasts.window()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toasts.window()->isVisible(); }, 700));
}

TEST_F(IndicatorViewsTest, UndoRunsItsActionOnceAndTakesTheToastAway) {
    ToastWindowController toasts;
    int undone = 0;
    toasts.show(QStringLiteral("Learned: Quillo"), [&] { ++undone; });
    settle(400ms);
    // The Undo item is found by object name in the toast's scene.
    auto* undo = toasts.window()->findChild<QQuickItem*>(QStringLiteral("undo"));
    ASSERT_NE(undo, nullptr);
    // Centre of the button in global logical px; multiplied by dpr below for the X server's device
    // coordinates.
    const QPoint target = toasts.window()->mapToGlobal(
        undo->mapToScene(QPointF(undo->width() / 2, undo->height() / 2)).toPoint());
    // Real clicks through the X server, twice in quick succession.
    Display* display = XOpenDisplay(testing::desktopDisplay().constData());
    ASSERT_NE(display, nullptr);
    const double dpr = toasts.window()->devicePixelRatio();
    // Screen -1 moves the pointer on the current screen.
    XTestFakeMotionEvent(display, -1, int(target.x() * dpr), int(target.y() * dpr), CurrentTime);
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    // Sends the fake events to the server before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
    settle(100ms);
    // Two clicks still undo only once.
    EXPECT_EQ(undone, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toasts.window()->isVisible(); }, 600))
        << "fades out at once, long before its 3 s";
    EXPECT_EQ(undone, 1);
}

// ---- focus ----------------------------------------------------------------------------------

TEST_F(IndicatorViewsTest, FocusedFieldKeepsFocusAndKeysWhileIndicatorsShow) {
    // A real X input focus is checked, not just Qt's, so a view that grabs focus at the X level
    // would be seen.
    QLineEdit field;
    field.setGeometry(200, 300, 300, 30);
    field.show();
    field.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&field));
    // Opens its own connection each call so it reads the server's current focus directly.
    const auto xFocus = [] {
        Display* display = XOpenDisplay(testing::desktopDisplay().constData());
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        XCloseDisplay(display);
        return focus;
    };
    // The X window id of the field's top-level window.
    const Window fieldWindow = field.window()->winId();
    ASSERT_EQ(xFocus(), fieldWindow);

    OverlayWindowController overlay(*appState_);
    NotchWindowController notch(*appState_);
    ToastWindowController toasts;
    testing::SyntheticKeyboard keyboard;
    setState(RecordingState::recording(1, true), 0.5f);
    // Each indicator is shown in turn, then one key is tapped while it is up.
    const std::vector<std::pair<std::string, std::function<void()>>> shows = {
        {"a", [&] { overlay.show(); }},
        {"b", [&] { notch.show(); }},
        {"c", [&] { toasts.show(QStringLiteral("Learned: focus"), [] {}); }},
    };
    QString typed;
    // The field must hold X focus and Qt focus after each show, and its text grows "a", "ab",
    // "abc".
    for (const auto& [key, show] : shows) {
        SCOPED_TRACE(key);
        show();
        settle(300ms);
        keyboard.tap(key);
        typed += QString::fromStdString(key);
        settle(100ms);
        EXPECT_EQ(xFocus(), fieldWindow);
        EXPECT_EQ(QGuiApplication::focusWindow(), field.windowHandle());
        EXPECT_EQ(field.text(), typed);
    }
    // All three are still up at the end, so each key was typed while indicators showed.
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_TRUE(notch.isVisible());
    EXPECT_TRUE(toasts.isVisible());
}

} // namespace
} // namespace quillo::app
