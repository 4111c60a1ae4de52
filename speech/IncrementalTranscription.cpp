/*
 * Transcribes a recording while it grows. Samples accumulate as they arrive, and windows that
 * later samples can no longer change are decoded once and stored. Previews and the final pass
 * rerun the recognizer over all samples while reusing those stored windows. samples_ has its own
 * lock so audio can be appended while decoding reads it, and windows_ is behind windowsMutex_.
 * decoding_ lets only one of settled decoding, preview and finish run at a time. stopPreview_ asks
 * a running preview to give way, and finish calls abandon before taking decoding_ so a preview in
 * progress stops early instead of running to the end.
 */
#include "speech/IncrementalTranscription.hpp"

#include "speech/ASR/ASRConstants.hpp"
#include "speech/ASR/ChunkProcessor.hpp"

#include <algorithm>

namespace quillo::speech {

// The samples received so far, read by the window decoder while more are appended.
class IncrementalTranscription::Samples final : public StreamingAudioSampleSource {
public:
    void append(std::span<const float> samples) {
        const std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), samples.begin(), samples.end());
    }
    std::int64_t sampleCount() const override {
        const std::lock_guard lock(mutex_);
        return static_cast<std::int64_t>(samples_.size());
    }
    Expected<void, AudioError> copySamples(std::span<float> destination, std::int64_t offset,
                                           std::int64_t count) const override {
        const std::lock_guard lock(mutex_);
        copyRange(samples_, destination, offset, count);
        return {};
    }
    std::vector<float> copy() const {
        const std::lock_guard lock(mutex_);
        return samples_;
    }
    // Compares samples [first, end) of both vectors, and gives false when either holds fewer than
    // end samples.
    bool sameAs(const std::vector<float>& other, std::int64_t first, std::int64_t end) const {
        const std::lock_guard lock(mutex_);
        if (end > static_cast<std::int64_t>(samples_.size()) ||
            end > static_cast<std::int64_t>(other.size())) {
            return false;
        }
        return std::equal(samples_.begin() + first, samples_.begin() + end, other.begin() + first);
    }

private:
    mutable std::mutex mutex_;
    std::vector<float> samples_;
};

IncrementalTranscription::IncrementalTranscription(std::shared_ptr<Recognizer> recognizer,
                                                   RecognitionRequest request)
    : recognizer_(std::move(recognizer)), run_{std::move(request.boosting), {}},
      samples_(std::make_shared<Samples>()) {}

void IncrementalTranscription::append(std::span<const float> samples) {
    samples_->append(samples);
    // A newly settled window makes a running preview stop, so the window can be decoded without
    // waiting for the preview.
    if (settledWindows() > decodedWindows()) {
        stopPreview_.store(true, std::memory_order_relaxed); // a window waits to be decoded
    }
}

std::int64_t IncrementalTranscription::sampleCount() const {
    return samples_->sampleCount();
}

std::size_t IncrementalTranscription::settledWindows() const {
    return settledIn(sampleCount());
}

std::size_t IncrementalTranscription::settledIn(std::int64_t count) const {
    if (count <= ASRConstants::maxModelSamples) {
        return 0; // the whole recording may still be one window
    }
    const ChunkProcessor chunks(*samples_, count);
    std::size_t settled = 0;
    // Counts settled windows from the first; the first unsettled one ends the count.
    while (chunks.isSettled(settled)) {
        ++settled;
    }
    return settled;
}

std::size_t IncrementalTranscription::decodedWindows() const {
    const std::lock_guard lock(windowsMutex_);
    return windows_.size();
}

Expected<std::size_t, RecognitionError> IncrementalTranscription::decodeSettledWindows() {
    const std::lock_guard lock(decoding_);
    return decodeSettledLocked();
}

Expected<std::size_t, RecognitionError> IncrementalTranscription::decodeSettledLocked() {
    // Settled in the samples counted now: more may arrive while these are decoded.
    const std::int64_t count = sampleCount();
    const std::size_t settled = settledIn(count);
    // Starts after the windows already stored, so each window is decoded only once.
    for (std::size_t index = decodedWindows(); index < settled; ++index) {
        // run_ carries the applied terms from window to window; each stored window keeps the terms
        // as they stood after it.
        auto tokens = recognizer_->decodeSettledWindow(*samples_, count, index, run_);
        if (!tokens) {
            return Unexpected{tokens.error()};
        }
        // windowsMutex_ is held only for the push, so readers are not blocked while a window
        // decodes.
        const std::lock_guard windows(windowsMutex_);
        windows_.push_back({std::move(*tokens), run_.appliedTerms});
    }
    return decodedWindows();
}

