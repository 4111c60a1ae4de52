#pragma once

#include "base/Expected.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace quillo::speech {

// A mono float sample-rate converter (libsoxr, high quality). Input goes in with `process`,
// possibly in pieces; `drain` then delivers what the filter still holds after the input ended.
class Resampler {
public:
    struct Step {
        std::size_t consumed = 0; // input samples taken
        std::size_t produced = 0; // output samples written
    };

    // Fails with the converter's reason when the rates are unusable.
    static Expected<Resampler, std::string> create(double inputRate, double outputRate);

    Expected<Step, std::string> process(std::span<const float> input, std::span<float> output);
    // Marks the end of input; each call writes the next piece of the tail, 0 once it is all out.
    Expected<std::size_t, std::string> drain(std::span<float> output);

    // Releases the library handle.
    struct Deleter {
        void operator()(void* soxr) const;
    };

private:
    Resampler() = default;

    std::unique_ptr<void, Deleter> soxr_;
};

} // namespace quillo::speech
