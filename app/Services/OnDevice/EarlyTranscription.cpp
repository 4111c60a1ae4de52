/*
 * Feeds captured blocks into an incremental transcription, resampling them to the engine's rate
 * when the capture rate differs, and says when a decode should be scheduled. The first block fixes
 * the rate and builds the resampler. Any failure or later rate change sets broken_, and from then
 * on every feed returns false. The feed and finishDecode share the atomic decoding_ flag, so at
 * most one decode is marked at a time.
 */
#include "app/Services/OnDevice/EarlyTranscription.hpp"

#include "speech/ASR/ASRConstants.hpp"

#include <cmath>

namespace quillo::app {

namespace {

constexpr double engineRate = speech::ASRConstants::sampleRate;

} // namespace

EarlyTranscription::EarlyTranscription(std::shared_ptr<speech::Recognizer> recognizer,
                                       speech::RecognitionRequest request)
    : recognizer_(recognizer), incremental_(std::move(recognizer), std::move(request)) {}

bool EarlyTranscription::feed(std::span<const float> block, double sampleRate) {
    if (broken_ || block.empty()) {
        return false;
    }
    if (rate_ == 0) {
        rate_ = sampleRate;
        if (sampleRate != engineRate) {
            auto made = speech::Resampler::create(sampleRate, engineRate);
            if (!made) {
                broken_ = true; // the finished recording is resampled and decoded as a whole
                return false;
            }
            resampler_.emplace(std::move(*made));
        }
    }
    if (sampleRate != rate_) {
        broken_ = true; // the stream changed rate: the windows fed so far stay as they are
        return false;
    }
    if (!resampler_) {
        incremental_.append(block);
        return markIfDue();
    }
    // Room for the block at the engine rate plus 64 spare samples: for example, 480 samples at
    // twice the engine rate give ceil(240) + 64 = 304.
    converted_.resize(static_cast<std::size_t>(
                          std::ceil(static_cast<double>(block.size()) * engineRate / sampleRate)) +
                      64);
    std::size_t consumed = 0;
    do {
        auto step = resampler_->process(block.subspan(consumed), converted_);
        if (!step) {
            broken_ = true;
            return false;
        }
        consumed += step->consumed;
        incremental_.append(std::span(converted_).first(step->produced));
        // A step that neither consumes nor produces would otherwise loop forever on the same
        // input.
        if (step->consumed == 0 && step->produced == 0) {
            break;
        }
    } while (consumed < block.size());
    return markIfDue();
}

bool EarlyTranscription::markIfDue() {
    if (incremental_.settledWindows() <= incremental_.decodedWindows()) {
        return false;
    }
    bool idle = false;
    // Only the caller that flips decoding_ from false to true gets true, so a decode already
    // scheduled or running is never doubled.
    return decoding_.compare_exchange_strong(idle, true);
}

bool EarlyTranscription::finishDecode() {
    decoding_.store(false);
    return markIfDue();
}

} // namespace quillo::app
