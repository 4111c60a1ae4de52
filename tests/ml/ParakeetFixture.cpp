/*
 * Reads the tiny Parakeet fixture's golden data. A clip's JSON document lists its arrays, each
 * with a file and a shape, plus NeMo's greedy lists. Arrays are read as raw bytes from files next
 * to that document and copied into typed vectors. Unreadable files throw, and a missing key throws
 * from nlohmann::json's at().
 */
#include "ParakeetFixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillo::ml::test {
namespace {

std::vector<std::byte> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    // The whole file is read through stream iterators, and the bytes are then copied into
    // std::byte storage.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return nlohmann::json::parse(in);
}

} // namespace

std::filesystem::path parakeetFixture() {
    return std::filesystem::path(QUILLO_FIXTURES_DIR) / "parakeet-tiny";
}

GoldenClip::GoldenClip(const std::string& clip) : folder_(parakeetFixture() / "golden") {
    document_ = readJson(folder_ / (clip + ".json"));
    // The arrays object is kept apart from the document, so bytes() and shape() look up array
    // names directly.
    arrays_ = document_.at("arrays");
}

std::vector<std::byte> GoldenClip::bytes(const std::string& array) const {
    return readFile(folder_ / arrays_.at(array).at("file").get<std::string>());
}

std::vector<float> GoldenClip::floats(const std::string& array) const {
    const auto raw = bytes(array);
    // Any trailing bytes that do not fill a whole float are dropped by the integer division.
    std::vector<float> values(raw.size() / sizeof(float));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
    return values;
}

std::vector<std::int32_t> GoldenClip::ints(const std::string& array) const {
    const auto raw = bytes(array);
    std::vector<std::int32_t> values(raw.size() / sizeof(std::int32_t));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(std::int32_t));
    return values;
}

std::vector<std::int32_t> GoldenClip::greedy(const std::string& list) const {
    return document_.at(list).get<std::vector<std::int32_t>>();
}

std::int32_t GoldenClip::scalar(const std::string& array) const {
    const auto raw = bytes(array);
    std::int32_t value = 0;
    std::memcpy(&value, raw.data(), sizeof value);
    return value;
}

std::vector<std::int64_t> GoldenClip::shape(const std::string& array) const {
    return arrays_.at(array).at("shape").get<std::vector<std::int64_t>>();
}

float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        // Sequences of different lengths count as infinitely far apart, so any tolerance check on
        // the result fails.
        return INFINITY;
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float difference = std::abs(a[i] - b[i]);
        if (!(difference <= worst)) { // NaN counts as the worst difference
            worst = difference;
        }
    }
    return worst;
}

} // namespace quillo::ml::test
