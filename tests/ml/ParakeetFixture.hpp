#pragma once

#include "ml/ParakeetConfig.hpp"
#include "ml/Weights/WeightSource.hpp"
#include "support/FixtureData.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillo::ml::test {

// The tiny Parakeet fixture NeMo wrote: tests/fixtures/parakeet-tiny.
std::filesystem::path parakeetFixture();

// The fixture's plain state-dict dump as a WeightSource (one reader for all ml tests).
using StateDumpWeights = testing::StateDumpWeights;

// One clip's golden arrays (golden/<clip>.json).
class GoldenClip {
public:
    explicit GoldenClip(const std::string& clip);

    std::vector<float> floats(const std::string& array) const;
    std::vector<std::int32_t> ints(const std::string& array) const;
    std::int32_t scalar(const std::string& array) const;
    std::vector<std::int64_t> shape(const std::string& array) const;
    // NeMo's greedy result: "tokens", "token_frames" or "token_durations".
    std::vector<std::int32_t> greedy(const std::string& list) const;

private:
    std::vector<std::byte> bytes(const std::string& array) const;

    std::filesystem::path folder_;
    nlohmann::json document_;
    nlohmann::json arrays_;
};

// Largest absolute difference of two equally long sequences.
float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b);

} // namespace quillo::ml::test
