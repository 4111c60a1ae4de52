/*
 * Turns raw audio into normalised log-mel features. The constructor checks the sizes, trims each
 * filterbank row to its nonzero bins, and precomputes the bit-reversal table and twiddles for an
 * fftSize-point radix-2 FFT. compute() pre-emphasises the valid samples and windows each valid
 * frame into a zero-padded FFT buffer. It then takes that frame's power spectrum through
 * powerSpectrum(), applies the trimmed bands and the log, and normalises each band over the valid
 * frames. The per-call buffers are members sized here or in compute(), so calls must not overlap.
 */
#include "ml/Parakeet/MelFrontEnd.hpp"

#include "ml/Weights/NetworkWeights.hpp"
#include "ml/Weights/WeightError.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace quillo::ml {
namespace {

// Added to the standard deviation so that a constant band does not divide by zero.
constexpr double kStdGuard = 1e-5;

// A power of two has exactly one bit set, so clearing its lowest set bit with n & (n - 1) leaves
// zero; n > 0 rejects zero and negatives.
bool isPowerOfTwo(std::int32_t n) {
    return n > 0 && (n & (n - 1)) == 0;
}

} // namespace

MelFrontEnd::MelFrontEnd(const WeightSource& weights) : config_(weights.config()) {
    const auto& c = config_;
    // The radix-2 FFT below needs a power-of-two size, and the window must fit inside one FFT
    // frame; a nonpositive hop would later divide by zero in frameCount.
    if (!isPowerOfTwo(c.fftSize) || c.windowLength <= 0 || c.windowLength > c.fftSize ||
        c.hopLength <= 0 || c.melBands <= 0) {
        throw WeightError("unsupported front-end configuration: fft " + std::to_string(c.fftSize) +
                          ", window " + std::to_string(c.windowLength) + ", hop " +
                          std::to_string(c.hopLength) + ", mel bands " +
                          std::to_string(c.melBands));
    }
    NetworkWeights source(weights);
    window_ = source.floats("preprocessor.featurizer.window", {c.windowLength});
    // A real input's spectrum is mirrored, so only bins 0 to fftSize/2 are kept: fftSize 512 gives
    // 257.
    const std::int32_t bins = c.fftSize / 2 + 1;
    const auto fb = source.floats("preprocessor.featurizer.fb", {1, c.melBands, bins});

    bands_.resize(static_cast<std::size_t>(c.melBands));
    // Leading and trailing zero weights are dropped so the per-frame dot product touches only bins
    // the band covers; an all-zero row ends with first equal to bins and an empty weight list,
    // giving zero energy.
    for (std::int32_t b = 0; b < c.melBands; ++b) {
        const float* row = fb.data() + static_cast<std::size_t>(b) * bins;
        std::int32_t first = 0;
        while (first < bins && row[first] == 0.0f) {
            ++first;
        }
        std::int32_t last = bins;
        while (last > first && row[last - 1] == 0.0f) {
            --last;
        }
        auto& band = bands_[static_cast<std::size_t>(b)];
        band.firstBin = first;
        band.weights.assign(row + first, row + last);
    }

    const std::int32_t n = c.fftSize;
    std::int32_t logN = 0;
    // logN is log2 of fftSize, exact because the size is a power of two: 512 gives 9.
    while ((1 << logN) < n) {
        ++logN;
    }
    bitReverse_.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t reversed = 0;
        // Mirrors the logN low bits of i: with fftSize 8, index 1 (001) maps to 4 (100) and 6
        // (110) maps to 3 (011).
        for (std::int32_t bit = 0; bit < logN; ++bit) {
            reversed |= ((i >> bit) & 1) << (logN - 1 - bit);
        }
        bitReverse_[static_cast<std::size_t>(i)] = reversed;
    }
    // Twiddles per butterfly span, laid out contiguously: span h (1, 2, 4, ...) at h - 1.
    twiddleReal_.resize(static_cast<std::size_t>(n - 1));
    twiddleImag_.resize(static_cast<std::size_t>(n - 1));
    // Span h needs h twiddles at angles -pi*k/h; for fftSize 8 the spans 1, 2 and 4 fill slots 0,
    // 1-2 and 3-6, seven entries in all.
    for (std::int32_t half = 1; half < n; half *= 2) {
        for (std::int32_t k = 0; k < half; ++k) {
            const double angle = -std::numbers::pi * k / half;
            twiddleReal_[static_cast<std::size_t>(half - 1 + k)] = std::cos(angle);
            twiddleImag_[static_cast<std::size_t>(half - 1 + k)] = std::sin(angle);
        }
    }
    frame_.resize(static_cast<std::size_t>(n));
    real_.resize(static_cast<std::size_t>(n));
    imag_.resize(static_cast<std::size_t>(n));
    power_.resize(static_cast<std::size_t>(bins));
}

