#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::ml {

// The number format a model set's encoder computes its matrix products in, chosen when the set
// is compiled. Float32 is exact against NeMo; BFloat16 keeps 8 significant bits of weights and
// activations; Int8 stores weights quantised per output channel and quantises each product's
// input at run time. The decoding loop's large matrices (LSTM, the joint's decoder projection and
// output layer) are stored in it too: int8 products as the encoder's, bf16 weights widened to
// fp32 as they are read. Everything else (front end, norms, softmax, attention scores, the
// joint's encoder projection) stays fp32 whatever the choice.
enum class Precision : std::uint8_t { Float32 = 0, BFloat16 = 1, Int8 = 2 };

// "fp32", "bf16", "int8".
std::string_view precisionName(Precision precision) noexcept;
std::optional<Precision> parsePrecision(std::string_view name) noexcept;

// What this CPU offers the matrix products, as oneDNN sees it.
struct CpuCapabilities {
    bool int8Dot = false;     // VNNI (AVX-512 or AVX) or AMX: int8 products at full speed
    bool int8Pairs = false;   // AVX2 without VNNI: int8 products as exact pairs of 16-bit ones
    bool bfloat16Dot = false; // AVX-512 BF16 or AMX: bf16 products computed natively
    bool amx = false;
    std::string isaName; // oneDNN's instruction set, for logs ("avx512_core_amx")
};
CpuCapabilities cpuCapabilities();

// The fastest precision this CPU computes natively whose accuracy against fp32 is tested: Int8
// with VNNI, AMX or AVX2 (whose int8 sums are the same exact ones), BFloat16 with native bf16
// products, otherwise Float32.
Precision preferredPrecision(const CpuCapabilities& cpu = cpuCapabilities());

// Whether a set compiled at `precision` runs natively here; when not, its weights are widened
// to fp32 at load, so it still runs, within its bound, slower than a set compiled here.
bool runsNatively(Precision precision, const CpuCapabilities& cpu = cpuCapabilities());

} // namespace quillo::ml
