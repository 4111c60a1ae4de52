#include "ml/Kernels/MatrixVector.hpp"

#include "ml/Kernels/ThreadTeam.hpp"
#include "ml/Precision.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// The helpers below take 64-byte vectors by value; they are always inlined, so the
// calling convention GCC warns about never crosses a boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quillo::ml {
namespace {

// 16 floats: one AVX-512 register, two AVX2 registers or four SSE registers, whichever the
// clone below is compiled for.
using Lane = float __attribute__((vector_size(64)));

[[gnu::always_inline]] inline Lane load(const float* p) noexcept {
    Lane v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

using WideLane = std::uint32_t __attribute__((vector_size(64)));
using HalfLane = std::uint16_t __attribute__((vector_size(32)));

// 16 bf16 values widened to fp32: each is the upper half of its fp32 value.
[[gnu::always_inline]] inline Lane loadBf16(const std::uint16_t* p) noexcept {
    HalfLane h;
    std::memcpy(&h, p, sizeof h);
    const WideLane wide = __builtin_convertvector(h, WideLane) << 16;
    Lane v;
    std::memcpy(&v, &wide, sizeof v);
    return v;
}

[[gnu::always_inline]] inline float widenBf16(std::uint16_t v) noexcept {
    const std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

[[gnu::always_inline]] inline float sum(Lane v) noexcept {
    float total = 0.0f;
    for (int i = 0; i < 16; ++i) {
        total += v[i];
    }
    return total;
}

} // namespace

namespace {

// 16 weights as fp32 lanes, and one weight as fp32: fp32 as stored, bf16 widened.
[[gnu::always_inline]] inline Lane loadWeights(const float* p) noexcept {
    return load(p);
}
[[gnu::always_inline]] inline Lane loadWeights(const std::uint16_t* p) noexcept {
    return loadBf16(p);
}
[[gnu::always_inline]] inline float weight(float w) noexcept {
    return w;
}
[[gnu::always_inline]] inline float weight(std::uint16_t w) noexcept {
    return widenBf16(w);
}

// Four rows at a time share every load of x; weights stream through once, which is what
// bounds a batch-1 layer. Inlined into each instruction set's clone below.
template <typename W>
[[gnu::always_inline]] inline void denseRows(const W* w, std::size_t rows, std::size_t cols,
                                             const float* x, const float* bias, float* y) noexcept {
    const std::size_t vecCols = cols / 16 * 16;
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const W* w0 = w + r * cols;
        const W* w1 = w0 + cols;
        const W* w2 = w1 + cols;
        const W* w3 = w2 + cols;
        Lane a0{}, a1{}, a2{}, a3{};
        for (std::size_t c = 0; c < vecCols; c += 16) {
            const Lane xv = load(x + c);
            a0 += loadWeights(w0 + c) * xv;
            a1 += loadWeights(w1 + c) * xv;
            a2 += loadWeights(w2 + c) * xv;
            a3 += loadWeights(w3 + c) * xv;
        }
        float s0 = sum(a0), s1 = sum(a1), s2 = sum(a2), s3 = sum(a3);
        for (std::size_t c = vecCols; c < cols; ++c) {
            s0 += weight(w0[c]) * x[c];
            s1 += weight(w1[c]) * x[c];
            s2 += weight(w2[c]) * x[c];
            s3 += weight(w3[c]) * x[c];
        }
        y[r] = s0 + (bias ? bias[r] : 0.0f);
        y[r + 1] = s1 + (bias ? bias[r + 1] : 0.0f);
        y[r + 2] = s2 + (bias ? bias[r + 2] : 0.0f);
        y[r + 3] = s3 + (bias ? bias[r + 3] : 0.0f);
    }
    for (; r < rows; ++r) {
        const W* wr = w + r * cols;
        Lane a{};
        for (std::size_t c = 0; c < vecCols; c += 16) {
            a += loadWeights(wr + c) * load(x + c);
        }
        float s = sum(a);
        for (std::size_t c = vecCols; c < cols; ++c) {
            s += weight(wr[c]) * x[c];
        }
        y[r] = s + (bias ? bias[r] : 0.0f);
    }
}

} // namespace

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
matrixVector(const float* w, std::size_t rows, std::size_t cols, const float* x, const float* bias,
             float* y) noexcept {
    denseRows(w, rows, cols, x, bias, y);
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
matrixVectorBf16(const std::uint16_t* w, std::size_t rows, std::size_t cols, const float* x,
                 const float* bias, float* y) noexcept {
    denseRows(w, rows, cols, x, bias, y);
}

namespace {

std::int32_t int8Dot(const std::int8_t* w, const std::int8_t* x, std::size_t from,
                     std::size_t cols) noexcept {
    std::int32_t s = 0;
    for (std::size_t c = from; c < cols; ++c) {
        s += static_cast<std::int32_t>(w[c]) * static_cast<std::int32_t>(x[c]);
    }
    return s;
}

// Row r's result from the exact sum of its first `from` products (the vectorised part): the
// rest of the row, then the scales and the bias.
[[gnu::always_inline]] inline void finishInt8(const Int8Matrix& m, std::size_t r,
                                              std::int32_t partial, std::size_t from,
                                              const std::int8_t* x, float xScale, const float* bias,
                                              float* y) noexcept {
    const std::int32_t dot = partial + int8Dot(m.weights + r * m.cols, x, from, m.cols);
    y[r] = static_cast<float>(dot) * (m.rowScales[r] * xScale) + (bias ? bias[r] : 0.0f);
}

void int8Plain(const Int8Matrix& m, std::size_t begin, std::size_t end, const std::int8_t* x,
               float xScale, const float* bias, float* y) {
    for (std::size_t r = begin; r < end; ++r) {
        finishInt8(m, r, 0, 0, x, xScale, bias, y);
    }
}

// Sixteen columns at a time: both sides widened to 16 bits, pairs of products summed into
// 32 bits (vpmaddwd), which cannot saturate.
__attribute__((target("avx2"))) void int8Avx2(const Int8Matrix& m, std::size_t begin,
                                              std::size_t end, const std::int8_t* x, float xScale,
                                              const float* bias, float* y) {
    const std::size_t vecCols = m.cols / 16 * 16;
    for (std::size_t r = begin; r < end; ++r) {
        const std::int8_t* w = m.weights + r * m.cols;
        __m256i acc = _mm256_setzero_si256();
        for (std::size_t c = 0; c < vecCols; c += 16) {
            const __m256i xv =
                _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c)));
            const __m256i wv =
                _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(wv, xv));
        }
        const __m128i half =
            _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
        const __m128i one = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xb1));
        finishInt8(m, r, _mm_cvtsi128_si32(one), vecCols, x, xScale, bias, y);
    }
}

