#pragma once

#include "ml/ParakeetConfig.hpp"
#include "ml/Weights/WeightSource.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace quillo::ml {

// The log-mel front end of Parakeet, computing what NeMo's feature extractor computes at
// inference: pre-emphasis (samples past the valid length silenced), a centred short-time
// Fourier transform with zero padding, power spectrum, mel filterbank, natural log with an
// additive guard, and per-feature normalisation over the valid frames. The window and the
// filterbank come from the checkpoint. Only frames inside the valid length are computed;
// the rest of the output is zero.
//
// Not thread-safe: one call at a time (it keeps its workspaces between calls).
class MelFrontEnd {
public:
    // Throws WeightError when the window or filterbank is missing or has the wrong shape.
    explicit MelFrontEnd(const WeightSource& weights);

    std::int32_t melBands() const noexcept { return config_.melBands; }
    // Frames of the whole buffer (valid or not): one per hop, plus one.
    std::int32_t frameCount(std::int32_t samples) const;
    // Frames that carry speech for this many valid samples.
    std::int32_t validFrameCount(std::int32_t validSamples) const;

    // Writes [melBands, frameCount(audio.size())] row-major features into `mel` and returns
    // the number of valid frames. Throws std::invalid_argument when validSamples exceeds the
    // audio or `mel` is too small.
    std::int32_t compute(std::span<const float> audio, std::int32_t validSamples,
                         std::span<float> mel);

private:
    void powerSpectrum(std::span<const float> frame, std::span<double> power);

    ParakeetConfig config_;
    std::vector<float> window_;
    // Each mel band's filter weights over its nonzero bins only.
    struct Band {
        std::int32_t firstBin = 0;
        std::vector<double> weights;
    };
    std::vector<Band> bands_;
    // Complex FFT of fftSize points: bit-reversal table and twiddles.
    std::vector<std::int32_t> bitReverse_;
    std::vector<double> twiddleReal_;
    std::vector<double> twiddleImag_;

    // Workspaces, grown on demand and kept between calls.
    std::vector<float> emphasised_;
    std::vector<float> frame_;
    std::vector<double> real_;
    std::vector<double> imag_;
    std::vector<double> power_;
    std::vector<double> logMel_;
};

} // namespace quillo::ml
