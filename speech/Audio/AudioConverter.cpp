/*
 * Converts audio to the target format. A file is read block by block into one PCM buffer, and
 * buffers and raw sample spans are reduced to one signal and resampled to the target rate. Mono
 * and stereo input go through the Resampler, driven over the whole input and then drained, while
 * three or more channels are mixed to mono and linearly interpolated. Every route returns one
 * float channel, and allocation failures and oversized lengths become AudioError values instead of
 * exceptions.
 */
#include "speech/Audio/AudioConverter.hpp"

#include "speech/Audio/AudioFileReader.hpp"
#include "speech/Audio/ChannelMix.hpp"
#include "speech/Audio/Resampler.hpp"
#include "speech/System/StringUtils.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace quillo::speech {
namespace {

// Size of each drain read; drain repeats until it yields nothing, so this only bounds each piece.
constexpr std::size_t drainPieceFrames = 4096;

// ⌈(out ÷ in) × frames⌉, or nothing when it does not fit a 32-bit frame count.
std::optional<std::size_t> outputCapacity(double inRate, double outRate, std::size_t frames) {
    // NaN from an invalid rate fails the >= 0 test and is rejected with the oversized cases; e.g.
    // 48000 Hz to 16000 Hz over 1000 frames gives ⌈333.3⌉ = 334.
    const double capacity = std::ceil(outRate / inRate * static_cast<double>(frames));
    if (!(capacity >= 0) || capacity > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(capacity);
}

// The input as one signal per the output layout: a mono output averages the two channels of a
// stereo input, any other output keeps channel 0.
std::vector<float> channelForOutput(const PcmBuffer& buffer, const AudioFormat& out) {
    std::vector<float> signal(buffer.frameLength);
    if (out.channelCount == 1) {
        mixToMono(buffer.samples, buffer.format.channelCount, buffer.frameLength, signal);
    } else {
        copyChannel(buffer.samples, buffer.format.channelCount, 0, buffer.frameLength, signal);
    }
    return signal;
}

// Frames decoded at a time when reading a whole file.
constexpr std::int64_t readBlockFrames = 65536;

} // namespace

// Without a target, the standard target format is used.
AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(AudioFormat::standardTarget())), debug_(debug) {}

Expected<std::vector<float>, AudioError>
AudioConverter::resampleAudioFile(const std::filesystem::path& file) const {
    auto reader = AudioFileReader::open(file);
    if (!reader) {
        return Unexpected{reader.error()};
    }
    // The header's length is only a claim (a 300-byte file may promise hours): memory grows with
    // the audio actually read, block by block, and a file that ends early is an error.
    const std::size_t channels = reader->format().channelCount;
    // frameLength starts at 0 and grows by the frames each read returns, so it keeps matching
    // samples.size() ÷ channels.
    PcmBuffer buffer{reader->format(), 0, {}};
    // One reusable block; only the first read × channels values are copied out of it.
    std::vector<float> block(static_cast<std::size_t>(readBlockFrames) * channels);
    // Growth that can't be satisfied throws bad_alloc, which becomes a buffer error instead of
    // escaping.
    try {
        while (reader->remaining() > 0) {
            auto read = reader->read(block, readBlockFrames);
            if (!read) {
                return Unexpected{read.error()};
            }
            const auto values = static_cast<std::size_t>(*read) * channels;
            buffer.samples.insert(buffer.samples.end(), block.begin(),
                                  block.begin() + static_cast<std::ptrdiff_t>(values));
            buffer.frameLength += static_cast<std::size_t>(*read);
        }
    } catch (const std::bad_alloc&) {
        return Unexpected{AudioError::failedToCreateBuffer()};
    }
    // The whole file is then converted in one pass, like any in-memory buffer.
    return resampleBuffer(buffer);
}

Expected<std::vector<float>, AudioError>
AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    // Equal formats skip conversion; for a multichannel target only channel 0 is kept.
    if (buffer.format == targetFormat_) {
        // Already in shape: channel 0 as it stands, no converter.
        if (!buffer.hasChannelData() || buffer.frameLength == 0) {
            return std::vector<float>{};
        }
        std::vector<float> samples(buffer.frameLength);
        copyChannel(buffer.samples, buffer.format.channelCount, 0, buffer.frameLength, samples);
        return samples;
    }
    return convertBuffer(buffer, targetFormat_);
}

Expected<std::vector<float>, AudioError> AudioConverter::resample(std::span<const float> samples,
                                                                  double sampleRate) const {
    // Empty input or a matching rate returns the samples as given; the span is treated as mono
    // throughout.
    if (samples.empty() || sampleRate == targetFormat_.sampleRate) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    // Both formats are mono, so convertBuffer resamples without mixing.
    const AudioFormat source{sampleRate, 1};
    const AudioFormat out{targetFormat_.sampleRate, 1};
    if (!source.isValid() || !out.isValid()) {
        return Unexpected{AudioError::failedToCreateSourceFormat()};
    }
    PcmBuffer buffer{source, samples.size(), {}};
    try {
        buffer.samples.assign(samples.begin(), samples.end());
    } catch (const std::bad_alloc&) {
        return Unexpected{AudioError::failedToCreateBuffer()};
    }
    return convertBuffer(buffer, out);
}

