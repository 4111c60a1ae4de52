#pragma once

#include "base/Expected.hpp"
#include "speech/ASR/ASRResult.hpp"
#include "speech/ASR/RecognitionError.hpp"
#include "speech/Recognizer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quillo::speech {

// A long recording transcribed while it is still being made. Samples (at the recognizer's rate)
// are appended as they arrive; every window of the long path that the samples so far settle
// can be decoded at once, so when the recording ends only its last windows remain. The result
// is the one Recognizer::transcribe gives for the finished recording: the windows are the same
// and are merged the same way, and a window whose audio turns out different in the finished
// recording is decoded again. Appending may happen on any thread while a decode runs on
// another; decodes and the finish run one at a time.
class IncrementalTranscription {
public:
    IncrementalTranscription(std::shared_ptr<Recognizer> recognizer,
                             RecognitionRequest request = {});

    void append(std::span<const float> samples);
    std::int64_t sampleCount() const;
    // How many windows the samples so far settle (none while they fit one window).
    std::size_t settledWindows() const;
    std::size_t decodedWindows() const;
    // How many of the windows decoded ahead the finish could keep (the rest read different audio
    // in the finished recording and were decoded again).
    std::size_t keptWindows() const { return kept_; }

    // Decodes the settled windows not decoded yet; blocks, meant for a worker thread. Gives the
    // number of windows decoded in all.
    Expected<std::size_t, RecognitionError> decodeSettledWindows();

    // The text of the recording so far, as it would end were it to end now: the settled windows
    // are decoded (and kept, as decodeSettledWindows does), then the rest at once, which is at
    // most a window or two. Blocks, meant for a worker thread; changes nothing of what finish()
    // gives. Empty before any sample. It gives way to more needed work: a finish called
    // meanwhile, or a window settling, stops it and it gives no text (nullopt) this time, so
    // neither the release nor a window waits for a preview.
    Expected<std::optional<std::string>, RecognitionError> preview();
    // The recording will not be finished here (it was cancelled, or is transcribed as a whole):
    // a preview running stops at the encoder's next layer and none starts again.
    void abandon();
    // How long to wait after a preview that took `previewSeconds` on `threads` threads before
    // the next: about once a second, and never more than one core's worth of work on average.
    static double previewPause(double previewSeconds, int threads);

    // The finished recording's text: `samples` at `sampleRate` are resampled as
    // Recognizer::transcribe resamples them, the windows decoded ahead are kept where their
    // audio is unchanged and the rest are decoded.
    Expected<ASRResult, RecognitionError> finish(std::span<const float> samples, int sampleRate);

private:
    using Chunk = std::vector<ChunkProcessor::ChunkToken>;
    // A window decoded ahead, and what the boosting had applied once it was decoded.
    struct DecodedWindow {
        Chunk tokens;
        std::vector<std::string> appliedTerms;
    };
    class Samples;

    std::size_t settledIn(std::int64_t count) const;
    Expected<std::size_t, RecognitionError> decodeSettledLocked(); // decoding_ held
    // The windows decoded ahead, and the boosting's state after the last of them.
    std::pair<std::vector<Chunk>, Recognizer::Run> decodedAhead(std::size_t count) const;
    // How many leading decoded windows read the same audio from `final`.
    std::size_t unchangedWindows(const std::vector<float>& final) const;

    std::shared_ptr<Recognizer> recognizer_;
    Recognizer::Run run_;
    std::shared_ptr<Samples> samples_;
    std::mutex decoding_;                  // one decode or finish at a time
    std::atomic<bool> finishing_{false};   // the recording has ended
    std::atomic<bool> stopPreview_{false}; // the preview running gives way
    mutable std::mutex windowsMutex_;
    std::vector<DecodedWindow> windows_;
    std::size_t kept_ = 0; // set by finish
};

} // namespace quillo::speech
