/*
 * Runs speech recognition over a chain of preprocessor, encoder, decoder and joint models, keeping
 * one TDT decoder state for microphone audio and one for system audio. Requests up to one 15 s
 * window are padded and decoded here in one call to executeMLInferenceWithTimings. Longer or
 * streamed audio goes to ChunkProcessor, which calls back into this manager for each window. After
 * every successful request both states are primed again by running the decoder's start step.
 * Optional vocabulary boosting is shared by every window, and it is re-encoded or dropped when
 * initialize switches model sets.
 */
#include "speech/ASR/AsrManager.hpp"

#include "ml/DictionaryFeatureProvider.hpp"
#include "speech/ASR/ChunkProcessor.hpp"
#include "speech/ASR/MLArrayCache.hpp"
#include "speech/ASR/TDT/TdtDecoderV3.hpp"
#include "speech/Shared/ASRConstants.hpp"
#include "speech/Shared/AudioFileReader.hpp"
#include "speech/Shared/StreamingAudioSourceFactory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace quillo::speech {

namespace {

constexpr int windowSamples = ASRConstants::maxModelSamples;
constexpr int minimumSamples = ASRConstants::sampleRate; // one second
constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame;
// 1280 samples per encoder frame at 16 kHz, so each frame index maps to 0.08 s.
constexpr double secondsPerFrame = 0.08;
constexpr const char* termWhitespace = " \t\r\n";

// Returns an empty string when the text holds only the given whitespace characters.
std::string trimmed(const std::string& text, const char* whitespace) {
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

// The LSTM size of a decoder model ("h_in" layers x 1 x hidden), if it says.
std::optional<std::pair<std::int64_t, std::int64_t>> stateShape(const ml::Model& decoder) {
    for (const auto& input : decoder.description().inputs) {
        if (input.name == "h_in" && input.shape.size() == 3 && input.shape[0] > 0 &&
            input.shape[2] > 0) {
            return std::pair{input.shape[0], input.shape[2]};
        }
    }
    return std::nullopt;
}

// Makes both states in one step, so a caller either replaces the pair or keeps the old pair
// untouched.
Expected<std::pair<TdtDecoderState, TdtDecoderState>, TranscriptionError>
makeStates(std::int64_t layers, std::int64_t hidden) {
    auto microphone = TdtDecoderState::make(layers, hidden);
    if (!microphone) {
        return Unexpected{ASRError::processingFailed("Failed to allocate decoder state: " +
                                                     microphone.error().description)};
    }
    auto system = TdtDecoderState::make(layers, hidden);
    if (!system) {
        return Unexpected{ASRError::processingFailed("Failed to allocate decoder state: " +
                                                     system.error().description)};
    }
    return std::pair{std::move(*microphone), std::move(*system)};
}

// Sorted so that the missing-input message lists names the same way on every run.
std::string sortedJoined(std::vector<std::string> names) {
    std::ranges::sort(names);
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

// Both decoder states are allocated before the manager exists, so an allocation failure comes back
// as an error, not a half-built manager.
Expected<std::shared_ptr<AsrManager>, TranscriptionError> AsrManager::create(ASRConfig config) {
    auto states = makeStates(TdtDecoderState::defaultLayers, TdtDecoderState::defaultHiddenSize);
    if (!states) {
        return Unexpected{states.error()};
    }
    return std::make_shared<AsrManager>(Key{}, std::move(config), std::move(states->first),
                                        std::move(states->second));
}

AsrManager::AsrManager(Key, ASRConfig config, TdtDecoderState microphone, TdtDecoderState system)
    : config_(std::move(config)), microphoneDecoderState_(std::move(microphone)),
      systemDecoderState_(std::move(system)) {
    // Warms the shared array cache in the background; the {1, windowSamples} float32 shape is the
    // one executeMLInferenceWithTimings asks the cache for on every window.
    prewarm_ =
        sharedMLArrayCache().prewarmInBackground({{{1, windowSamples}, ml::DataType::Float32},
                                                  {{1}, ml::DataType::Int32},
                                                  {{2, 1, 640}, ml::DataType::Float32}});
    progressEmitter_.ensureSession();
}

AsrManager::~AsrManager() {
    // Waits for the background prewarm so it cannot run past the manager's lifetime.
    if (prewarm_.valid()) {
        prewarm_.wait();
    }
}

Expected<void, TranscriptionError> AsrManager::remakeStates(std::int64_t layers,
                                                            std::int64_t hidden) {
    auto states = makeStates(layers, hidden);
    if (!states) {
        return Unexpected{states.error()};
    }
    // The pair is replaced only after both allocations succeeded.
    microphoneDecoderState_ = std::move(states->first);
    systemDecoderState_ = std::move(states->second);
    return {};
}

Expected<void, TranscriptionError> AsrManager::initialize(const AsrModels& models) {
    logger_.info("Initializing AsrManager with provided models");
    if (models.decoder) {
        // A decoder whose "h_in" asks for another layer count or hidden size gets new states; if
        // they cannot be made, initialize returns before adopting any model.
        if (auto shape = stateShape(*models.decoder);
            shape && (shape->first != microphoneDecoderState_.layers() ||
                      shape->second != microphoneDecoderState_.hiddenSize())) {
            if (auto remade = remakeStates(shape->first, shape->second); !remade) {
                return remade;
            }
        }
    }
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
    // Pieces come with the model set or are built from its vocabulary.
    pieces_ = models.pieces.empty() ? PieceTable::make(models.vocabulary) : models.pieces;
    // Terms given as text are encoded again with the new set's tokenizer, because initialize has
    // already stored the new models. On failure only the active boosting is dropped; the request
    // stays, so the next initialize tries again.
    if (auto request = boostingRequest_) {
        // The terms' tokens belong to the set they were encoded with.
        if (auto boosted = configureVocabularyBoosting(request->terms, request->options);
            !boosted) {
            logger_.warning("Vocabulary boosting disabled for the new model set: " +
                            boosted.error().description());
            boosting_.reset();
        }
    } else if (boosting_) {
        logger_.warning("Vocabulary boosting disabled: its terms were given as another model "
                        "set's tokens");
        boosting_.reset();
    }
    logger_.info("Token duration optimization model loaded successfully");
    logger_.info("AsrManager initialized successfully with provided models");
    return {};
}

bool AsrManager::isAvailable() const {
    // When initialize has run, the preprocessor is also required, since it is the first model
    // executeMLInferenceWithTimings calls.
    return encoderModel_ && decoderModel_ && jointModel_ &&
           (!asrModels_ || preprocessorModel_ != nullptr);
}

Expected<ASRResult, TranscriptionError> AsrManager::transcribe(const std::filesystem::path& file,
                                                               AudioSource source) {
    if (config_.streamingEnabled) {
        auto reader = AudioFileReader::open(file);
        if (!reader) {
            return Unexpected{reader.error()};
        }
        // Estimates the sample count after resampling to config_.sampleRate. A 48 kHz file of
        // 1,440,001 frames gives ceil(480000.33) = 480001, which is above the 480000 threshold, so
        // it streams from disk; exactly 480000 stays in memory.
        const double estimate =
            std::ceil(static_cast<double>(config_.sampleRate) / reader->format().sampleRate *
                      static_cast<double>(reader->frames()));
        if (static_cast<double>(config_.streamingThreshold) < estimate) {
            return transcribeStreaming(file, source);
        }
    }
    auto samples = audioConverter_.resampleAudioFile(file);
    if (!samples) {
        return Unexpected{samples.error()};
    }
    return transcribe(std::move(*samples), source);
}

Expected<ASRResult, TranscriptionError> AsrManager::transcribe(const PcmBuffer& buffer,
                                                               AudioSource source) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    if (!samples) {
        return Unexpected{samples.error()};
    }
    return transcribe(std::move(*samples), source);
}

Expected<ASRResult, TranscriptionError> AsrManager::transcribe(std::vector<float> samples,
                                                               AudioSource source) {
    // Only audio longer than one window reports progress, so only such requests open a session.
    const bool long_ = samples.size() > static_cast<std::size_t>(windowSamples);
    if (long_) {
        progressEmitter_.ensureSession();
    }
    auto& state = source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
    // Applied terms are gathered over all windows of a single request, so each request starts with
    // an empty list.
    appliedTerms_.clear();
    return finishRequest(transcribeWithState(std::move(samples), state), long_);
}

// Every request ends here. On success both states are primed again, and if priming fails the
// successful result is turned into that error. The applied terms are attached only while boosting
// is active, and a long request's progress session is closed as finished or failed.
Expected<ASRResult, TranscriptionError>
AsrManager::finishRequest(Expected<ASRResult, TranscriptionError> result, bool longRequest) {
    if (result) {
        if (auto primed = primeBothStates(); !primed) {
            result = Unexpected{primed.error()};
        }
    }
    if (result && boosting_) {
        result->ctcAppliedTerms = appliedTerms_;
    }
    if (longRequest) {
        if (result) {
            progressEmitter_.finishSession();
        } else {
            progressEmitter_.failSession({result.error().description()});
        }
    }
    return result;
}

Expected<ASRResult, TranscriptionError> AsrManager::transcribeWithState(std::vector<float> samples,
                                                                        TdtDecoderState& state) {
    if (!isAvailable()) {
        return Unexpected{ASRError::notInitialized()};
    }
    const auto count = static_cast<std::int64_t>(samples.size());
    // Input shorter than one second at the model rate (16000 samples) is refused as invalid audio.
    if (count < minimumSamples) {
        return Unexpected{ASRError::invalidAudioData()};
    }
    const auto started = Clock::now();
    // Audio longer than one 15 s window is split and decoded window by window by ChunkProcessor.
    if (count > windowSamples) {
        const ArrayAudioSampleSource source(std::move(samples));
        const ChunkProcessor processor(source, count);
        return processor.process(*this, started, progressHandler());
    }
    // Round the valid length up to whole encoder frames, then pad to one 15 s window so every
    // model call sees one shape.
    const std::int64_t rounded = (count + frameSamples - 1) / frameSamples * frameSamples;
    std::int64_t validLength = count;
    // Example: 20000 samples round to 16 frames, i.e. 20480 samples, which are passed as the valid
    // length. 239500 samples would round to 240640, past the window, so the length stays 239500.
    if (count < rounded && rounded <= windowSamples) {
        validLength = rounded;
    }
    // Zeros fill the rest of the window, so the model always sees 240000 samples.
    samples.resize(windowSamples, 0.0f);
    auto window = executeMLInferenceWithTimings(samples, static_cast<int>(validLength),
                                                std::nullopt, state, 0, false, 0);
    if (!window) {
        return Unexpected{window.error()};
    }
    // The reported duration uses the real sample count, not the rounded valid length.
    return resultFromHypothesis(window->hypothesis, static_cast<double>(count) / config_.sampleRate,
                                started);
}

Expected<ASRResult, TranscriptionError>
AsrManager::transcribeStreaming(const std::filesystem::path& file, AudioSource) {
    if (!isAvailable()) {
        return Unexpected{ASRError::notInitialized()};
    }
    const auto started = Clock::now();
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate);
    if (!made) {
        return Unexpected{made.error()};
    }
    auto& source = made->source;
    // Refusing short audio still cleans the disk-backed source up before returning.
    const std::int64_t count = source.sampleCount();
    if (count < minimumSamples) {
        source.cleanup();
        return Unexpected{ASRError::invalidAudioData()};
    }
    const bool long_ = count > windowSamples;
    if (long_) {
        progressEmitter_.ensureSession();
    }
    appliedTerms_.clear();
    const ChunkProcessor processor(source, count);
    auto result = processor.process(*this, started, progressHandler());
    source.cleanup();
    return finishRequest(std::move(result), long_);
}

std::function<void(double)> AsrManager::progressHandler() {
    // Holds the manager weakly, so a handler that outlives it reports nothing.
    return [weak = weak_from_this()](double progress) {
        if (auto manager = weak.lock()) {
            manager->progressEmitter_.report(progress);
        }
    };
}

ASRConfig AsrManager::decoderConfig() const {
    ASRConfig config = config_;
    // For a v2 model set the blank id is forced to 1024 and the streaming settings go back to
    // their defaults, whatever config_ holds; this config is rebuilt on every call.
    if (asrModels_ && asrModels_->version == AsrModelVersion::v2 &&
        config.tdtConfig.blankId != 1024) {
        config.tdtConfig.blankId = 1024;
        config.streamingEnabled = true;
        config.streamingThreshold = 480000;
    }
    return config;
}

Expected<AsrManager::WindowResult, TranscriptionError> AsrManager::executeMLInferenceWithTimings(
    std::span<const float> window, std::optional<int> originalLength,
    std::optional<int> actualAudioFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
    bool isLastChunk, int globalFrameOffset) {
    // One model call covers one window. The signal array comes from the shared cache, and the
    // length is originalLength or, without it, the whole window.
    const auto n = static_cast<std::int64_t>(window.size());
    const std::array<std::int64_t, 2> signalShape{1, n};
    auto signal = sharedMLArrayCache().getArray(signalShape, ml::DataType::Float32);
    if (!signal) {
        return Unexpected{signal.error()};
    }
    (*signal)->copyFrom(window);
    auto length = ml::MultiArray::create({1}, ml::DataType::Int32);
    if (!length) {
        return Unexpected{length.error()};
    }
    (*length)->data<std::int32_t>()[0] = originalLength.value_or(static_cast<int>(n));
    const ml::DictionaryFeatureProvider preprocessorInput(
        {{"audio_signal", *signal}, {"audio_length", *length}});

    // The models are checked only after the input arrays exist; cleanup() may have dropped them
    // since the caller's isAvailable check.
    if (!preprocessorModel_ || !encoderModel_) {
        return Unexpected{ASRError::notInitialized()};
    }
    auto features = preprocessorModel_->predict(preprocessorInput, predictionOptions_);
    if (!features) {
        return Unexpected{features.error()};
    }
    // The preprocessor's outputs feed the encoder; a name it lacks may come from its inputs.
    std::shared_ptr<ml::FeatureProvider> encoderInput = *features;
    const auto encoderNames = encoderModel_->description().inputNames();
    // If the preprocessor's outputs already name every encoder input, they are passed on as they
    // are.
    if (!std::ranges::all_of(encoderNames, [&](const auto& name) {
            return (*features)->featureValue(name) != nullptr;
        })) {
        auto combined = std::make_shared<ml::DictionaryFeatureProvider>();
        for (const auto& name : encoderNames) {
            auto value = (*features)->featureValue(name);
            if (!value) {
                // A name the preprocessor did not output is taken from its own inputs, e.g. the
                // audio length.
                value = preprocessorInput.featureValue(name);
            }
            if (!value) {
                return Unexpected{ASRError::processingFailed(
                    "Missing required encoder input: " + name +
                    ". Available inputs: " + sortedJoined((*features)->featureNames()) +
                    ", fallback inputs: " + sortedJoined(preprocessorInput.featureNames()))};
            }
            combined->set(name, std::move(value));
        }
        encoderInput = std::move(combined);
    }
    auto encoded = encoderModel_->predict(*encoderInput, predictionOptions_);
    if (!encoded) {
        return Unexpected{encoded.error()};
    }
    auto encoderOutput = (*encoded)->featureValue("encoder");
    if (!encoderOutput) {
        return Unexpected{ASRError::processingFailed("Invalid encoder output")};
    }
    auto encoderLength = (*encoded)->featureValue("encoder_length");
    if (!encoderLength) {
        return Unexpected{ASRError::processingFailed("Invalid encoder output length")};
    }
    // The encoder's own length bounds the decode, while `frames` counts frames of real audio:
    // 20480 valid samples give 16.
    const auto sequenceLength = static_cast<int>(encoderLength->valueAt(0));
    const int frames = actualAudioFrames.value_or(static_cast<int>(
        ASRConstants::calculateEncoderFrames(originalLength.value_or(static_cast<int>(n)))));

    TdtDecoderV3 decoder(decoderConfig());
    if (boosting_) {
        // The aliasing shared_ptr points at the tree but keeps the whole VocabularyBoosting alive
        // while the decoder holds it.
        decoder.useBoosting(std::shared_ptr<const BoostingTree>(boosting_, &boosting_->tree),
                            boosting_->options.alpha);
    }
    auto hypothesis = decoder.decodeWithTimings(
        encoderOutput, sequenceLength, frames, *decoderModel_, *jointModel_, decoderState,
        contextFrameAdjustment, isLastChunk, globalFrameOffset);
    if (!hypothesis) {
        return Unexpected{hypothesis.error()};
    }
    if (boosting_) {
        // Terms found in several windows of one request are recorded only once.
        for (auto& term :
             boosting_->appliedTerms(hypothesis->ySequence, hypothesis->boostedTokens)) {
            if (std::ranges::find(appliedTerms_, term) == appliedTerms_.end()) {
                appliedTerms_.push_back(std::move(term));
            }
        }
    }
    return WindowResult{std::move(*hypothesis), sequenceLength};
}

Expected<void, TranscriptionError> AsrManager::initializeDecoderState(TdtDecoderState& state) {
    if (!decoderModel_) {
        return Unexpected{ASRError::notInitialized()};
    }
    // Priming starts from a cleared state, so it gives the same result whatever the previous
    // request left behind.
    state.reset();
    // Prime with the decoder's own start step (the blank from a zero state) and keep its output,
    // so the next request decodes exactly as the first one did and skips that step.
    auto targets = ml::MultiArray::create({1, 1}, ml::DataType::Int32);
    auto targetLength = ml::MultiArray::create({1}, ml::DataType::Int32);
    if (!targets || !targetLength) {
        // When both arrays fail, the targets' error is the one returned.
        return Unexpected{!targets ? targets.error() : targetLength.error()};
    }
    (*targets)->data<std::int32_t>()[0] = decoderConfig().tdtConfig.blankId;
    (*targetLength)->data<std::int32_t>()[0] = 1;
    const ml::DictionaryFeatureProvider input({{"targets", *targets},
                                               {"target_length", *targetLength},
                                               {"h_in", state.hiddenState},
                                               {"c_in", state.cellState}});
    auto output = decoderModel_->predict(input, predictionOptions_);
    if (!output) {
        return Unexpected{output.error()};
    }
    // The start step's output is kept in the state for the next request's decoder to begin from.
    state.update(**output);
    state.predictorOutput = (*output)->featureValue("decoder");
    return {};
}

Expected<void, TranscriptionError> AsrManager::primeBothStates() {
    // The system state is not primed when the microphone's priming fails.
    if (auto primed = initializeDecoderState(microphoneDecoderState_); !primed) {
        return primed;
    }
    return initializeDecoderState(systemDecoderState_);
}

Expected<void, TranscriptionError> AsrManager::resetDecoderState() {
    return primeBothStates();
}

Expected<void, TranscriptionError> AsrManager::resetDecoderState(AudioSource source) {
    return initializeDecoderState(source == AudioSource::system ? systemDecoderState_
                                                                : microphoneDecoderState_);
}

Expected<void, TranscriptionError> AsrManager::resetState() {
    // New states of the current size, which also drops every carried token and tree state.
    return remakeStates(microphoneDecoderState_.layers(), microphoneDecoderState_.hiddenSize());
}

void AsrManager::cleanup() {
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    // Keeping the old states when new ones cannot be made still forgets every carried token.
    if (!resetState()) {
        microphoneDecoderState_.reset();
        systemDecoderState_.reset();
    }
    disableVocabularyBoosting();
    logger_.info("AsrManager resources cleaned up");
}

Expected<void, TranscriptionError>
AsrManager::configureVocabularyBoosting(std::vector<std::string> terms,
                                        VocabularyBoostingOptions options) {
    if (!asrModels_) {
        return Unexpected{ASRError::notInitialized()};
    }
    if (!asrModels_->tokenizer) {
        return Unexpected{ASRError::processingFailed(
            "Vocabulary boosting needs the model's tokenizer, which this model set lacks; "
            "install the model again to get it")};
    }
    std::vector<std::vector<std::int32_t>> tokens;
    tokens.reserve(terms.size());
    // Terms are trimmed in place before encoding, so the stored request holds the trimmed text.
    for (auto& term : terms) {
        term = trimmed(term, termWhitespace);
        const auto encoded = asrModels_->tokenizer->encode(term);
        tokens.emplace_back(encoded.begin(), encoded.end());
    }
    auto applied = applyVocabularyBoosting(terms, std::move(tokens), options);
    // The request is recorded only when boosting was applied, so initialize re-encodes only
    // accepted terms.
    if (applied) {
        boostingRequest_ = BoostingRequest{std::move(terms), options};
    }
    return applied;
}

Expected<void, TranscriptionError>
AsrManager::configureVocabularyBoostingTokens(std::vector<std::string> terms,
                                              std::vector<std::vector<std::int32_t>> termTokens,
                                              VocabularyBoostingOptions options) {
    auto applied = applyVocabularyBoosting(std::move(terms), std::move(termTokens), options);
    if (applied) {
        boostingRequest_.reset(); // tokens of this set only: not encoded again for another
    }
    return applied;
}

Expected<void, TranscriptionError>
AsrManager::applyVocabularyBoosting(std::vector<std::string> terms,
                                    std::vector<std::vector<std::int32_t>> termTokens,
                                    VocabularyBoostingOptions options) {
    if (terms.size() != termTokens.size()) {
        return Unexpected{
            ASRError::processingFailed("Vocabulary boosting needs one token list per term")};
    }
    // alpha, contextScore and depthScaling must each be finite and at least 0; NaN fails the
    // isfinite test.
    for (const float value : {options.alpha, options.contextScore, options.depthScaling}) {
        if (!std::isfinite(value) || value < 0.0f) {
            return Unexpected{ASRError::processingFailed(
                "Vocabulary boosting strengths must be finite numbers of 0 or more")};
        }
    }
    // Token ids at or above the blank id are rejected, so valid ids run from 0 to blankId - 1.
    const int labels = decoderConfig().tdtConfig.blankId;
    std::vector<std::string> kept;
    std::vector<std::vector<std::int32_t>> keptTokens;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        auto term = trimmed(terms[i], termWhitespace);
        // Empty terms, terms without tokens, and terms equal after trimming to one already kept
        // are skipped: "Paris" and " Paris " keep only the first.
        if (term.empty() || termTokens[i].empty() || std::ranges::find(kept, term) != kept.end()) {
            continue;
        }
        for (const auto token : termTokens[i]) {
            // A single unknown token fails the whole call and leaves the previous boosting in
            // place.
            if (token < 0 || token >= labels) {
                return Unexpected{ASRError::processingFailed(
                    "The vocabulary term \"" + term + "\" has token " + std::to_string(token) +
                    ", which the model does not know")};
            }
        }
        kept.push_back(std::move(term));
        keptTokens.push_back(std::move(termTokens[i]));
    }
    // A list that keeps nothing turns boosting off altogether instead of building an empty tree.
    if (kept.empty()) {
        disableVocabularyBoosting();
        return {};
    }
    const auto count = kept.size();
    boosting_ =
        std::make_shared<const VocabularyBoosting>(std::move(kept), std::move(keptTokens), options);
    // Carried tree states belong to the old tree.
    microphoneDecoderState_.boostingState = BoostingTree::rootState;
    systemDecoderState_.boostingState = BoostingTree::rootState;
    logger_.info("Vocabulary boosting enabled for " + std::to_string(count) + " terms");
    return {};
}

