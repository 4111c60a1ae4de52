#include "app/Services/Delivery/TextInjectionService.hpp"

#include "app/Platform/Backends.hpp"
#include "app/Platform/Clipboard/Clipboard.hpp"
#include "app/Platform/Paste/PasteKeystroke.hpp"
#include "app/Platform/Session/DesktopSession.hpp"
#include "app/State/NotificationCenter.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quillo::app {

namespace {

using std::chrono::milliseconds;

// After the target fetched the text, give the transfer a moment to finish before the old
// contents replace it.
constexpr milliseconds settleAfterFetch{100};
// A Wayland clipboard offer reaches the compositor on the next flush of Qt's connection.
constexpr milliseconds waylandOfferTime{50};

PasteKeystroke& keystroke() {
    static const std::unique_ptr<PasteKeystroke> instance = makePasteKeystroke();
    return *instance;
}

Clipboard& clipboard() {
    return Clipboard::forSession();
}

// A terminal runs what it is given at a line break, so one pasted there ("new line" dictated,
// or the cleanup's paragraphs) would run a half-dictated command: it becomes a space.
QString withoutLineBreaks(const QString& text) {
    static const QRegularExpression lineBreaks(
        QStringLiteral("[ \\t]*[\\r\\n\\x{2028}\\x{2029}]+[ \\t]*"));
    QString flat = text;
    return flat.replace(lineBreaks, QStringLiteral(" "));
}

// Runs the injections one after another. A new text replaces the clipboard only after the
// previous paste has been fetched (or given up on), so a slow target never pastes the next text
// twice; and the old clipboard saved by the first of a quick series is the one that returns.
class InjectionQueue : public QObject {
public:
    static InjectionQueue& instance() {
        static InjectionQueue queue;
        return queue;
    }

    void add(const QString& text) {
        waiting_.push_back(text);
        if (phase_ == Phase::Idle || (phase_ == Phase::Pasted && fetched_)) {
            startNext();
        }
    }

private:
    enum class Phase { Idle, AwaitingConsent, Sending, Pasted };

