/*
 * Checks a length feature against the extent of its sequence and builds an invalidInput error that
 * names both features and the unit.
 */
#include "ml/Parakeet/SequenceModel.hpp"

namespace quillo::ml {

Expected<std::int32_t, MLError> validLength(const FeatureProvider& input,
                                            std::string_view lengthName, std::int64_t extent,
                                            std::string_view sequenceName, std::string_view unit) {
    // Read as a double and tested before narrowing. For example, 5000 against an extent of 4800
    // fails, and the negated test also rejects NaN. An extent above INT32_MAX fails too, so the
    // cast below cannot overflow.
    const double length = input.featureValue(lengthName)->valueAt(0);
    if (!(length >= 0 && length <= static_cast<double>(extent)) || extent > INT32_MAX) {
        std::string text(lengthName);
        text += ' ';
        text += std::to_string(static_cast<long long>(length));
        text += " does not fit the ";
        text += std::to_string(extent);
        text += ' ';
        text += unit;
        text += " of ";
        text += sequenceName;
        return Unexpected{MLError{MLError::Kind::invalidInput, std::move(text)}};
    }
    return static_cast<std::int32_t>(length);
}

} // namespace quillo::ml
