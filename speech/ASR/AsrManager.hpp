#pragma once

#include "base/Expected.hpp"
#include "ml/Model.hpp"
#include "ml/PredictionOptions.hpp"
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ASR/ASRResult.hpp"
#include "speech/ASR/AsrModels.hpp"
#include "speech/ASR/AudioSource.hpp"
#include "speech/ASR/ProgressEmitter.hpp"
#include "speech/ASR/TDT/TdtDecoderState.hpp"
#include "speech/ASR/TDT/TdtHypothesis.hpp"
#include "speech/ASR/TranscriptionError.hpp"
#include "speech/ASR/VocabularyBoosting.hpp"
#include "speech/Shared/AppLogger.hpp"
#include "speech/Shared/AudioConverter.hpp"
#include "speech/Shared/PcmBuffer.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillo::speech {

// The engine's front door: audio (file, samples or PCM buffer) in, text with token timings out.
// Every operation blocks until it is done and is meant for a worker thread; one request at a
// time per manager (the two decoder states and the progress session are shared by requests).
class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    // What one window's inference gives: the decoder's hypothesis and the encoder's length.
    struct WindowResult {
        TdtHypothesis hypothesis;
        int encoderSequenceLength = 0;
    };
    using Clock = std::chrono::steady_clock;

    // A manager with fresh decoder states; fails only when they cannot be allocated.
    static Expected<std::shared_ptr<AsrManager>, TranscriptionError>
    create(ASRConfig config = ASRConfig::defaultConfig());
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // Takes a loaded model set. Decoder states are remade when the set's prediction network has
    // another size than the one they were made for.
    Expected<void, TranscriptionError> initialize(const AsrModels& models);
    bool isAvailable() const;

    Expected<ASRResult, TranscriptionError>
    transcribe(const std::filesystem::path& file, AudioSource source = AudioSource::microphone);
    Expected<ASRResult, TranscriptionError>
    transcribe(std::vector<float> samples, AudioSource source = AudioSource::microphone);
    Expected<ASRResult, TranscriptionError>
    transcribe(const PcmBuffer& buffer, AudioSource source = AudioSource::microphone);
    // Long files: converted to a memory-mapped temporary file and read chunk by chunk.
    Expected<ASRResult, TranscriptionError>
    transcribeStreaming(const std::filesystem::path& file,
                        AudioSource source = AudioSource::microphone);

    ProgressStream transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

    Expected<void, TranscriptionError> resetDecoderState();
    Expected<void, TranscriptionError> resetDecoderState(AudioSource source);
    Expected<void, TranscriptionError> resetState();
    // Also turns vocabulary boosting off.
    void cleanup();

    // Vocabulary boosting: every following request decodes with the terms (names, product
    // words, jargon) boosted, and its result's ctcAppliedTerms lists the terms the boosting put
    // into the text. The terms are trimmed; empty and repeated ones are dropped, and none left
    // turns boosting off. A term's tokens come from the model set's tokenizer; initialize() with
    // another set encodes the terms again (or turns boosting off, with a warning, if it cannot).
    // Call these on the thread that transcribes, between requests, as every other operation: a
    // request reads the boosting it started with only because nothing changes it meanwhile.
    Expected<void, TranscriptionError>
    configureVocabularyBoosting(std::vector<std::string> terms,
                                VocabularyBoostingOptions options = {});
    // The same with each term's tokens given (one list per term), for sets without a tokenizer;
    // initialize() with another set turns this boosting off.
    Expected<void, TranscriptionError>
    configureVocabularyBoostingTokens(std::vector<std::string> terms,
                                      std::vector<std::vector<std::int32_t>> termTokens,
                                      VocabularyBoostingOptions options = {});
    void disableVocabularyBoosting();
    // What requests decode with; null when boosting is off.
    std::shared_ptr<const VocabularyBoosting> vocabularyBoosting() const { return boosting_; }

    // One padded window through preprocessor, encoder and decoder.
    Expected<WindowResult, TranscriptionError>
    executeMLInferenceWithTimings(std::span<const float> window, std::optional<int> originalLength,
                                  std::optional<int> actualAudioFrames,
                                  TdtDecoderState& decoderState, int contextFrameAdjustment,
                                  bool isLastChunk, int globalFrameOffset);
    // The text of the tokens, and the kept pieces paired with the existing timings.
    std::pair<std::string, std::vector<TokenTiming>>
    convertTokensWithExistingTimings(std::span<const int> tokens,
                                     std::span<const TokenTiming> existingTimings) const;
    std::vector<TokenTiming> createTokenTimings(std::span<const int> tokens,
                                                std::span<const int> frames,
                                                std::span<const float> confidences,
                                                std::span<const int> durations) const;
    // 0.1 for empty text; the mean confidence in [0.1, 1]; 0.5 (with a warning) when the
    // confidences do not match the tokens.
    float resultConfidence(const std::string& text, std::span<const float> confidences,
                           std::size_t tokenCount) const;

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    const Vocabulary& vocabulary() const { return vocabulary_; }
    const TdtDecoderState& decoderState(AudioSource source) const {
        return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
    }

    // Only create() makes managers; the key keeps the constructor its own.
    class Key {
        friend class AsrManager;
        Key() = default;
    };
    AsrManager(Key, ASRConfig config, TdtDecoderState microphone, TdtDecoderState system);

private:
    Expected<ASRResult, TranscriptionError> transcribeWithState(std::vector<float> samples,
                                                                TdtDecoderState& state);
    // Re-primes both states after a success and ends a long request's progress session.
    Expected<ASRResult, TranscriptionError>
    finishRequest(Expected<ASRResult, TranscriptionError> result, bool longRequest);
    Expected<void, TranscriptionError> primeBothStates();
    Expected<void, TranscriptionError> initializeDecoderState(TdtDecoderState& state);
    Expected<void, TranscriptionError> remakeStates(std::int64_t layers, std::int64_t hidden);
    ASRResult resultFromHypothesis(const TdtHypothesis& hypothesis, double duration,
                                   Clock::time_point started) const;
    std::function<void(double)> progressHandler();
    Expected<void, TranscriptionError>
    applyVocabularyBoosting(std::vector<std::string> terms,
                            std::vector<std::vector<std::int32_t>> termTokens,
                            VocabularyBoostingOptions options);
    ASRConfig decoderConfig() const;

    AppLogger logger_{"ASR"};
    ASRConfig config_;
    AudioConverter audioConverter_{AudioFormat::standardTarget(), false};
    std::shared_ptr<ml::Model> preprocessorModel_;
    std::shared_ptr<ml::Model> encoderModel_;
    std::shared_ptr<ml::Model> decoderModel_;
    std::shared_ptr<ml::Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    ProgressEmitter progressEmitter_;
    Vocabulary vocabulary_;
    PieceTable pieces_; // the vocabulary with its piece types: how tokens become text
    TdtDecoderState microphoneDecoderState_;
    TdtDecoderState systemDecoderState_;
    ml::PredictionOptions predictionOptions_;
    std::future<void> prewarm_;
    // The terms and options of the last configureVocabularyBoosting(), encoded again for the
    // set of a later initialize().
    struct BoostingRequest {
        std::vector<std::string> terms;
        VocabularyBoostingOptions options;
    };
    std::optional<BoostingRequest> boostingRequest_;
    std::shared_ptr<const VocabularyBoosting> boosting_;
    std::vector<std::string> appliedTerms_; // what the boosting put into the current request
};

} // namespace quillo::speech
