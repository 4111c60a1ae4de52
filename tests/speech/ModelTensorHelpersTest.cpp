// Aligned model arrays, their error texts, the shared array cache and zero-copy chaining.

#include "ml/DictionaryFeatureProvider.hpp"
#include "speech/ASR/ANEOptimizer.hpp"
#include "speech/ASR/MLArrayCache.hpp"
#include "speech/ASR/ZeroCopyFeatureProvider.hpp"
#include "speech/Shared/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace quillo::speech {
namespace {

using ml::DataType;
using Shape = std::vector<std::int64_t>;

// The innermost stride is 1. The next stride is the last dimension rounded up to a multiple of 16:
// 1000 becomes 1008 and 17 becomes 32, while 240000 and 640 are already multiples of 16. Each
// outer stride multiplies that padded row by the next dimension, as in 5 × 32 = 160. A
// one-dimensional shape keeps stride 1, and an empty shape gives no strides.
TEST(ANEMemoryUtils, StridesPadTheInnermostRowToSixteenElements) {
    const std::pair<Shape, Shape> cases[] = {
        {{1, 240000}, {240000, 1}},
        {{2, 1, 640}, {640, 640, 1}},
        {{1, 1, 1000}, {1008, 1008, 1}},
        {{3, 5, 17}, {160, 32, 1}},
        {{7}, {1}},
        {{}, {}},
    };
    for (const auto& [shape, strides] : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
    }
    // Element sizes are in bytes, one check per data type.
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::Float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::Double), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::Int32), 4u);
}

TEST(ANEMemoryUtils, AlignedArraysUseThePaddedLayout) {
    // A single-element Int32 array must start on a 64-byte boundary and read zero at its only
    // element.
    auto small = ANEMemoryUtils::createAlignedArray(Shape{1}, DataType::Int32, true).value();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small->dataPointer()) % 64, 0u);
    EXPECT_EQ(small->valueAt(0), 0.0);

    auto array =
        ANEMemoryUtils::createAlignedArray(Shape{3, 5, 17}, DataType::Float32, true).value();
    // The array reports the padded strides traced above, not the dense 85, 17, 1.
    EXPECT_EQ(array->strides(), (Shape{160, 32, 1}));
    std::vector<float> values(3 * 5 * 17);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i);
    }
    // copyFrom takes values in dense logical order and puts each one at its padded offset, which
    // the next check traces for one element.
    array->copyFrom(std::span<const float>(values));
    // Element (2, 4, 16) is logical index 2*85 + 4*17 + 16 and sits at 2*160 + 4*32 + 16.
    EXPECT_EQ(array->data<float>()[2 * 160 + 4 * 32 + 16],
              static_cast<float>(2 * 85 + 4 * 17 + 16));
    EXPECT_EQ(array->data<float>()[17], 0.0f); // padding after the first row stays clear
}

TEST(ANEOptimizer, FailuresCarryTheEngineTexts) {
    // huge × huge cannot fit in a 64-bit element count, so it must be refused just like the
    // negative dimension.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 4;
    // Each refused shape and type pairs by index with a text below. The first two fail on their
    // shape and the last fails on its data type.
    const std::pair<Shape, DataType> refused[] = {
        {{2, -3}, DataType::Float32}, {{huge, huge}, DataType::Float32}, {{4}, DataType::Int8}};
    const std::string texts[] = {"ANE memory allocation error: Invalid array shape",
                                 "ANE memory allocation error: Invalid array shape",
                                 "ANE memory allocation error: Unsupported data type"};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        auto array = ANEOptimizer::createANEAlignedArray(refused[i].first, refused[i].second);
        ASSERT_FALSE(array.hasValue());
        // Every refusal carries the same domain and code -1; only the description differs.
        EXPECT_EQ(array.error().domain, "ANEOptimizer");
        EXPECT_EQ(array.error().code, -1);
        EXPECT_EQ(array.error().description, texts[i]);
    }
    // engineError gives an allocation failure its own fixed sentence with no prefix. An error that
    // carries its own message gets the "ANE memory allocation error: " prefix in front of it, as
    // the next check shows.
    const auto outOfMemory =
        ANEOptimizer::engineError({ANEMemoryUtils::ANEMemoryError::allocationFailed});
    EXPECT_EQ(outOfMemory.description, "Failed to allocate ANE-aligned memory");
    const auto runtime = ANEOptimizer::engineError(
        {ml::MLError{ml::MLError::Kind::invalidShape, "Invalid strides"}});
    EXPECT_EQ(runtime.description, "ANE memory allocation error: Invalid strides");
}

// Collects the cache's log lines. Both callbacks capture this, so the record must outlive any
// cache built from its logger.
struct RecordedLog {
    std::vector<std::string> info, error;
    MLArrayCache::Logger logger() {
        return {[this](std::string_view m) { info.emplace_back(m); },
                [this](std::string_view m) { error.emplace_back(m); }};
    }
};

