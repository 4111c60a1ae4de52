/*
 * Turns audio into an ASRResult along one of two paths. A recording no longer than one model
 * window is padded to that window and decoded once in run. A longer one is cut into windows by
 * ChunkProcessor in runLong. Both paths send each window through decodeWindow: mel features, then
 * the encoder, then a TDT decoder with optional boosting. Every request holds running_ while it
 * decodes, because the networks and the mel_ and encoded_ buffers are members shared by all
 * requests. A Run value goes with each request and gathers the boosted terms. finish copies those
 * terms into the result and closes a long request's progress session.
 */
#include "speech/Recognizer.hpp"

#include "speech/ASR/ASRConstants.hpp"
#include "speech/ASR/ChunkProcessor.hpp"
#include "speech/Audio/AudioFileReader.hpp"
#include "speech/Audio/StreamingAudioSourceFactory.hpp"
#include "speech/Boosting/TermForms.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace quillo::speech {

namespace {

using Clock = std::chrono::steady_clock;

// Samples in one model window; run sends anything longer to the windowed long path.
constexpr int windowSamples = ASRConstants::maxModelSamples;
constexpr int shortestSamples = ASRConstants::minimumInputSamples; // one second
// run rounds the valid length up to a whole number of these.
constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame;

// Uses the steady clock, so a wall-clock change during a request cannot skew processingTime.
double secondsSince(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

} // namespace

// If loading fails, the ModelSetError is returned and no recognizer is built; otherwise the
// configuration is derived from the loaded set itself.
Expected<std::shared_ptr<Recognizer>, ModelSetError> Recognizer::open(const ModelStore& store,
                                                                      int threads) {
    auto models = store.load(threads);
    if (!models) {
        return Unexpected{models.error()};
    }
    auto config = ModelStore::recognitionConfig(*models);
    return std::make_shared<Recognizer>(std::move(*models), std::move(config));
}

// transcript_ reads models_, not the moved-from parameter. This works only because models_ is
// declared before transcript_. With no piece table in the set, one is built from the token map.
Recognizer::Recognizer(ModelSet models, ASRConfig config)
    : models_(std::move(models)), config_(std::move(config)),
      transcript_(models_.pieces.empty() ? PieceTable::make(models_.tokenMap) : models_.pieces) {
    // For a v2 model whose configuration has another blank id, the blank id, the streaming switch
    // and the streaming threshold are overwritten with fixed values, whatever the caller passed.
    // boostingFromTokens uses the blank id as the label count, so this also changes which tokens
    // it accepts.
    if (models_.version == AsrModelVersion::v2 && config_.tdtConfig.blankId != 1024) {
        config_.tdtConfig.blankId = 1024;
        config_.streamingEnabled = true;
        config_.streamingThreshold = 480000;
    }
}

// Sized from the loaded networks' prediction layers. Each short request and each
// decodeSettledWindow starts from one, and runLong hands one to ChunkProcessor.
TdtDecoderState Recognizer::freshState() const {
    const auto sizes = models_.networks->sizes();
    return TdtDecoderState::make(sizes.predictionLayers, sizes.predictionHidden);
}

// A copy is made even at the configured rate, because run takes ownership and later resizes the
// buffer.
Expected<std::vector<float>, RecognitionError> Recognizer::converted(std::span<const float> samples,
                                                                     int sampleRate) {
    if (sampleRate == config_.sampleRate) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    auto resampled = converter_.resample(samples, sampleRate);
    if (!resampled) {
        return Unexpected{resampled.error()};
    }
    return std::move(*resampled);
}

Expected<ASRResult, RecognitionError> Recognizer::transcribe(std::span<const float> samples,
                                                             int sampleRate,
                                                             const RecognitionRequest& request) {
    auto input = converted(samples, sampleRate);
    if (!input) {
        return Unexpected{input.error()};
    }
    // No decoded chunks are passed, so a long recording is decoded here from its first window.
    return run(std::move(*input), Run{request.boosting, {}});
}

Expected<ASRResult, RecognitionError> Recognizer::transcribe(const std::filesystem::path& file,
                                                             const RecognitionRequest& request) {
    auto reader = AudioFileReader::open(file);
    if (!reader) {
        return Unexpected{reader.error()};
    }
    // The number of samples after resampling to the configured rate. With a 44100 Hz file of
    // 441000 frames and a configured rate of 16000: ceil(16000 / 44100 × 441000) = 160000.
    const double estimate =
        std::ceil(static_cast<double>(config_.sampleRate) / reader->format().sampleRate *
                  static_cast<double>(reader->frames()));
    // When streaming is off or the estimate is within the threshold, the whole file is resampled
    // in memory. run may still take the long path if the result exceeds one window.
    if (!config_.streamingEnabled || estimate <= static_cast<double>(config_.streamingThreshold)) {
        auto samples = converter_.resampleAudioFile(file);
        if (!samples) {
            return Unexpected{samples.error()};
        }
        return run(std::move(*samples), Run{request.boosting, {}});
    }
    // A long file goes through a memory-mapped conversion, read chunk by chunk.
    const std::lock_guard lock(running_);
    // The lock is held before the source is made, so one request's conversion never overlaps
    // another request's decoding.
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate);
    if (!made) {
        return Unexpected{made.error()};
    }
    auto& source = made->source;
    Run state{request.boosting, {}};
    // runLong does not lock; the guard above covers it.
    auto result = runLong(source, source.sampleCount(), state);
    // The temporary source is cleaned up whether or not decoding succeeded, before finish reports
    // the outcome.
    source.cleanup();
    return finish(std::move(result), state, true);
}

