#pragma once

#include "base/Expected.hpp"
#include "ml/Parakeet/ParakeetNetworks.hpp"
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ASR/ASRResult.hpp"
#include "speech/ASR/ChunkProcessor.hpp"
#include "speech/ASR/ProgressEmitter.hpp"
#include "speech/ASR/RecognitionError.hpp"
#include "speech/ASR/TDT/TdtDecoderState.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"
#include "speech/Audio/AudioConverter.hpp"
#include "speech/Audio/StreamingAudioSampleSource.hpp"
#include "speech/Boosting/VocabularyBoosting.hpp"
#include "speech/ModelSet/ModelSet.hpp"
#include "speech/ModelSet/ModelSetError.hpp"
#include "speech/ModelSet/ModelStore.hpp"
#include "speech/Tokenizer/TranscriptBuilder.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quillo::speech {

// What a transcription asks for beyond its audio.
struct RecognitionRequest {
    // The terms to favour, made by Recognizer::boosting(); null: none. Immutable, so one object
    // serves any number of requests, on any thread.
    std::shared_ptr<const VocabularyBoosting> boosting;
};

// The engine's front door: audio in, text with token timings and a confidence out. Opens a model
// set, resamples what it is given, pads a recording shorter than a second, and transcribes a
// recording longer than one 15 s window in overlapping windows. Every call blocks and is meant
// for a worker thread; requests on one recognizer run one at a time, whatever thread they come
// from.
class Recognizer {
public:
    // Opens the set in the store's folder (nothing is fetched or repaired), with `threads` CPU
    // threads per call (0: every core).
    static Expected<std::shared_ptr<Recognizer>, ModelSetError> open(const ModelStore& store,
                                                                     int threads = 0);
    // A recognizer over a loaded set, with the configuration ModelStore::recognitionConfig()
    // gives for it.
    Recognizer(ModelSet models, ASRConfig config);

    const ModelSet& models() const { return models_; }
    const ASRConfig& config() const { return config_; }

    // Mono samples at `sampleRate`.
    Expected<ASRResult, RecognitionError> transcribe(std::span<const float> samples, int sampleRate,
                                                     const RecognitionRequest& request = {});
    // An audio file in any format libsndfile reads; a long one is read window by window.
    Expected<ASRResult, RecognitionError> transcribe(const std::filesystem::path& file,
                                                     const RecognitionRequest& request = {});

    // Reports each long request's progress (longer than one window), 0 to 1.
    ProgressStream progressStream() { return progress_.ensureSession(); }

    // The boosting for these terms (names, product words, jargon, phrases of several words),
    // encoded with the set's tokenizer. Terms are trimmed with their inner whitespace made single
    // spaces; empty and repeated ones are dropped; null when none is left. Each term is boosted
    // as written and also as a sentence starting with it capitalises it ("kubectl", "Kubectl").
    Expected<std::shared_ptr<const VocabularyBoosting>, RecognitionError>
    boosting(std::vector<std::string> terms, VocabularyBoostingOptions options = {}) const;
    // The same with each term's tokens given (one list per term); with `encodeForms`, the
    // sentence-start forms are encoded with it and boosted too.
    Expected<std::shared_ptr<const VocabularyBoosting>, RecognitionError>
    boostingFromTokens(std::vector<std::string> terms,
                       std::vector<std::vector<std::int32_t>> termTokens,
                       VocabularyBoostingOptions options = {},
                       const VocabularyBoosting::Encode& encodeForms = {}) const;

    // Whether a result is sure enough to be delivered: its confidence reaches `threshold`
    // (a NaN confidence never does).
    static bool isConfident(const ASRResult& result, float threshold) {
        return result.confidence >= threshold;
    }

private:
    // An IncrementalTranscription is this recognizer's long path spread over the recording's
    // time: it decodes windows ahead and hands them to runLong.
    friend class IncrementalTranscription;
    using Chunk = std::vector<ChunkProcessor::ChunkToken>;

    // One request's boosting and what it applied.
    struct Run {
        std::shared_ptr<const VocabularyBoosting> boosting;
        std::vector<std::string> appliedTerms;   // what the boosting put into the text
        bool reportsProgress = true;             // a preview's decode is nobody's progress
        const std::atomic<bool>* stop = nullptr; // set: the encoder stops at its next layer
    };

    Expected<std::vector<float>, RecognitionError> converted(std::span<const float> samples,
                                                             int sampleRate);
    // `decoded`: the long path's first windows, decoded ahead (see ChunkProcessor::process).
    Expected<ASRResult, RecognitionError> run(std::vector<float> samples, Run state,
                                              std::span<const Chunk> decoded = {});
    Expected<ASRResult, RecognitionError> runLong(const StreamingAudioSampleSource& source,
                                                  std::int64_t count, Run& run,
                                                  std::span<const Chunk> decoded = {});
    // Window `index` of a long recording of which `source` holds the first `count` samples;
    // fails unless those samples settle it.
    Expected<Chunk, RecognitionError> decodeSettledWindow(const StreamingAudioSampleSource& source,
                                                          std::int64_t count, std::size_t index,
                                                          Run& run);
    Expected<TdtHypothesis, RecognitionError> decodeWindow(std::span<const float> window,
                                                           int validLength, TdtDecoderState& state,
                                                           const WindowPlacement& placement,
                                                           Run& run);
    Expected<ASRResult, RecognitionError> finish(Expected<ASRResult, RecognitionError> result,
                                                 const Run& run, bool longRequest);
    TdtDecoderState freshState() const;

    ModelSet models_;
    ASRConfig config_;
    TranscriptBuilder transcript_;
    AudioConverter converter_;
    ProgressEmitter progress_;
    std::mutex running_; // one request at a time: the networks keep workspaces
    ml::MelFeatures mel_;
    ml::EncodedWindow encoded_;
};

} // namespace quillo::speech
