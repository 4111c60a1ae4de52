/*
 * Maps Precision values to and from their short names and reads the CPU's instruction set through
 * oneDNN. cpuCapabilities queries the effective ISA and derives the flags. preferredPrecision and
 * runsNatively only read those flags, so a caller can pass one CpuCapabilities to both.
 */
#include "ml/Precision.hpp"

#include "ml/Kernels/Int8PanelGemm.hpp"

#include <oneapi/dnnl/dnnl.hpp>

namespace quillo::ml {
namespace {

// Treats the ISA values as bit masks: effective includes wanted when every bit of wanted is set in
// it.
bool includes(dnnl::cpu_isa effective, dnnl::cpu_isa wanted) {
    const auto want = static_cast<unsigned>(wanted);
    return (static_cast<unsigned>(effective) & want) == want;
}

std::string isaName(dnnl::cpu_isa isa) {
    using enum dnnl::cpu_isa;
    // Listed from widest to narrowest, so an ISA that includes several entries gets the first one
    // listed.
    for (const auto& [value, name] :
         {std::pair{avx512_core_amx, "avx512_core_amx"},
          std::pair{avx512_core_bf16, "avx512_core_bf16"},
          std::pair{avx512_core_vnni, "avx512_core_vnni"}, std::pair{avx2_vnni, "avx2_vnni"},
          std::pair{avx512_core, "avx512_core"}, std::pair{avx2, "avx2"}, std::pair{avx, "avx"},
          std::pair{sse41, "sse41"}}) {
        if (includes(isa, value)) {
            return name;
        }
    }
    return "generic";
}

} // namespace

std::string_view precisionName(Precision precision) noexcept {
    switch (precision) {
    case Precision::Float32:
        return "fp32";
    case Precision::BFloat16:
        return "bf16";
    case Precision::Int8:
        return "int8";
    }
    // Reached only for values outside the enum, such as one cast from a stored byte.
    return "unknown";
}

std::optional<Precision> parsePrecision(std::string_view name) noexcept {
    // Matching is exact and case-sensitive; only the three names from precisionName parse.
    for (auto precision : {Precision::Float32, Precision::BFloat16, Precision::Int8}) {
        if (name == precisionName(precision)) {
            return precision;
        }
    }
    return std::nullopt;
}

CpuCapabilities cpuCapabilities() {
    const auto isa = dnnl::get_effective_cpu_isa();
    CpuCapabilities cpu;
    cpu.amx = includes(isa, dnnl::cpu_isa::avx512_core_amx);
    cpu.bfloat16Dot = includes(isa, dnnl::cpu_isa::avx512_core_bf16);
    cpu.int8Dot =
        includes(isa, dnnl::cpu_isa::avx512_core_vnni) || includes(isa, dnnl::cpu_isa::avx2_vnni);
    // Pairs are used only without a VNNI dot, on AVX2, and when the int8 panel kernels report they
    // run here. So int8Dot and int8Pairs are never both set.
    cpu.int8Pairs = !cpu.int8Dot && includes(isa, dnnl::cpu_isa::avx2) && int8PanelsRunHere();
    cpu.isaName = isaName(isa);
    return cpu;
}

Precision preferredPrecision(const CpuCapabilities& cpu) {
    // Int8 wins over BFloat16 whenever either int8 path exists.
    if (cpu.int8Dot || cpu.int8Pairs) {
        return Precision::Int8;
    }
    if (cpu.bfloat16Dot) {
        return Precision::BFloat16;
    }
    return Precision::Float32;
}

bool runsNatively(Precision precision, const CpuCapabilities& cpu) {
    switch (precision) {
    case Precision::Float32:
        return true;
    case Precision::BFloat16:
        return cpu.bfloat16Dot;
    case Precision::Int8:
        return cpu.int8Dot || cpu.int8Pairs;
    }
    return false;
}

} // namespace quillo::ml
