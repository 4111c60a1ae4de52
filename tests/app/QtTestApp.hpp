#pragma once

#include "app/support/QtTestApp.hpp"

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

// Runs the event loop until `slot` holds a value (or the limit passes, leaving it empty).
template <typename T>
std::optional<T>& awaitValue(std::optional<T>& slot,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    (void)QTest::qWaitFor([&] { return slot.has_value(); }, static_cast<int>(limit.count()));
    return slot;
}

} // namespace quillo::test
