// Model sets compiled at bf16 and int8 against the same checkpoint compiled at fp32 (which is
// exact against NeMo): the encoder output stays within a bound, and greedy decoding picks the
// same tokens and durations wherever the fp32 decision is not a near tie.

#include "GreedyTdt.hpp"
#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "ml/Compiled/NetworkKind.hpp"
#include "ml/Parakeet/ConformerEncoder.hpp"
#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/Parakeet/PredictionNetwork.hpp"
#include "support/Avx2Process.hpp"
#include "support/FixtureData.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace quillo::ml {
namespace {

namespace fs = std::filesystem;
using testing::Golden;
using testing::StateDumpWeights;

const char* const clips[] = {"short", "medium", "long"};

// The sets of the process named by QUILLO_PRECISION_SETS_OF when it is set (a parent that
// compiled them for its own CPU), else this process's own.
const char* const setsOfEnvironment = "QUILLO_PRECISION_SETS_OF";

fs::path setFolder(Precision precision) {
    const char* owner = std::getenv(setsOfEnvironment);
    return fs::temp_directory_path() /
           ("quillo-precision-" +
            (owner != nullptr ? std::string(owner) : std::to_string(getpid())) + "-" +
            std::string(precisionName(precision)));
}

void compileSets() {
    for (auto precision : {Precision::Float32, Precision::BFloat16, Precision::Int8}) {
        fs::remove_all(setFolder(precision));
        auto compiled = ModelCompiler::compile(testing::tinyFixture() / "tiny.nemo",
                                               setFolder(precision), {}, precision);
        ASSERT_TRUE(compiled) << compiled.error().description;
    }
}

void removeSets() {
    for (auto precision : {Precision::Float32, Precision::BFloat16, Precision::Int8}) {
        fs::remove_all(setFolder(precision));
    }
}

// [modelDim, frames] row-major, valid frames only.
struct Encoded {
    std::vector<float> values;
    std::int64_t dim = 0, frames = 0;
    float at(std::int64_t row, std::int64_t t) const {
        return values[static_cast<std::size_t>(row * frames + t)];
    }
};

Encoded encode(Precision precision, const Golden& golden) {
    auto source = CompiledModel::open(setFolder(precision) / "encoder");
    EXPECT_TRUE(source) << source.error().description;
    ConformerEncoder encoder(*source, 2);
    // Reduced precision computes as stored only where the CPU has the instructions for it;
    // elsewhere the weights are widened to fp32.
    const bool widened = !runsNatively(precision);
    EXPECT_EQ(encoder.precision(), widened ? Precision::Float32 : precision);
    const auto mel = golden.array<float>("mel");
    const auto melFrames = static_cast<std::int32_t>(golden.shape("mel")[1]);
    Encoded out;
    out.dim = encoder.modelDim();
    const auto total = encoder.outputFrames(melFrames);
    std::vector<float> all(static_cast<std::size_t>(out.dim * total));
    out.frames = encoder.encode(mel, melFrames, golden.array<std::int32_t>("mel_length")[0], all);
    out.values.resize(static_cast<std::size_t>(out.dim * out.frames));
    for (std::int64_t r = 0; r < out.dim; ++r) {
        std::copy_n(all.begin() + r * total, out.frames, out.values.begin() + r * out.frames);
    }
    return out;
}

// The joint's logits for one encoder frame and decoder output, computed here from the
// checkpoint's own tensors: relu(enc W_e^T + b_e + dec W_p^T + b_p) W_o^T + b_o.
class ReferenceJoint {
public:
    explicit ReferenceJoint(const StateDumpWeights& w) : config_(w.config()) {
        auto floats = [&](const std::string& name) {
            const auto t = w.find(name).value();
            std::vector<float> v(static_cast<std::size_t>(t.elementCount()));
            std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
            return v;
        };
        encW_ = floats("joint.enc.weight");
        encB_ = floats("joint.enc.bias");
        predW_ = floats("joint.pred.weight");
        predB_ = floats("joint.pred.bias");
        outW_ = floats("joint.joint_net.2.weight");
        outB_ = floats("joint.joint_net.2.bias");
    }

    std::vector<float> logits(const Encoded& e, std::int64_t t, std::span<const float> dec) const {
        const auto h = static_cast<std::size_t>(config_.jointHidden);
        const auto d = static_cast<std::size_t>(e.dim);
        std::vector<float> hidden(h);
        for (std::size_t j = 0; j < h; ++j) {
            double sum = encB_[j] + predB_[j];
            for (std::size_t i = 0; i < d; ++i) {
                sum += encW_[j * d + i] * e.at(static_cast<std::int64_t>(i), t);
            }
            for (std::size_t i = 0; i < dec.size(); ++i) {
                sum += predW_[j * dec.size() + i] * dec[i];
            }
            hidden[j] = std::max(0.0f, static_cast<float>(sum));
        }
        std::vector<float> out(outB_.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            double sum = outB_[k];
            for (std::size_t j = 0; j < h; ++j) {
                sum += outW_[k * h + j] * hidden[j];
            }
            out[k] = static_cast<float>(sum);
        }
        return out;
    }

private:
    ParakeetConfig config_;
    std::vector<float> encW_, encB_, predW_, predB_, outW_, outB_;
};

// Index of the best value and how far it leads the runner-up.
std::pair<std::int32_t, float> best(std::span<const float> values) {
    const auto top = std::ranges::max_element(values);
    float second = -INFINITY;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it != top) {
            second = std::max(second, *it);
        }
    }
    return {static_cast<std::int32_t>(top - values.begin()), *top - second};
}