std::int32_t MelFrontEnd::frameCount(std::int32_t samples) const {
    // One frame per hop plus one because frames are centred: 16000 samples with hop 160 give 101
    // frames, and zero samples still give one.
    return samples < 0 ? 0 : 1 + samples / config_.hopLength;
}

std::int32_t MelFrontEnd::validFrameCount(std::int32_t validSamples) const {
    // Counts only whole hops inside the valid samples, so 16000 valid samples with hop 160 give
    // 100 frames, one fewer than frameCount.
    return validSamples < 0 ? 0 : validSamples / config_.hopLength;
}

// |FFT(frame)|^2 for bins 0 .. fftSize/2, in double precision (iterative radix-2 on split
// real and imaginary arrays, which the compiler vectorises).
void MelFrontEnd::powerSpectrum(std::span<const float> frame, std::span<double> power) {
    const std::size_t n = real_.size();
    double* re = real_.data();
    double* im = imag_.data();
    const std::int32_t* reverse = bitReverse_.data();
    // Writing each input sample straight to its bit-reversed slot lets the butterflies work in
    // place; the imaginary parts are all zero, so they need no permutation.
    for (std::size_t i = 0; i < n; ++i) {
        re[reverse[i]] = frame[i];
        im[i] = 0.0;
    }
    for (std::size_t half = 1; half < n; half *= 2) {
        const double* wr = twiddleReal_.data() + (half - 1);
        const double* wi = twiddleImag_.data() + (half - 1);
        // Each pass merges pairs of half-length transforms: the even half er/ei gains the twiddled
        // odd half and the odd half loses it.
        for (std::size_t start = 0; start < n; start += 2 * half) {
            double* er = re + start;
            double* ei = im + start;
            double* orr = re + start + half;
            double* oi = im + start + half;
            for (std::size_t k = 0; k < half; ++k) {
                const double tr = wr[k] * orr[k] - wi[k] * oi[k];
                const double ti = wr[k] * oi[k] + wi[k] * orr[k];
                orr[k] = er[k] - tr;
                oi[k] = ei[k] - ti;
                er[k] += tr;
                ei[k] += ti;
            }
        }
    }
    // power holds fftSize/2 + 1 entries, so only the nonredundant bins are read.
    for (std::size_t k = 0; k < power.size(); ++k) {
        power[k] = re[k] * re[k] + im[k] * im[k];
    }
}

