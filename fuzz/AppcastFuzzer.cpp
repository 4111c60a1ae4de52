// Feeds arbitrary bytes as the update feed. It yields the newest release or an error text,
// never both and never neither.

#include "app/Services/UpdaterService.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray feed(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString error;
    const auto release = quillo::app::UpdaterService::newestRelease(feed, &error);
    if (release.has_value() == !error.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