class ReducedPrecision : public ::testing::TestWithParam<Precision> {
protected:
    static void SetUpTestSuite() {
        if (std::getenv(setsOfEnvironment) == nullptr) {
            compileSets();
        }
    }
    static void TearDownTestSuite() {
        if (std::getenv(setsOfEnvironment) == nullptr) {
            removeSets();
        }
    }
};

// bf16 rounds weights and inputs of each product to 8 significant bits (relative error up to
// 2^-9 ≈ 0.2%); int8 to steps of max/127 (per weight row, and per input matrix). The error of
// the products adds up through the layers along the residual stream, measured here at 0.27%
// (bf16) and 0.9% (int8) of the output's size. The bounds, 1% and 3%, leave room for other
// CPUs' summation orders while a wrong scale, layout, bias or rounding exceeds them many times
// over. Every frame keeps its direction (cosine ≥ 0.999).
TEST_P(ReducedPrecision, EncoderOutputStaysCloseToFp32) {
    const double bound = GetParam() == Precision::Int8 ? 0.03 : 0.01;
    for (const auto* clip : clips) {
        SCOPED_TRACE(clip);
        const Golden golden(clip);
        const auto reference = encode(Precision::Float32, golden);
        const auto reduced = encode(GetParam(), golden);
        ASSERT_EQ(reduced.frames, reference.frames);
        double error = 0.0, size = 0.0, worstCosine = 1.0;
        for (std::int64_t t = 0; t < reference.frames; ++t) {
            double dot = 0.0, a2 = 0.0, b2 = 0.0;
            for (std::int64_t r = 0; r < reference.dim; ++r) {
                const double a = reference.at(r, t), b = reduced.at(r, t);
                error += (a - b) * (a - b);
                size += a * a;
                dot += a * b;
                a2 += a * a;
                b2 += b * b;
            }
            worstCosine = std::min(worstCosine, dot / std::sqrt(a2 * b2));
        }
        const double relative = std::sqrt(error / size);
        std::printf("%s %s: relative error %.4f, worst frame cosine %.5f\n",
                    std::string(precisionName(GetParam())).c_str(), clip, relative, worstCosine);
        EXPECT_LE(relative, bound);
        EXPECT_GE(worstCosine, 0.999);
    }
}

// The set's own prediction network and joint, computing in the precision they are stored in.
class SetDecoding {
public:
    explicit SetDecoding(Precision precision)
        : decoderSet_(
              CompiledModel::open(setFolder(precision) / modelFolderName(NetworkKind::Decoder))
                  .value()),
          jointSet_(CompiledModel::open(setFolder(precision) /
                                        modelFolderName(NetworkKind::JointDecision))
                        .value()),
          prediction_(PredictionNetwork::create(decoderSet_, 1).value()),
          joint_(JointNetwork::create(jointSet_, 1).value()) {
        const auto size =
            static_cast<std::size_t>(prediction_.layerCount() * prediction_.hiddenSize());
        h_.assign(size, 0.0f);
        c_.assign(size, 0.0f);
        output_.resize(static_cast<std::size_t>(prediction_.hiddenSize()));
    }

    void feed(std::int32_t token) { prediction_.step(token, h_, c_, h_, c_, output_); }
    // The prediction network's output for the last token fed.
    const std::vector<float>& output() const { return output_; }

    std::vector<float> logits(const Encoded& e, std::int64_t t) {
        std::vector<float> frame(static_cast<std::size_t>(e.dim));
        for (std::int64_t r = 0; r < e.dim; ++r) {
            frame[static_cast<std::size_t>(r)] = e.at(r, t);
        }
        joint_.decide(frame, output_);
        const auto logits = joint_.lastLogits();
        return {logits.begin(), logits.end()};
    }

private:
    CompiledModel decoderSet_, jointSet_;
    PredictionNetwork prediction_;
    JointNetwork joint_;
    std::vector<float> h_, c_, output_;
};

