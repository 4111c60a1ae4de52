// Which precision a CPU's set is compiled at, and which sets it runs natively: int8 wherever
// the int8 sums are exact (VNNI, AMX, or AVX2 through Quillo's own kernel), bf16 with native bf16
// products, fp32 otherwise.

#include "ml/Precision.hpp"

#include <gtest/gtest.h>

namespace quillo::ml {
namespace {

TEST(Precision, EachCpuGetsTheFastestPrecisionItRunsNatively) {
    // CpuCapabilities: int8Dot, int8Pairs, bfloat16Dot, amx, isaName.
    struct Case {
        const char* cpu;
        CpuCapabilities capabilities;
        Precision preferred;
        bool bf16Native;
    };
    const Case cases[] = {
        {"AMX", {true, false, true, true, "avx512_core_amx"}, Precision::Int8, true},
        {"AVX-512 VNNI", {true, false, false, false, "avx512_core_vnni"}, Precision::Int8, false},
        {"AVX2 alone", {false, true, false, false, "avx2"}, Precision::Int8, false},
        {"bf16 without int8", {false, false, true, false, "?"}, Precision::BFloat16, true},
        {"older than AVX2", {false, false, false, false, "avx"}, Precision::Float32, false},
    };
    for (const auto& [cpu, capabilities, preferred, bf16Native] : cases) {
        SCOPED_TRACE(cpu);
        EXPECT_EQ(preferredPrecision(capabilities), preferred);
        EXPECT_TRUE(runsNatively(preferred, capabilities));
        EXPECT_TRUE(runsNatively(Precision::Float32, capabilities));
        EXPECT_EQ(runsNatively(Precision::BFloat16, capabilities), bf16Native);
    }
}

} // namespace
} // namespace quillo::ml
