#pragma once

#include "base/Expected.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/FeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/ModelConfiguration.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/PredictionOptions.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace quillo::ml {

// A loaded model: what it takes and gives (its description) and predictions over named arrays.
// Inputs are checked against the description (present, element type, every fixed dimension)
// before the network runs. Predictions on one model run one at a time.
class Model {
public:
    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelDescription& description() const noexcept { return description_; }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }

    // Runs the model. Outputs named in options.outputBackings are written into those arrays
    // (which must have the output's shape and type) and returned as the same arrays; the
    // others come back in new arrays.
    Expected<std::shared_ptr<FeatureProvider>, MLError>
    predict(const FeatureProvider& input, const PredictionOptions& options = {});

    // Holds off predict() while a caller steps the network behind this model through its own
    // typed calls (a decoding loop); predict() must not be called while the lock is held.
    [[nodiscard]] std::unique_lock<std::mutex> lockForDirectUse() {
        return std::unique_lock(predicting_);
    }

    // The outputs of one prediction as the network fills them.
    class Outputs {
    public:
        Outputs(const ModelDescription& description, const PredictionOptions& options)
            : description_(description), options_(options) {}
        // The array to write output `name` into: its backing, checked against `shape`, or a new
        // dense array of that shape.
        Expected<MultiArrayRef, MLError> make(std::string_view name,
                                              std::vector<std::int64_t> shape);
        std::shared_ptr<FeatureProvider> finish() { return provider_; }

    private:
        const ModelDescription& description_;
        const PredictionOptions& options_;
        std::shared_ptr<DictionaryFeatureProvider> provider_ =
            std::make_shared<DictionaryFeatureProvider>();
    };

protected:
    Model(ModelDescription description, ModelConfiguration configuration);

    // Computes the outputs from inputs that passed the description's checks.
    virtual Expected<void, MLError> evaluate(const FeatureProvider& input, Outputs& outputs) = 0;

private:
    Expected<void, MLError> checkInputs(const FeatureProvider& input) const;
    Expected<void, MLError> checkBackings(const PredictionOptions& options) const;

    ModelDescription description_;
    ModelConfiguration configuration_;
    std::mutex predicting_;
};

} // namespace quillo::ml