std::size_t IncrementalTranscription::unchangedWindows(const std::vector<float>& final) const {
    // Windows are judged against the final length: one is kept only while it is settled there and
    // its read range holds identical samples in both recordings, and the first difference ends the
    // kept prefix.
    const ChunkProcessor chunks(*samples_, static_cast<std::int64_t>(final.size()));
    const std::lock_guard lock(windowsMutex_);
    std::size_t kept = 0;
    while (kept < windows_.size() && chunks.isSettled(kept)) {
        const auto [first, end] = chunks.readRange(kept);
        if (!samples_->sameAs(final, first, end)) {
            break;
        }
        ++kept;
    }
    return kept;
}

std::pair<std::vector<IncrementalTranscription::Chunk>, Recognizer::Run>
IncrementalTranscription::decodedAhead(std::size_t count) const {
    std::vector<Chunk> decoded;
    // Starts with no applied terms and ends with those stored after the last copied window; with
    // count 0 they stay empty.
    Recognizer::Run run{run_.boosting, {}};
    const std::lock_guard windows(windowsMutex_);
    for (std::size_t i = 0; i < count && i < windows_.size(); ++i) {
        decoded.push_back(windows_[i].tokens);
        run.appliedTerms = windows_[i].appliedTerms;
    }
    return {std::move(decoded), std::move(run)};
}

Expected<std::optional<std::string>, RecognitionError> IncrementalTranscription::preview() {
    const std::lock_guard lock(decoding_);
    if (finishing_.load(std::memory_order_relaxed)) {
        return std::optional<std::string>(); // the recording has ended
    }
    if (auto settled = decodeSettledLocked(); !settled) {
        return Unexpected{settled.error()};
    }
    // Clears a stop request raised before the windows above were decoded, unless the recording is
    // finishing.
    stopPreview_.store(finishing_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    auto samples = samples_->copy();
    if (samples.empty()) {
        return std::optional<std::string>(std::string());
    }
    // Every window decoded so far read these very samples.
    auto [decoded, run] = decodedAhead(decodedWindows());
    run.reportsProgress = false;
    // Lets append and abandon interrupt this run through the shared flag.
    run.stop = &stopPreview_;
    auto result = recognizer_->run(std::move(samples), std::move(run), decoded);
    if (!result) {
        // A failure after a stop request counts as giving way, not as an error.
        if (stopPreview_.load(std::memory_order_relaxed)) {
            return std::optional<std::string>(); // gave way
        }
        return Unexpected{result.error()};
    }
    return std::optional<std::string>(std::move(result->text));
}

void IncrementalTranscription::abandon() {
    finishing_.store(true, std::memory_order_relaxed);
    stopPreview_.store(true, std::memory_order_relaxed);
}

// For 0.3 s on 4 threads this gives max(0.7, 0.9) = 0.9 s; for 0.2 s on 1 thread, max(0.8, 0) =
// 0.8 s. A negative time counts as 0, which gives a 1 s pause.
double IncrementalTranscription::previewPause(double previewSeconds, int threads) {
    const double busy = std::max(previewSeconds, 0.0);
    // A preview keeps `threads` cores busy for `busy` seconds; the pause spreads that over
    // at least as many seconds as it took core-seconds.
    return std::max(1.0 - busy, busy * (std::max(threads, 1) - 1));
}

Expected<ASRResult, RecognitionError>
IncrementalTranscription::finish(std::span<const float> samples, int sampleRate) {
    abandon(); // a preview in progress gives way at once
    const std::lock_guard lock(decoding_);
    // The final samples come from the recognizer's conversion, which may differ from what was
    // appended, hence the comparison that follows.
    auto final = recognizer_->converted(samples, sampleRate);
    if (!final) {
        return Unexpected{final.error()};
    }
    // kept_ records how many stored windows this final pass reuses.
    kept_ = unchangedWindows(*final);
    auto [decoded, run] = decodedAhead(kept_);
    return recognizer_->run(std::move(*final), std::move(run), decoded);
}

} // namespace quillo::speech