// 64 columns of four rows at a time with vpdpbusd (unsigned by signed bytes into 32 bits): x
// is read as unsigned by flipping its sign bit (x + 128), and 128 times the weights' sum over
// those columns is taken away again.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
int8Vnni(const Int8Matrix& m, std::size_t begin, std::size_t end, const std::int8_t* x,
         float xScale, const float* bias, float* y) {
    const std::size_t vecCols = m.cols / 64 * 64;
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const std::int8_t* w = m.weights;
    const std::size_t cols = m.cols;
    std::size_t r = begin;
    __m512i acc[4];
    while (r < end) {
        const std::size_t count = std::min<std::size_t>(4, end - r);
        for (std::size_t i = 0; i < 4; ++i) {
            acc[i] = _mm512_setzero_si512();
        }
        for (std::size_t c = 0; c < vecCols; c += 64) {
            const __m512i xv = _mm512_xor_si512(_mm512_loadu_si512(x + c), flip);
            for (std::size_t i = 0; i < count; ++i) {
                acc[i] =
                    _mm512_dpbusd_epi32(acc[i], xv, _mm512_loadu_si512(w + (r + i) * cols + c));
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t vectorSum = m.rowSums[r + i];
            for (std::size_t c = vecCols; c < cols; ++c) {
                vectorSum -= w[(r + i) * cols + c];
            }
            // (Not _mm512_reduce_add_epi32: GCC 12 warns inside it, a false positive.)
            std::int32_t lanes[16];
            _mm512_storeu_si512(lanes, acc[i]);
            std::int32_t total = 0;
            for (const std::int32_t lane : lanes) {
                total += lane;
            }
            finishInt8(m, r + i, total - 128 * vectorSum, vecCols, x, xScale, bias, y);
        }
        r += count;
    }
}

using Int8Kernel = void (*)(const Int8Matrix&, std::size_t, std::size_t, const std::int8_t*, float,
                            const float*, float*);

bool supported(Int8Path path) noexcept {
    __builtin_cpu_init();
    switch (path) {
    case Int8Path::Vnni:
        return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
    case Int8Path::Avx2:
        return __builtin_cpu_supports("avx2");
    case Int8Path::Plain:
        return true;
    }
    return false;
}

Int8Kernel kernelFor(Int8Path path) noexcept {
    switch (path) {
    case Int8Path::Vnni:
        return &int8Vnni;
    case Int8Path::Avx2:
        return &int8Avx2;
    case Int8Path::Plain:
        break;
    }
    return &int8Plain;
}

Int8Kernel int8Kernel() {
    static const Int8Kernel kernel = [] {
        // VNNI only where oneDNN uses it too: ONEDNN_MAX_CPU_ISA, which caps the encoder's
        // products, then caps these as well, so a capped run is one older CPU throughout.
        const bool vnniAllowed = cpuCapabilities().int8Dot;
        for (const auto path : {Int8Path::Vnni, Int8Path::Avx2}) {
            if (supported(path) && (path != Int8Path::Vnni || vnniAllowed)) {
                return kernelFor(path);
            }
        }
        return kernelFor(Int8Path::Plain);
    }();
    return kernel;
}

// Calls rows(begin, end) for blocks of whole 16-row groups shared out across the team, so no
// two members write into one cache line of y and each streams its own block of the weights.
// The job captures one reference, which std::function stores without allocating.
template <typename Rows>
void shareRows(ThreadTeam& team, std::size_t count, const Rows& rows) {
    const auto members = static_cast<std::size_t>(team.size());
    if (members == 1) {
        rows(std::size_t{0}, count);
        return;
    }
    const struct {
        std::size_t count, block;
        const Rows& rows;
    } job{count, ((count + members - 1) / members + 15) & ~std::size_t{15}, rows};
    team.run([&job](int member) {
        const std::size_t begin = std::min(job.count, static_cast<std::size_t>(member) * job.block);
        const std::size_t end = std::min(job.count, begin + job.block);
        if (begin < end) {
            job.rows(begin, end);
        }
    });
}

} // namespace