// Prewarming three shapes gives each shape five ready arrays, and one info line counts the shapes.
TEST(MLArrayCache, PrewarmedArraysServeOneCallerEachThenNewOnesAreMade) {
    RecordedLog log;
    MLArrayCache cache(log.logger());
    const Shape audio{1, 240000};
    cache.prewarm(
        {{audio, DataType::Float32}, {{1}, DataType::Int32}, {{2, 1, 640}, DataType::Float32}});
    EXPECT_EQ(log.info, std::vector<std::string>{"Pre-warming cache with 3 shapes"});
    EXPECT_EQ(cache.availableCount(Shape{2, 1, 640}, DataType::Float32), 5u);

    // Distinct addresses show that each of the six callers got its own array.
    std::set<const void*> handedOut;
    std::vector<ml::MultiArrayRef> kept; // alive, so no address is reused
    // After take i the pool holds max(4 − i, 0). The first take leaves 4 and the fifth leaves 0.
    // The sixth array is newly made and aligned alike, while the pool stays at zero.
    for (int i = 0; i < 6; ++i) {
        auto array = cache.getArray(audio, DataType::Float32).value();
        EXPECT_EQ(array->strides(), (Shape{240000, 1}));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_EQ(cache.availableCount(audio, DataType::Float32),
                  static_cast<std::size_t>(std::max(4 - i, 0)));
        handedOut.insert(array.get());
        kept.push_back(array);
    }
    EXPECT_EQ(handedOut.size(), 6u);
    // Another data type is another key: nothing pre-made for it.
    EXPECT_EQ(cache.availableCount(audio, DataType::Float16), 0u);
    EXPECT_TRUE(cache.getArray(audio, DataType::Float16).hasValue());
}

// How many arrays each shape gets shrinks as more shapes are prewarmed: 3 shapes get five each, 30
// get three each, and 101 get none.
TEST(MLArrayCache, PerShapeCountFollowsTheBoundAndLaterPrewarmsReplace) {
    MLArrayCache cache;
    std::vector<MLArrayCache::ShapeRequest> thirty, hundredOne;
    // Widths 1 to 30 go to thirty, and widths 31 to 101 go to hundredOne.
    for (std::int64_t i = 1; i <= 101; ++i) {
        (i <= 30 ? thirty : hundredOne).push_back({{1, i}, DataType::Float32});
    }
    cache.prewarm(thirty);
    EXPECT_EQ(cache.availableCount(Shape{1, 7}, DataType::Float32), 3u);
    cache.prewarm(thirty);
    EXPECT_EQ(cache.availableCount(Shape{1, 7}, DataType::Float32), 3u); // replaced, not added

    // Appending the thirty brings hundredOne to 71 + 30 = 101 shapes, and {1, 7} is among them.
    hundredOne.insert(hundredOne.end(), thirty.begin(), thirty.end());
    ASSERT_EQ(hundredOne.size(), 101u);
    cache.prewarm(hundredOne);
    EXPECT_EQ(cache.availableCount(Shape{1, 7}, DataType::Float32), 0u);
    // With nothing kept for the shape, a request still succeeds by making a fresh array.
    EXPECT_TRUE(cache.getArray(Shape{1, 7}, DataType::Float32).hasValue());
}

TEST(MLArrayCache, AShapeThatCannotBeMadeIsLoggedAndSkipped) {
    RecordedLog log;
    MLArrayCache cache(log.logger());
    // The middle shape has a negative dimension. Its failure goes to the error logger with the
    // shape and the engine's text, and the shapes before and after it still get five arrays each.
    cache.prewarm(
        {{{1, 16}, DataType::Float32}, {{-1, 4}, DataType::Float32}, {{2, 8}, DataType::Int32}});
    EXPECT_EQ(log.error, std::vector<std::string>{"Failed to pre-warm shape [-1, 4]: ANE memory "
                                                  "allocation error: Invalid array shape"});
    EXPECT_EQ(cache.availableCount(Shape{1, 16}, DataType::Float32), 5u);
    EXPECT_EQ(cache.availableCount(Shape{2, 8}, DataType::Int32), 5u);
}

TEST(MLArrayCache, BackgroundPrewarmAndRequestsDoNotTrip) {
    MLArrayCache cache;
    // prewarmInBackground returns a handle whose wait() blocks until the prewarm ends. Requests
    // made in the meantime must each still succeed.
    auto done = cache.prewarmInBackground({{{1, 4096}, DataType::Float32}});
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(cache.getArray(Shape{1, 4096}, DataType::Float32).hasValue());
    }
    done.wait();
    // Requests may take arrays before or after the prewarm fills the pool, so only the upper bound
    // of five is fixed.
    EXPECT_LE(cache.availableCount(Shape{1, 4096}, DataType::Float32), 5u);
}

TEST(ZeroCopyFeatureProvider, ChainSharesTheValueUnderTheNewName) {
    auto mel = ml::MultiArray::create({1, 128, 10}, DataType::Float32).value();
    ml::DictionaryFeatureProvider output({{"mel", mel}});
    // chain looks up "mel" in the provider and exposes that same array under "audio_features", as
    // the pointer equality below shows.
    auto chained = ZeroCopyFeatureProvider::chain(output, "mel", "audio_features");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::vector<std::string>{"audio_features"});
    EXPECT_EQ(chained->featureValue("audio_features"), mel);
    EXPECT_EQ(chained->featureValue("mel"), nullptr);
    // A source name the provider lacks gives nullptr rather than an empty provider.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "encoder", "x"), nullptr);
}

} // namespace
} // namespace quillo::speech