    InjectionQueue() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { timerFired(); });
    }

    void startNext() {
        timer_.stop();
        if (waiting_.empty()) {
            finish();
            return;
        }
        const PasteMethod method = keystroke().pasteMethod();
        const QString text = method == PasteMethod::controlShiftV
                                 ? withoutLineBreaks(waiting_.front())
                                 : waiting_.front();
        waiting_.pop_front();
        if (method == PasteMethod::typing) {
            typeInstead(text);
            return;
        }
        if (method == PasteMethod::nowhere) {
            leaveOnClipboard(text);
            return;
        }
        method_ = method;
        if (!clipboard().holdsOffer()) {
            saved_ = clipboard().text();
        }
        clipboard().offer(text);

        phase_ = Phase::Sending;
        if (!keystroke().awaitReady([this] { consentAnswered(); })) {
            phase_ = Phase::AwaitingConsent;
            sinceAsked_.start();
            timer_.start(TextInjectionService::consentShortWait);
            return;
        }
        prepareAndSend();
    }

    // The user answered the desktop's dialog (whatever the answer, the keystroke knows its way).
    void consentAnswered() {
        if (phase_ == Phase::AwaitingConsent) {
            phase_ = Phase::Sending;
            timer_.stop();
            prepareAndSend();
        }
    }

    void prepareAndSend() {
        milliseconds delay = keystroke().prepare();
        // Quillo's own windows may be on XWayland while the clipboard is the compositor's.
        if (QGuiApplication::platformName() != QLatin1String("xcb") ||
            DesktopSession::current().kind == DesktopSession::Kind::Wayland) {
            delay = std::max(delay, waylandOfferTime);
        }
        if (delay.count() == 0) {
            send();
        } else {
            timer_.start(delay);
        }
    }

    // A window with no clipboard paste key gets the text typed; the clipboard is not touched.
    void typeInstead(const QString& text) {
        if (auto typed = keystroke().type(text); !typed) {
            // Left on the clipboard instead, for a paste by hand.
            qWarning().noquote() << "Quillo could not type the text:" << typed.error().description;
            clipboard().offer(text);
            clipboard().forgetOffer();
            emit NotificationCenter::shared().toast(TextInjectionService::textCopiedMessage);
            saved_.reset();
        }
        if (!waiting_.empty()) {
            startNext();
        } else {
            finish();
        }
    }

    // No text field has the keyboard: a Ctrl+V would go nowhere (or to a menu), so the text
    // waits on the clipboard for the user, and the old contents do not come back over it.
    void leaveOnClipboard(const QString& text) {
        clipboard().offer(text);
        clipboard().forgetOffer();
        saved_.reset();
        emit NotificationCenter::shared().toast(TextInjectionService::textCopiedMessage);
        if (!waiting_.empty()) {
            startNext();
        } else {
            finish();
        }
    }

    void send() {
        if (auto sent = keystroke().send(method_); !sent) {
            notPasted(sent.error().description);
            return;
        }
        if (const QString notice = keystroke().takeNotice(); !notice.isEmpty()) {
            emit NotificationCenter::shared().toast(notice); // pasted, but another way than before
        }
        phase_ = Phase::Pasted;
        fetched_ = false;
        sincePaste_.start();
        clipboard().watchFetches([this] { fetched(); });
        timer_.start(TextInjectionService::maximumRestoreDelay);
    }

    // The text stays on the clipboard for a manual paste; the old contents are gone. The first
    // time, the toast says why (the backend's notice); where the clipboard could not take the
    // text either, it does not claim it did.
    void notPasted(const QString& why) {
        qWarning().noquote() << "Quillo could not paste the text:" << why;
        const QString notice = keystroke().takeNotice();
        if (!clipboard().holdsOffer()) {
            emit NotificationCenter::shared().toast(TextInjectionService::notPastedMessage);
        } else if (!notice.isEmpty()) {
            emit NotificationCenter::shared().toast(notice);
        } else {
            emit NotificationCenter::shared().toast(TextInjectionService::textCopiedMessage);
        }
        saved_.reset();
        clipboard().forgetOffer();
        phase_ = Phase::Idle;
        if (!waiting_.empty()) {
            startNext();
        }
    }

    void fetched() {
        clipboard().watchFetches(nullptr);
        fetched_ = true;
        if (!waiting_.empty()) {
            timer_.start(settleAfterFetch);
            return;
        }
        const milliseconds elapsed{sincePaste_.elapsed()};
        timer_.start(
            std::max(TextInjectionService::minimumRestoreDelay - elapsed, settleAfterFetch));
    }

    // The desktop's dialog is still up. The text is on the clipboard already, unless the
    // clipboard waits for the same answer; either way it does not wait silently for long.
    void consentPending() {
        if (clipboard().holdsOffer() && !clipboard().waitsForPermission()) {
            qInfo("Quillo: the desktop's dialog asking to allow keyboard control is still up; "
                  "the text waits on the clipboard");
            leftOnClipboard();
            return;
        }
        const milliseconds waited{sinceAsked_.elapsed()};
        if (waited < TextInjectionService::consentWait) {
            timer_.start(TextInjectionService::consentWait - waited);
            return;
        }
        notPasted(QStringLiteral("the desktop's dialog asking to allow keyboard control has "
                                 "not been answered"));
    }

    // The offer stays on the clipboard for a paste by hand: the user's old text does not come
    // back over it.
    void leftOnClipboard() {
        clipboard().forgetOffer();
        saved_.reset();
        phase_ = Phase::Idle;
        emit NotificationCenter::shared().toast(TextInjectionService::textCopiedMessage);
        if (!waiting_.empty()) {
            startNext();
        }
    }

    void timerFired() {
        if (phase_ == Phase::AwaitingConsent) {
            consentPending();
        } else if (phase_ == Phase::Sending) {
            send();
        } else if (phase_ == Phase::Pasted && !fetched_) {
            notFetched();
        } else if (!waiting_.empty()) {
            startNext();
        } else {
            finish();
        }
    }

    // Ctrl+V was sent but nothing fetched the text: the window took the keys some other way (a
    // terminal that reads ^V, a toolkit that ignores a virtual keyboard's paste). The text was
    // not delivered, so it stays on the clipboard, never overwritten by the old contents.
    // Where the next dictation is waiting it takes the clipboard; where the user has copied
    // something since, that stays; neither gets a toast that would claim the text is there.
    void notFetched() {
        if (!waiting_.empty()) {
            startNext();
            return;
        }
        if (!clipboard().holdsOffer()) {
            finish();
            return;
        }
        qWarning("Quillo: nothing fetched the text within %lld ms of Ctrl+V; it stays on the "
                 "clipboard",
                 static_cast<long long>(TextInjectionService::maximumRestoreDelay.count()));
        leftOnClipboard();
    }

    // Puts the user's clipboard back, unless they have copied something else since.
    void finish() {
        if (saved_ && clipboard().holdsOffer()) {
            clipboard().restore(*saved_);
        }
        clipboard().forgetOffer();
        saved_.reset();
        phase_ = Phase::Idle;
    }

    std::deque<QString> waiting_;
    Phase phase_ = Phase::Idle;
    PasteMethod method_ = PasteMethod::controlV;
    std::optional<QString> saved_;
    bool fetched_ = false;
    QElapsedTimer sincePaste_;
    QElapsedTimer sinceAsked_;
    QTimer timer_;
};

} // namespace

void TextInjectionService::prepareBackends() {
    (void)keystroke();
    (void)clipboard();
}

void TextInjectionService::typeText(const QString& text) {
    InjectionQueue::instance().add(text);
}

} // namespace quillo::app