Expected<ASRResult, RecognitionError> Recognizer::run(std::vector<float> samples, Run state,
                                                      std::span<const Chunk> decoded) {
    // Held for the whole request, including runLong on the long path, which therefore must not
    // lock again.
    const std::lock_guard lock(running_);
    const auto count = static_cast<std::int64_t>(samples.size());
    // Empty input is refused here rather than padded into a silent window.
    if (count == 0) {
        return Unexpected{RecognitionError::invalidAudioData()};
    }
    const double duration = static_cast<double>(count) / config_.sampleRate;
    // Longer than one window: the buffer is wrapped as an in-memory source. Any windows already
    // decoded are passed on, so they are not decoded again.
    if (count > windowSamples) {
        const ArrayAudioSampleSource source(std::move(samples));
        return finish(runLong(source, count, state, decoded), state, true);
    }
    const auto started = Clock::now();
    // A quick "Yes." is heard rather than refused: shorter recordings get a second's silence.
    const std::int64_t padded = std::max<std::int64_t>(count, shortestSamples);
    // Round the valid length up to whole encoder frames, then pad to one 15 s window so every
    // call sees one shape (only the valid frames are computed).
    const std::int64_t rounded = (padded + frameSamples - 1) / frameSamples * frameSamples;
    // rounded = ceil(padded / frameSamples) × frameSamples. If rounding would pass the window
    // size, the unrounded padded length is used instead.
    const std::int64_t validLength = rounded <= windowSamples ? rounded : padded;
    // count never exceeds windowSamples here, so this only grows the buffer, filling it with
    // zeros.
    samples.resize(windowSamples, 0.0f);
    auto decoderState = freshState();
    const WindowPlacement placement{
        .actualAudioFrames = static_cast<int>(ASRConstants::calculateEncoderFrames(validLength))};
    auto hypothesis =
        decodeWindow(samples, static_cast<int>(validLength), decoderState, placement, state);
    if (!hypothesis) {
        // Failures also pass through finish, with longRequest false, so no progress session is
        // touched.
        return finish(Unexpected{hypothesis.error()}, state, false);
    }
    // The duration comes from the unpadded count, so neither the silence padding nor the window
    // fill counts as audio.
    auto result = transcript_.result(hypothesis->ySequence, hypothesis->timestamps,
                                     hypothesis->tokenConfidences, duration);
    result.processingTime = secondsSince(started);
    return finish(std::move(result), state, false);
}

