// Feeds arbitrary bytes to the compiled-model header parser. A header that parses must encode
// back to exactly the same bytes: the format has one spelling for each header.

#include "ml/Compiled/CompiledModelHeader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    auto header = quillo::ml::CompiledModelHeader::parse(bytes);
    if (!header) {
        return 0;
    }
    const auto encoded = header->encode();
    if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) {
        __builtin_trap();
    }
    for (const auto& tensor : header->tensors) {
        if (tensor.offset + tensor.size > header->weightsSize) {
            __builtin_trap();
        }
    }
    return 0;
}