void AsrManager::disableVocabularyBoosting() {
    boosting_.reset();
    boostingRequest_.reset();
    microphoneDecoderState_.boostingState = BoostingTree::rootState;
    systemDecoderState_.boostingState = BoostingTree::rootState;
    logger_.info("Vocabulary boosting disabled");
}

std::pair<std::string, std::vector<TokenTiming>>
AsrManager::convertTokensWithExistingTimings(std::span<const int> tokens,
                                             std::span<const TokenTiming> existingTimings) const {
    // Surfaces are indexed like the tokens, so `surfaces[i]` belongs to `tokens[i]`.
    const auto surfaces = pieces_.surfaces(tokens);
    std::vector<TokenTiming> timings;
    // Only as many timings as both lists cover are kept, and the text is built from every token
    // whatever the timings hold.
    for (std::size_t i = 0; i < tokens.size() && i < existingTimings.size(); ++i) {
        if (surfaces[i].empty()) {
            continue; // control and unknown pieces, and bytes before their character completes
        }
        auto timing = existingTimings[i];
        timing.token = surfaces[i];
        timings.push_back(std::move(timing));
    }
    return {pieces_.text(tokens), std::move(timings)};
}

std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const int> tokens,
                                                        std::span<const int> frames,
                                                        std::span<const float> confidences,
                                                        std::span<const int> durations) const {
    // Mismatched token, frame and confidence lists give no timings at all; durations may be absent
    // or shorter, which shortens the list to match.
    if (tokens.empty() || frames.size() != tokens.size() || confidences.size() != tokens.size()) {
        return {};
    }
    struct Entry {
        int token;
        int frame;
        float confidence;
        int duration;
    };
    const bool withDurations = !durations.empty();
    const std::size_t n = withDurations ? std::min(tokens.size(), durations.size()) : tokens.size();
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back({tokens[i], frames[i], confidences[i], withDurations ? durations[i] : 0});
    }
    // Stable sort by frame, so tokens emitted on the same frame keep their order.
    std::ranges::stable_sort(entries, {}, &Entry::frame);
    std::vector<int> sortedTokens(n);
    std::ranges::transform(entries, sortedTokens.begin(), &Entry::token);
    const auto surfaces = pieces_.surfaces(sortedTokens);
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& entry = entries[i];
        const double start = entry.frame * secondsPerFrame;
        double end = start + secondsPerFrame;
        // Frame 10 starts at 0.8 s. A duration of 3 frames ends it at 1.04 s. Without a duration
        // it runs to the next token's start, e.g. frame 14 gives 1.12 s, and is never shorter than
        // one frame.
        if (withDurations && entry.duration >= 1) {
            end = start + std::max(entry.duration * secondsPerFrame, secondsPerFrame);
        } else if (i + 1 < n) {
            end = std::max(end, entries[i + 1].frame * secondsPerFrame);
        }
        // Every timing spans at least 1 ms.
        end = std::max(end, start + 0.001);
        // Tokens the piece table does not know are shown by id, e.g. "token_7".
        std::string text = pieces_.find(entry.token) != nullptr
                               ? surfaces[i]
                               : "token_" + std::to_string(entry.token);
        timings.push_back({std::move(text), entry.token, start, end, entry.confidence});
    }
    return timings;
}

