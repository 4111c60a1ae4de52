#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillo::ml {

// The four networks of a Parakeet model set, one compiled model folder each.
enum class NetworkKind : std::uint32_t {
    Preprocessor = 0,
    Encoder = 1,
    Decoder = 2,
    JointDecision = 3,
};

inline constexpr NetworkKind allNetworkKinds[] = {NetworkKind::Preprocessor, NetworkKind::Encoder,
                                                  NetworkKind::Decoder, NetworkKind::JointDecision};

// The model folder's name in a model set ("encoder").
constexpr std::string_view modelFolderName(NetworkKind kind) noexcept {
    switch (kind) {
    case NetworkKind::Preprocessor:
        return "preprocessor";
    case NetworkKind::Encoder:
        return "encoder";
    case NetworkKind::Decoder:
        return "decoder";
    case NetworkKind::JointDecision:
        return "joint";
    }
    return "";
}

// The name the folder had in sets made before Quillo named its own files ("Encoder.mlmodelc"):
// such a set is renamed when the model store opens it, and a hub mirror of compiled sets still
// serves these names.
constexpr std::string_view legacyModelFolderName(NetworkKind kind) noexcept {
    switch (kind) {
    case NetworkKind::Preprocessor:
        return "Preprocessor.mlmodelc";
    case NetworkKind::Encoder:
        return "Encoder.mlmodelc";
    case NetworkKind::Decoder:
        return "Decoder.mlmodelc";
    case NetworkKind::JointDecision:
        return "JointDecision.mlmodelc";
    }
    return "";
}

constexpr std::optional<NetworkKind> networkKindFromValue(std::uint32_t value) noexcept {
    if (value > static_cast<std::uint32_t>(NetworkKind::JointDecision)) {
        return std::nullopt;
    }
    return static_cast<NetworkKind>(value);
}

} // namespace quillo::ml