std::int32_t MelFrontEnd::compute(std::span<const float> audio, std::int32_t validSamples,
                                  std::span<float> mel) {
    const auto& c = config_;
    // Caps the length so the cast to int32 below is exact.
    if (audio.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
        throw std::invalid_argument("audio buffer too long");
    }
    const auto totalSamples = static_cast<std::int32_t>(audio.size());
    if (validSamples < 0 || validSamples > totalSamples) {
        throw std::invalid_argument("valid length " + std::to_string(validSamples) +
                                    " outside the audio buffer of " + std::to_string(totalSamples) +
                                    " samples");
    }
    const std::int32_t frames = frameCount(totalSamples);
    // frames comes from the whole buffer, not the valid part, so the output has the full width the
    // caller sized for.
    const std::size_t outputSize = static_cast<std::size_t>(c.melBands) * frames;
    if (mel.size() < outputSize) {
        throw std::invalid_argument("mel output holds " + std::to_string(mel.size()) +
                                    " values, needs " + std::to_string(outputSize));
    }
    // Zeroing the whole output first is what leaves frames past the valid count, and every frame
    // when none is valid, at zero.
    std::fill(mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>(outputSize), 0.0f);
    const std::int32_t valid = validFrameCount(validSamples);
    // No valid frame also covers validSamples of zero, so the audio[0] read below happens only
    // when at least one hop of samples is valid.
    if (valid == 0) {
        return 0;
    }

    // Pre-emphasis in fp32 as the reference does; samples past the valid length stay silent.
    emphasised_.resize(static_cast<std::size_t>(validSamples));
    emphasised_[0] = audio[0];
    for (std::int32_t i = 1; i < validSamples; ++i) {
        emphasised_[static_cast<std::size_t>(i)] =
            audio[static_cast<std::size_t>(i)] -
            c.preemphasis * audio[static_cast<std::size_t>(i - 1)];
    }

    // Frame t is centred on sample t * hop; the window sits in the middle of the FFT frame.
    const std::int32_t windowStart = (c.fftSize - c.windowLength) / 2 - c.fftSize / 2;
    logMel_.resize(static_cast<std::size_t>(c.melBands) * valid);
    for (std::int32_t t = 0; t < valid; ++t) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        const std::int32_t first = t * c.hopLength + windowStart;
        // from and to clip the window to samples 0 .. validSamples - 1, leaving the rest of the
        // frame as zero padding at either edge.
        const std::int32_t from = std::max(0, -first);
        const std::int32_t to = std::min(c.windowLength, validSamples - first);
        const std::int32_t offset = (c.fftSize - c.windowLength) / 2;
        for (std::int32_t i = from; i < to; ++i) {
            frame_[static_cast<std::size_t>(offset + i)] =
                emphasised_[static_cast<std::size_t>(first + i)] *
                window_[static_cast<std::size_t>(i)];
        }
        powerSpectrum(frame_, power_);
        for (std::int32_t b = 0; b < c.melBands; ++b) {
            const auto& band = bands_[static_cast<std::size_t>(b)];
            double energy = 0.0;
            for (std::size_t k = 0; k < band.weights.size(); ++k) {
                energy += band.weights[k] * power_[static_cast<std::size_t>(band.firstBin) + k];
            }
            // logMel_ is laid out [band, valid frame] so each band's values are contiguous for the
            // normalisation pass.
            logMel_[static_cast<std::size_t>(b) * valid + t] =
                std::log(energy + static_cast<double>(c.logGuard));
        }
    }

    for (std::int32_t b = 0; b < c.melBands; ++b) {
        double* row = logMel_.data() + static_cast<std::size_t>(b) * valid;
        // Output rows are frames wide while logMel_ rows are valid wide; the columns from valid to
        // frames keep the zeros written earlier.
        float* out = mel.data() + static_cast<std::size_t>(b) * frames;
        if (!c.normalizePerFeature) {
            std::transform(row, row + valid, out, [](double v) { return static_cast<float>(v); });
            continue;
        }
        double mean = 0.0;
        for (std::int32_t t = 0; t < valid; ++t) {
            mean += row[t];
        }
        // Mean and spread use the valid frames only, so zero-padded frames never shift the
        // statistics.
        mean /= valid;
        double squares = 0.0;
        for (std::int32_t t = 0; t < valid; ++t) {
            squares += (row[t] - mean) * (row[t] - mean);
        }
        // Unbiased estimate; a single frame has no spread and gets only the guard.
        const double std = (valid > 1 ? std::sqrt(squares / (valid - 1)) : 0.0) + kStdGuard;
        // With a single frame the value equals its mean, so it normalises to zero.
        for (std::int32_t t = 0; t < valid; ++t) {
            out[t] = static_cast<float>((row[t] - mean) / std);
        }
    }
    return valid;
}

} // namespace quillo::ml
