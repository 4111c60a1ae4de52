#pragma once

#include <string>
#include <utility>

namespace quillo::ml {

// The runtime's one error type, like the platform framework's: a kind to branch on and a
// description written for people ("Input feature 'h_in' has shape 2x1x32, expected 2x1x640").
struct MLError {
    enum class Kind {
        invalidShape,        // a shape or stride list the runtime cannot represent
        unsupportedDataType, // an array type the operation does not handle
        allocationFailed,    // memory could not be obtained
        missingFeature,      // a required input feature is absent
        featureMismatch,     // an input or output backing has the wrong shape or type
        invalidInput,        // an input holds values the model cannot take (a token out of range)
        invalidModel,        // weights missing or of the wrong shape; a folder that is not a model
        interrupted,         // the caller asked the computation to stop before it was done
    };

    Kind kind = Kind::invalidModel;
    std::string description;

    MLError() = default;
    MLError(Kind errorKind, std::string text) : kind(errorKind), description(std::move(text)) {}
};

} // namespace quillo::ml