Expected<std::vector<float>, AudioError>
AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& out) const {
    // Three or more channels bypass the Resampler and its format checks: they are mixed down and
    // linearly interpolated.
    if (buffer.format.channelCount >= 3) {
        return linearResample(buffer, out);
    }
    if (!buffer.format.isValid() || !out.isValid()) {
        return Unexpected{AudioError::failedToCreateConverter()};
    }
    const auto capacity =
        outputCapacity(buffer.format.sampleRate, out.sampleRate, buffer.frameLength);
    // A length beyond 32 bits or a buffer without channel data fails before any signal is built.
    if (!capacity || !buffer.hasChannelData()) {
        return Unexpected{AudioError::failedToCreateBuffer()};
    }
    std::vector<float> signal = channelForOutput(buffer, out);
    std::vector<float> result;
    // Equal rates need only the channel reduction.
    if (buffer.format.sampleRate == out.sampleRate) {
        result = std::move(signal);
    } else {
        auto resampler = Resampler::create(buffer.format.sampleRate, out.sampleRate);
        if (!resampler) {
            return Unexpected{AudioError::failedToCreateConverter()};
        }
        // One pass over the whole input into the expected length, then the filter's tail.
        result.resize(*capacity);
        // The loop stops when the input is used up or the output is full.
        std::size_t consumed = 0;
        std::size_t produced = 0;
        while (consumed < signal.size() && produced < result.size()) {
            auto step = resampler->process(std::span(signal).subspan(consumed),
                                           std::span(result).subspan(produced));
            if (!step) {
                return Unexpected{AudioError::conversionFailed(step.error())};
            }
            consumed += step->consumed;
            produced += step->produced;
            // A call that neither consumes nor produces would otherwise loop forever.
            if (step->consumed == 0 && step->produced == 0) {
                break;
            }
        }
        // Trimmed to what was produced, which can be less than the ceiling estimate, before the
        // tail is appended.
        result.resize(produced);
        std::vector<float> piece(drainPieceFrames);
        for (;;) {
            // drain returns how many frames it wrote into piece; 0 means the filter has nothing
            // left.
            auto drained = resampler->drain(piece);
            if (!drained) {
                return Unexpected{AudioError::conversionFailed(drained.error())};
            }
            if (*drained == 0) {
                break;
            }
            result.insert(result.end(), piece.begin(),
                          piece.begin() + static_cast<std::ptrdiff_t>(*drained));
        }
    }
    if (debug_) {
        // The ratio is output ÷ input samples, e.g. 48000 in and 16000 out logs 0.333.
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      formatDouble(static_cast<double>(result.size()) /
                                   static_cast<double>(buffer.frameLength)));
    }
    return result;
}

Expected<std::vector<float>, AudioError>
AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& out) const {
    if (!buffer.hasChannelData()) {
        return Unexpected{AudioError::failedToCreateBuffer()};
    }
    const std::size_t frames = buffer.frameLength;
    // Every channel is mixed into one signal here, whatever the output layout.
    std::vector<float> mono(frames);
    mixToMono(buffer.samples, buffer.format.channelCount, frames, mono);
    const double inRate = buffer.format.sampleRate;
    const double outRate = out.sampleRate;
    if (inRate == outRate) {
        return mono;
    }
    // Non-positive or NaN rates and lengths too large for 32 bits are rejected; the capacity value
    // itself goes unused, since the length below is truncated rather than rounded up.
    if (!(inRate > 0) || !(outRate > 0) || !outputCapacity(inRate, outRate, frames)) {
        return Unexpected{AudioError::failedToCreateBuffer()};
    }
    const double ratio = inRate / outRate;
    // E.g. 1000 frames from 44100 Hz to 16000 Hz: ratio 2.75625, length 362.
    const auto outputLength = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
    std::vector<float> result(outputLength, 0.0f);
    for (std::size_t i = 0; i < outputLength; ++i) {
        // Output sample i sits at input position ratio × i and blends its two neighbours by the
        // fraction, e.g. position 5.5 takes half of sample 5 and half of sample 6.
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        if (k + 1 < frames) {
            result[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
        } else if (k < frames) {
            result[i] = mono[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(buffer.format.channelCount) +
                      " channels → mono, " + formatDouble(inRate) + "Hz → " +
                      formatDouble(outRate) + "Hz");
    }
    return result;
}

} // namespace quillo::speech