// Decodes a single window ahead of the full long pass, under the same lock and from fresh decoder
// state. It refuses a recording that fits in one window, and a window the first count samples do
// not yet settle.
Expected<Recognizer::Chunk, RecognitionError>
Recognizer::decodeSettledWindow(const StreamingAudioSampleSource& source, std::int64_t count,
                                std::size_t index, Run& run) {
    const std::lock_guard lock(running_);
    const ChunkProcessor chunks(source, count);
    if (count <= windowSamples || !chunks.isSettled(index)) {
        return Unexpected{RecognitionError::processingFailed(
            "A window was decoded before the recording held all of it")};
    }
    auto state = freshState();
    return chunks.decodeChunk(
        index,
        [this, &run](std::span<const float> window, int validLength, TdtDecoderState& decoder,
                     const WindowPlacement& placement) {
            return decodeWindow(window, validLength, decoder, placement, run);
        },
        state);
}

Expected<ASRResult, RecognitionError> Recognizer::runLong(const StreamingAudioSampleSource& source,
                                                          std::int64_t count, Run& run,
                                                          std::span<const Chunk> decoded) {
    // The caller must already hold running_; run and the file path of transcribe both do.
    const auto started = Clock::now();
    std::function<void(double)> reportProgress;
    // Progress is reported only when the Run asks for it; otherwise the callback stays empty.
    if (run.reportsProgress) {
        progress_.ensureSession();
        reportProgress = [this](double progress) { progress_.report(progress); };
    }
    const ChunkProcessor chunks(source, count);
    auto tokens = chunks.process(
        [this, &run](std::span<const float> window, int validLength, TdtDecoderState& state,
                     const WindowPlacement& placement) {
            return decodeWindow(window, validLength, state, placement, run);
        },
        freshState(), reportProgress, decoded);
    if (!tokens) {
        return Unexpected{tokens.error()};
    }
    // The tokens are split into parallel id, frame and confidence lists, the form
    // TranscriptBuilder takes.
    std::vector<int> ids, frames;
    std::vector<float> confidences;
    for (const auto& token : *tokens) {
        ids.push_back(token.token);
        frames.push_back(token.timestamp);
        confidences.push_back(token.confidence);
    }
    auto result = transcript_.result(ids, frames, confidences,
                                     static_cast<double>(count) / config_.sampleRate);
    result.processingTime = secondsSince(started);
    return result;
}

Expected<TdtHypothesis, RecognitionError>
Recognizer::decodeWindow(std::span<const float> window, int validLength, TdtDecoderState& state,
                         const WindowPlacement& placement, Run& run) {
    auto& networks = *models_.networks;
    // Features go into the shared mel_ buffer and encoder output into encoded_. This is why only
    // one request may decode at a time.
    if (auto features = networks.features(window, validLength, mel_); !features) {
        return Unexpected{features.error()};
    }
    // The stop flag is installed only around encoding and cleared before the result is checked. A
    // failed encode therefore never leaves a stale flag for the next request.
    networks.setInterruption(run.stop);
    auto encoded = networks.encode(mel_, encoded_);
    networks.setInterruption(nullptr);
    if (!encoded) {
        return Unexpected{encoded.error()};
    }
    // A new decoder is built for each window from the current configuration.
    TdtDecoderV3 decoder(config_);
    if (run.boosting) {
        // The aliasing constructor shares ownership of the whole VocabularyBoosting while pointing
        // at its tree, so the tree lives as long as the decoder needs it.
        decoder.useBoosting(std::shared_ptr<const BoostingTree>(run.boosting, &run.boosting->tree),
                            run.boosting->options.alpha);
    }
    auto hypothesis = decoder.decodeWithTimings(encoded_, networks, state, placement);
    if (hypothesis && run.boosting) {
        for (auto& term :
             run.boosting->appliedTerms(hypothesis->ySequence, hypothesis->boostedTokens)) {
            // Terms from successive windows are merged in first-seen order, without duplicates.
            if (std::ranges::find(run.appliedTerms, term) == run.appliedTerms.end()) {
                run.appliedTerms.push_back(std::move(term));
            }
        }
    }
    return hypothesis;
}

Expected<ASRResult, RecognitionError>
Recognizer::finish(Expected<ASRResult, RecognitionError> result, const Run& run, bool longRequest) {
    // Applied terms are copied only into a successful result of a boosted request.
    if (result && run.boosting) {
        result->ctcAppliedTerms = run.appliedTerms;
    }
    // Only long requests that report progress have a session to close. A failure closes it with
    // the error's description.
    if (longRequest && run.reportsProgress) {
        if (result) {
            progress_.finishSession();
        } else {
            progress_.failSession({result.error().description()});
        }
    }
    return result;
}

