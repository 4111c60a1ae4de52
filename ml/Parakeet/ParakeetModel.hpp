#pragma once

#include "base/Expected.hpp"
#include "ml/MLError.hpp"
#include "ml/Parakeet/ConformerEncoder.hpp"
#include "ml/Parakeet/JointNetwork.hpp"
#include "ml/Parakeet/MelFrontEnd.hpp"
#include "ml/Parakeet/ParakeetNetworks.hpp"
#include "ml/Parakeet/PredictionNetwork.hpp"
#include "ml/Precision.hpp"

#include <array>
#include <filesystem>
#include <memory>

namespace quillo::ml {

class WeightSource;

// Parakeet's four networks built from a compiled model set: the mel front end, the FastConformer
// encoder, the prediction network and the joint. The weights stay memory-mapped and are read in
// place where their layout suits this CPU.
class ParakeetModel final : public ParakeetNetworks {
public:
    // Opens the set's four network folders (ml::modelFolderName) under `setFolder`. `threads`
    // CPU threads compute each call (0: every core). A folder that is missing, damaged, holds
    // another network or weights that do not fit gives a clear error naming it.
    static Expected<std::unique_ptr<ParakeetModel>, MLError>
    open(const std::filesystem::path& setFolder, int threads = 0);
    // The same from the four network folders, in NetworkKind's order (a set whose folders go by
    // other names).
    using NetworkFolders = std::array<std::filesystem::path, 4>;
    static Expected<std::unique_ptr<ParakeetModel>, MLError> open(const NetworkFolders& folders,
                                                                  int threads = 0);
    // The same from weight sources (a checkpoint being read, compiled folders opened elsewhere).
    static Expected<std::unique_ptr<ParakeetModel>, MLError>
    build(std::shared_ptr<const WeightSource> preprocessor,
          std::shared_ptr<const WeightSource> encoder, const WeightSource& decoder,
          const WeightSource& joint, int threads = 0);

    ~ParakeetModel() override;

    Sizes sizes() const override;
    // What the encoder's matrix products compute in.
    Precision precision() const noexcept { return encoder_.precision(); }
    ConformerEncoder::WeightPlacement weightPlacement() const noexcept {
        return encoder_.weightPlacement();
    }

    Expected<void, MLError> features(std::span<const float> audio, std::int32_t validSamples,
                                     MelFeatures& out) override;
    Expected<void, MLError> encode(const MelFeatures& features, EncodedWindow& out) override;
    void setInterruption(const std::atomic<bool>* stop) override { stop_ = stop; }
    void predict(std::int32_t token, std::span<float> h, std::span<float> c,
                 std::span<float> output) override;
    Expected<void, MLError> attend(const EncodedWindow& window) override;
    JointDecision decide(std::int64_t frame, std::span<const float> predictorOutput) override;
    std::span<const float> lastTokenLogits() const override { return joint_.lastTokenLogits(); }

    // Takes networks built elsewhere (build() and open() check that they fit together).
    ParakeetModel(std::shared_ptr<const WeightSource> preprocessorWeights,
                  std::shared_ptr<const WeightSource> encoderWeights, MelFrontEnd frontEnd,
                  ConformerEncoder encoder, PredictionNetwork prediction, JointNetwork joint);

private:
    // The mel front end and encoder may read their weights in place: their sources stay open.
    std::shared_ptr<const WeightSource> preprocessorWeights_, encoderWeights_;
    MelFrontEnd frontEnd_;
    ConformerEncoder encoder_;
    PredictionNetwork prediction_;
    JointNetwork joint_;
    const std::atomic<bool>* stop_ = nullptr; // see setInterruption
};

} // namespace quillo::ml
