/*
 * Wraps libsoxr for one channel of 32-bit floats at high quality. create checks the rates and
 * builds the converter. process feeds input and reports how much was taken and written. drain
 * signals the end of input and flushes the filter's tail. The soxr handle lives in a unique_ptr
 * whose Deleter frees it, so a Resampler can be moved but not copied.
 */
#include "speech/Audio/Resampler.hpp"

#include <soxr.h>

namespace quillo::speech {
namespace {

soxr_t handle(const std::unique_ptr<void, Resampler::Deleter>& soxr) {
    return static_cast<soxr_t>(soxr.get());
}

} // namespace

void Resampler::Deleter::operator()(void* soxr) const {
    soxr_delete(static_cast<soxr_t>(soxr));
}

Expected<Resampler, std::string> Resampler::create(double inputRate, double outputRate) {
    // The checks are written as negations so that NaN rates fail too, because every comparison
    // with NaN is false.
    if (!(inputRate > 0) || !(outputRate > 0)) {
        return Unexpected{std::string("sample rates must be positive")};
    }
    soxr_error_t failure = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // There is one channel, with interleaved float input and output, and no runtime spec, so
    // libsoxr uses its defaults.
    soxr_t created = soxr_create(inputRate, outputRate, 1, &failure, &io, &quality, nullptr);
    if (failure != nullptr || created == nullptr) {
        soxr_delete(created);
        return Unexpected{std::string(failure != nullptr ? failure : "unknown failure")};
    }
    Resampler resampler;
    resampler.soxr_.reset(created);
    return resampler;
}

Expected<Resampler::Step, std::string> Resampler::process(std::span<const float> input,
                                                          std::span<float> output) {
    Step step;
    // soxr reads a null input as the end of the stream, so an empty piece passes a real pointer.
    static const float nothing = 0.0f;
    const soxr_error_t failure =
        soxr_process(handle(soxr_), input.empty() ? &nothing : input.data(), input.size(),
                     &step.consumed, output.data(), output.size(), &step.produced);
    if (failure != nullptr) {
        return Unexpected{std::string(failure)};
    }
    return step;
}

Expected<std::size_t, std::string> Resampler::drain(std::span<float> output) {
    std::size_t produced = 0;
    // A null input tells soxr the stream has ended, so it emits what its filter still holds. The
    // consumed count is not needed here.
    const soxr_error_t failure =
        soxr_process(handle(soxr_), nullptr, 0, nullptr, output.data(), output.size(), &produced);
    if (failure != nullptr) {
        return Unexpected{std::string(failure)};
    }
    return produced;
}

} // namespace quillo::speech
