#pragma once

#include "base/Expected.hpp"
#include "ml/DataType.hpp"
#include "ml/MultiArray.hpp"
#include "speech/ASR/ANEOptimizer.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillo::speech {

// A process-wide stock of aligned model arrays, filled ahead of time so the largest array of
// every recognition window (the preprocessor's 240 000 audio samples) is ready when the first
// recognition needs it. Arrays handed out are never taken back: each serves one caller.
// Operations on one cache run one at a time.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        ml::DataType dataType = ml::DataType::Float32;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };
    struct ShapeRequest {
        std::vector<std::int64_t> shape;
        ml::DataType dataType = ml::DataType::Float32;
    };
    // Where the cache's messages go: the engine logger's info and error levels, category
    // "MLArrayCache".
    struct Logger {
        std::function<void(std::string_view)> info;
        std::function<void(std::string_view)> error;
    };

    static constexpr int maxCacheSize = 100;

    MLArrayCache() = default;
    explicit MLArrayCache(Logger logger) : logger_(std::move(logger)) {}

    // The last pre-made array for this shape and type, or a new aligned array when none is left.
    Expected<ml::MultiArrayRef, ANEOptimizerError> getArray(std::span<const std::int64_t> shape,
                                                            ml::DataType type);

    // Makes min(100 / shapes, 5) arrays per shape (none beyond 100 shapes) and stores them,
    // replacing what the cache held for those shapes. A shape whose allocation fails is logged
    // and skipped; pre-warming itself never fails.
    void prewarm(const std::vector<ShapeRequest>& shapes);
    // The same on a background thread; the future is ready when it has finished. Keep it (an
    // engine manager holds it as a member): dropping it waits for the pre-warming to end.
    [[nodiscard]] std::future<void> prewarmInBackground(std::vector<ShapeRequest> shapes);

    // Arrays ready for a shape and type (for diagnostics and tests).
    std::size_t availableCount(std::span<const std::int64_t> shape, ml::DataType type);

private:
    void log(const std::function<void(std::string_view)>& sink, std::string_view message) const;

    std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<ml::MultiArrayRef>, CacheKeyHash> cache_;
    Logger logger_;
};

// The one cache of the process, created empty on first use; it logs through the engine logger
// under the category "MLArrayCache".
MLArrayCache& sharedMLArrayCache();

} // namespace quillo::speech
