#pragma once

#include "speech/Audio/Resampler.hpp"
#include "speech/IncrementalTranscription.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillo::app {

// One dictation's recording decoded window by window while it is still being recorded. The
// recorder's writer thread feeds it the captured blocks, which it brings to the engine's rate
// as the finished recording will be; its settled windows are decoded on the pool, one decode
// at a time. No Qt here: the service owning it schedules the decodes.
class EarlyTranscription {
public:
    EarlyTranscription(std::shared_ptr<speech::Recognizer> recognizer,
                       speech::RecognitionRequest request);

    const std::shared_ptr<speech::Recognizer>& recognizer() const { return recognizer_; }
    speech::IncrementalTranscription& incremental() { return incremental_; }

    // On the writer thread, in capture order. True when a window settled that nobody has
    // asked to decode yet: the caller then schedules a decode (and markScheduled is implied).
    bool feed(std::span<const float> block, double sampleRate);
    // After a decode: whether more windows settled meanwhile (the next decode is then due).
    bool finishDecode();

private:
    bool markIfDue();

    std::shared_ptr<speech::Recognizer> recognizer_;
    speech::IncrementalTranscription incremental_;
    std::optional<speech::Resampler> resampler_; // writer thread only
    double rate_ = 0;                            // writer thread only
    bool broken_ = false;                        // writer thread only: the feed stopped
    std::vector<float> converted_;               // writer thread only
    std::atomic<bool> decoding_{false};          // a decode is scheduled or runs
};

} // namespace quillo::app