void matrixVectorInt8(const Int8Matrix& w, const std::int8_t* x, float xScale, const float* bias,
                      float* y) noexcept {
    int8Kernel()(w, 0, w.rows, x, xScale, bias, y);
}

bool runsHere(Int8Path path) noexcept {
    return supported(path);
}

void matrixVectorInt8(Int8Path path, const Int8Matrix& w, const std::int8_t* x, float xScale,
                      const float* bias, float* y) noexcept {
    if (supported(path)) {
        kernelFor(path)(w, 0, w.rows, x, xScale, bias, y);
    }
}

void matrixVector(ThreadTeam& team, const float* w, std::size_t rows, std::size_t cols,
                  const float* x, const float* bias, float* y) {
    shareRows(team, rows, [&](std::size_t begin, std::size_t end) {
        matrixVector(w + begin * cols, end - begin, cols, x, bias ? bias + begin : nullptr,
                     y + begin);
    });
}

void matrixVectorBf16(ThreadTeam& team, const std::uint16_t* w, std::size_t rows, std::size_t cols,
                      const float* x, const float* bias, float* y) {
    shareRows(team, rows, [&](std::size_t begin, std::size_t end) {
        matrixVectorBf16(w + begin * cols, end - begin, cols, x, bias ? bias + begin : nullptr,
                         y + begin);
    });
}

void matrixVectorInt8(ThreadTeam& team, const Int8Matrix& w, const std::int8_t* x, float xScale,
                      const float* bias, float* y) {
    const auto kernel = int8Kernel();
    shareRows(team, w.rows, [&](std::size_t begin, std::size_t end) {
        kernel(w, begin, end, x, xScale, bias, y);
    });
}

} // namespace quillo::ml