Expected<std::shared_ptr<const VocabularyBoosting>, RecognitionError>
Recognizer::boosting(std::vector<std::string> terms, VocabularyBoostingOptions options) const {
    // Without a tokenizer, terms cannot be encoded, so the call fails instead of returning no
    // boosting.
    if (!models_.tokenizer) {
        return Unexpected{RecognitionError::processingFailed(
            "Vocabulary boosting needs the model's tokenizer, which this model set lacks; "
            "install the model again to get it")};
    }
    const auto& tokenizer = *models_.tokenizer;
    // Captures the tokenizer by reference. It is used only inside the boostingFromTokens call
    // below, where it also encodes the sentence-start forms.
    const VocabularyBoosting::Encode encode = [&tokenizer](const std::string& text) {
        const auto encoded = tokenizer.encode(text);
        return std::vector<std::int32_t>(encoded.begin(), encoded.end());
    };
    std::vector<std::vector<std::int32_t>> tokens;
    tokens.reserve(terms.size());
    // Terms are normalised in place before encoding, so each token list matches the text later
    // kept.
    for (auto& term : terms) {
        term = normalisedTerm(term);
        tokens.push_back(encode(term));
    }
    return boostingFromTokens(std::move(terms), std::move(tokens), options, encode);
}

Expected<std::shared_ptr<const VocabularyBoosting>, RecognitionError>
Recognizer::boostingFromTokens(std::vector<std::string> terms,
                               std::vector<std::vector<std::int32_t>> termTokens,
                               VocabularyBoostingOptions options,
                               const VocabularyBoosting::Encode& encodeForms) const {
    // Each term needs exactly one token list at the same index.
    if (terms.size() != termTokens.size()) {
        return Unexpected{RecognitionError::processingFailed(
            "Vocabulary boosting needs one token list per term")};
    }
    // Zero is allowed for each strength. NaN, infinities and negative values are refused.
    for (const float value : {options.alpha, options.contextScore, options.depthScaling}) {
        if (!std::isfinite(value) || value < 0.0f) {
            return Unexpected{RecognitionError::processingFailed(
                "Vocabulary boosting strengths must be finite numbers of 0 or more")};
        }
    }
    // Valid token ids run from 0 up to, but not including, the blank id.
    const int labels = config_.tdtConfig.blankId;
    const auto unknownToken =
        [labels](const std::string& term,
                 const std::vector<std::int32_t>& tokens) -> std::optional<RecognitionError> {
        for (const auto token : tokens) {
            if (token < 0 || token >= labels) {
                return RecognitionError::processingFailed("The vocabulary term \"" + term +
                                                          "\" has token " + std::to_string(token) +
                                                          ", which the model does not know");
            }
        }
        return std::nullopt;
    };
    std::vector<std::string> kept;
    std::vector<std::vector<std::int32_t>> keptTokens;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        auto term = normalisedTerm(terms[i]);
        // Empty terms, terms with no tokens and repeats after normalisation are skipped. The first
        // occurrence keeps its tokens.
        if (term.empty() || termTokens[i].empty() || std::ranges::find(kept, term) != kept.end()) {
            continue;
        }
        // One unknown token fails the whole call rather than silently dropping that term.
        if (auto error = unknownToken(term, termTokens[i])) {
            return Unexpected{std::move(*error)};
        }
        kept.push_back(std::move(term));
        keptTokens.push_back(std::move(termTokens[i]));
    }
    if (kept.empty()) {
        // Nothing left to boost gives success with a null pointer, which a RecognitionRequest
        // treats as no boosting.
        return std::shared_ptr<const VocabularyBoosting>();
    }
    // Sentence-start forms are made only when an encoder is given. Each form names its term by
    // index into kept and is checked by the same token rule.
    auto forms = encodeForms ? VocabularyBoosting::sentenceStartForms(kept, keptTokens, encodeForms)
                             : std::vector<VocabularyBoosting::Form>{};
    for (const auto& form : forms) {
        if (auto error = unknownToken(kept[form.term], form.tokens)) {
            return Unexpected{std::move(*error)};
        }
    }
    return std::make_shared<const VocabularyBoosting>(std::move(kept), std::move(keptTokens),
                                                      options, std::move(forms));
}

} // namespace quillo::speech