float AsrManager::resultConfidence(const std::string& text, std::span<const float> confidences,
                                   std::size_t tokenCount) const {
    // Text holding only whitespace scores the floor value 0.1.
    if (trimmed(text, " \t\n\r\v\f").empty()) {
        return 0.1f;
    }
    if (!confidences.empty() && confidences.size() == tokenCount) {
        // The mean of the per-token confidences, kept within [0.1, 1.0]: {0.9, 0.7} gives 0.8.
        const float mean = std::accumulate(confidences.begin(), confidences.end(), 0.0f) /
                           static_cast<float>(confidences.size());
        return std::clamp(mean, 0.1f, 1.0f);
    }
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
}

ASRResult AsrManager::resultFromHypothesis(const TdtHypothesis& hypothesis, double duration,
                                           Clock::time_point started) const {
    ASRResult result;
    // No timings are passed, so only the text of this call is used; the timings come from
    // createTokenTimings.
    result.text = convertTokensWithExistingTimings(hypothesis.ySequence, {}).first;
    result.tokenTimings =
        createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                           hypothesis.tokenDurations);
    result.confidence =
        resultConfidence(result.text, hypothesis.tokenConfidences, hypothesis.ySequence.size());
    result.duration = duration;
    // The processing time runs from the request's start to this point, covering every window.
    result.processingTime = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

} // namespace quillo::speech