// Teacher-forced along fp32's greedy path, so one near tie cannot derail the rest: at each
// step the fp32 encoder's frame and decoder output meet NeMo's joint, and the reduced set's
// encoder frame meets its own prediction network (fed the same tokens) and joint. A token or
// duration choice whose fp32 logit leads the runner-up by kMargin or more must not change. This
// tiny random model's joint (scaled up so that it emits tokens at all) decides by little: half of
// its fp32 margins are below 0.13 and only the top fifth exceed 0.3, while the reduced set moves
// single logits by up to 0.05 (bf16) and 0.23 (int8), nearly all of it the encoder's error above
// (its own prediction network and joint, given the same frames, add at most 0.012). A flip needs
// the two logits to move apart by the whole margin, so 0.3 is comfortable for both and still leaves
// a tenth or more of the decisions to check. (Real speech decides by far more; the benchmark
// reports the token edit distance on the full-size model.)
TEST_P(ReducedPrecision, GreedyDecisionsMatchFp32WhereFp32IsNotANearTie) {
    constexpr float kMargin = 0.3f;
    const StateDumpWeights weights;
    const auto& config = weights.config();
    const ReferenceJoint joint(weights);
    const auto vocabulary = static_cast<std::size_t>(config.blankId()) + 1;
    int checked = 0, decisions = 0, differing = 0;
    float largestChange = 0.0f;
    for (const auto* clip : clips) {
        SCOPED_TRACE(clip);
        const Golden golden(clip);
        const auto reference = encode(Precision::Float32, golden);
        const auto reduced = encode(GetParam(), golden);
        SetDecoding reducedDecoding(GetParam());
        reducedDecoding.feed(config.blankId());
        SetDecoding fp32Decoding(Precision::Float32);
        fp32Decoding.feed(config.blankId());
        std::vector<std::int32_t> tokens;
        std::int32_t symbolsHere = 0;
        for (std::int64_t t = 0; t < reference.frames;) {
            const auto a = joint.logits(reference, t, fp32Decoding.output());
            const auto b = reducedDecoding.logits(reduced, t);
            for (std::size_t k = 0; k < a.size(); ++k) {
                largestChange = std::max(largestChange, std::abs(a[k] - b[k]));
            }
            const auto tokenA = best(std::span(a).first(vocabulary));
            const auto tokenB = best(std::span(b).first(vocabulary));
            const auto durationA = best(std::span(a).subspan(vocabulary));
            const auto durationB = best(std::span(b).subspan(vocabulary));
            for (const auto& [x, y] :
                 {std::pair{tokenA, tokenB}, std::pair{durationA, durationB}}) {
                ++decisions;
                differing += x.first != y.first ? 1 : 0;
                if (x.second >= kMargin) {
                    ++checked;
                    EXPECT_EQ(y.first, x.first) << "frame " << t << ", fp32 margin " << x.second;
                }
            }
            const auto duration = config.durations.at(static_cast<std::size_t>(durationA.first));
            if (tokenA.first == config.blankId()) {
                t += std::max(duration, 1);
                symbolsHere = 0;
                continue;
            }
            tokens.push_back(tokenA.first);
            fp32Decoding.feed(tokenA.first);
            reducedDecoding.feed(tokenA.first);
            if (duration > 0) {
                t += duration;
                symbolsHere = 0;
            } else if (++symbolsHere >= config.maxSymbolsPerStep) {
                t += 1;
                symbolsHere = 0;
            }
        }
        // The path followed is fp32's, which is NeMo's.
        EXPECT_EQ(tokens, golden.json().at("tokens").get<std::vector<std::int32_t>>());
    }
    std::printf("%s: %d of %d decisions clear the margin; %d differ in all; largest logit "
                "change %.4f\n",
                std::string(precisionName(GetParam())).c_str(), checked, decisions, differing,
                largestChange);
    EXPECT_GE(checked * 10, decisions);
}

// The same checks in a process whose oneDNN may use nothing beyond AVX2 (no AVX-512, VNNI,
// bf16 or AMX), on sets compiled here, as when a set is moved to an older CPU: their weights
// were packed for this CPU's kernels, so loading re-lays them out (int8 for Quillo's own AVX2
// kernel; bf16, which that CPU lacks, widened to fp32); the sets must still run and stay within
// their bounds.
TEST(ReducedPrecisionElsewhere, SetsRunWithinTheirBoundsOnACpuWithoutBf16OrInt8Instructions) {
    if (testing::limitedToAvx2()) {
        GTEST_SKIP() << "this is the limited process";
    }
    compileSets();
    const auto child =
        testing::runOnAvx2("Sets/ReducedPrecision.EncoderOutputStaysCloseToFp32/*",
                           std::string(setsOfEnvironment) + "=" + std::to_string(getpid()));
    removeSets();
    EXPECT_TRUE(child.passed) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 2 tests"), std::string::npos) << child.output;
}

INSTANTIATE_TEST_SUITE_P(Sets, ReducedPrecision,
                         ::testing::Values(Precision::BFloat16, Precision::Int8),
                         [](const auto& test) { return std::string(precisionName(test.param)); });

} // namespace
} // namespace quillo::ml
