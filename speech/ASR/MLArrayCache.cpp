/*
 * Keeps a stack of pre-made aligned arrays for each shape and data type behind one mutex. prewarm
 * fills the stacks, getArray pops from them and falls back to a fresh ANE-aligned allocation once
 * a stack is empty, and availableCount reports a stack's depth. getArray, prewarm and
 * availableCount each hold the mutex for their whole run, so a getArray call waits until a running
 * prewarm has finished every shape. Messages go to the optional info and error sinks of the Logger
 * given at construction.
 */
#include "speech/ASR/MLArrayCache.hpp"

#include "speech/Shared/ANEMemoryUtils.hpp"
#include "speech/Shared/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace quillo::speech {
namespace {

// "[1, 240000]", as the shape list is written in the log.
std::string shapeList(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

} // namespace

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t hash = std::hash<int>{}(static_cast<int>(key.dataType));
    for (auto extent : key.shape) {
        // The extents are folded in order into the hash of the data type, multiplying by a large
        // odd constant before each XOR. The unsigned product wraps on overflow, so long shapes are
        // fine. Shape order matters, so [1, 2] and [2, 1] usually hash apart.
        hash = hash * 1099511628211ull ^ std::hash<std::int64_t>{}(extent);
    }
    return hash;
}

void MLArrayCache::log(const std::function<void(std::string_view)>& sink,
                       std::string_view message) const {
    // A default-constructed cache has empty sinks, so its messages are dropped.
    if (sink) {
        sink(message);
    }
}

Expected<ml::MultiArrayRef, ANEOptimizerError>
MLArrayCache::getArray(std::span<const std::int64_t> shape, ml::DataType type) {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(CacheKey{{shape.begin(), shape.end()}, type});
    if (found != cache_.end() && !found->second.empty()) {
        // Arrays are taken from the back, so the most recently stored one goes out first. It is
        // moved out and never comes back to the cache.
        auto array = std::move(found->second.back());
        found->second.pop_back();
        return array;
    }
    // The fallback allocation runs while the lock is still held.
    return ANEOptimizer::createANEAlignedArray(shape, type);
}

void MLArrayCache::prewarm(const std::vector<ShapeRequest>& shapes) {
    std::lock_guard lock(mutex_);
    log(logger_.info, "Pre-warming cache with " + std::to_string(shapes.size()) + " shapes");
    // Example: 3 shapes give min(33, 5) = 5 arrays each and 30 shapes give 3. More than 100
    // shapes, or an empty list, give 0.
    const auto perShape =
        shapes.size() <= static_cast<std::size_t>(maxCacheSize) && !shapes.empty()
            ? std::min<std::size_t>(static_cast<std::size_t>(maxCacheSize) / shapes.size(), 5)
            : 0;
    for (const auto& request : shapes) {
        std::vector<ml::MultiArrayRef> arrays;
        arrays.reserve(perShape);
        bool failed = false;
        for (std::size_t i = 0; i < perShape && !failed; ++i) {
            auto array = ANEMemoryUtils::createAlignedArray(request.shape, request.dataType, false);
            if (!array) {
                log(logger_.error, "Failed to pre-warm shape " + shapeList(request.shape) + ": " +
                                       ANEOptimizer::engineError(array.error()).description);
                failed = true;
                break;
            }
            arrays.push_back(std::move(*array));
        }
        // A failed shape keeps what the cache held for it before. With perShape at 0, an empty
        // vector still replaces the old entry.
        if (!failed) {
            cache_.insert_or_assign(CacheKey{request.shape, request.dataType}, std::move(arrays));
        }
    }
}

std::future<void> MLArrayCache::prewarmInBackground(std::vector<ShapeRequest> shapes) {
    // The task captures this, so the cache must stay alive until the task has finished.
    return std::async(std::launch::async, [this, shapes = std::move(shapes)] { prewarm(shapes); });
}

std::size_t MLArrayCache::availableCount(std::span<const std::int64_t> shape, ml::DataType type) {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(CacheKey{{shape.begin(), shape.end()}, type});
    return found == cache_.end() ? 0 : found->second.size();
}

MLArrayCache& sharedMLArrayCache() {
    // A function-local static is initialized once, even under concurrent first calls. Each sink
    // holds its own copy of the logger.
    static MLArrayCache cache([] {
        const AppLogger logger("MLArrayCache");
        return MLArrayCache::Logger{[logger](std::string_view message) { logger.info(message); },
                                    [logger](std::string_view message) { logger.error(message); }};
    }());
    return cache;
}

} // namespace quillo::speech
