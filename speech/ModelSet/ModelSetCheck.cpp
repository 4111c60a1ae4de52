/*
 * Opens each named compiled model folder in order and sorts the first failure into missing or
 * corrupt. It stops at that failure, and an empty name list finds nothing.
 */
#include "speech/ModelSet/ModelSetCheck.hpp"

#include "ml/Compiled/CompiledModel.hpp"

#include <system_error>

namespace quillo::speech {

std::optional<ModelSetError> findModelSetDamage(const std::filesystem::path& repoFolder,
                                                const std::vector<std::string>& modelNames) {
    using Kind = ml::CompiledModelError::Kind;
    for (const auto& name : modelNames) {
        const auto folder = repoFolder / name;
        std::error_code error;
        // Checked before opening, so a missing folder is reported with the model's name rather
        // than the opener's text.
        if (!std::filesystem::exists(folder, error)) {
            return ModelSetError::fileNoSuchFile(folder, "Model file not found: " + name);
        }
        auto opened = ml::CompiledModel::open(folder);
        if (opened) {
            continue;
        }
        switch (opened.error().kind) {
        // Nothing is answered for an unreadable model, and the loop goes on to the next name.
        case Kind::Unreadable:
            break; // not a verdict on the bytes
        case Kind::Missing:
            return ModelSetError::fileNoSuchFile(folder, opened.error().description);
        case Kind::WrongMagic:
        case Kind::UnsupportedVersion:
        case Kind::Malformed:
        case Kind::WeightsTooShort:
        case Kind::WrongNetwork:
            return ModelSetError::fileReadCorruptFile(folder, opened.error().description);
        }
    }
    return std::nullopt;
}

} // namespace quillo::speech
