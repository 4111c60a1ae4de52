#pragma once

#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <optional>
#include <ostream>

// Lets GoogleTest print texts in failure messages rather than their bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quillo::test {

// The suite's one application object, made by whichever test needs the event loop first.
inline void ensureQtApp() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "quillo_app_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
}

// Runs the event loop until `slot` holds a value (or the limit passes, leaving it empty).
template <typename T>
std::optional<T>& awaitValue(std::optional<T>& slot,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    (void)QTest::qWaitFor([&] { return slot.has_value(); }, static_cast<int>(limit.count()));
    return slot;
}

} // namespace quillo::test
