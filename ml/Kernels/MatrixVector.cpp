#include "ml/Kernels/MatrixVector.hpp"

#include "ml/Kernels/ThreadTeam.hpp"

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

[[gnu::always_inline]] inline float sum(Lane v) noexcept {
    float total = 0.0f;
    for (int i = 0; i < 16; ++i) {
        total += v[i];
    }
    return total;
}

} // namespace

// Four rows at a time share every load of x; weights stream through once, which is what
// bounds a batch-1 layer.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
matrixVector(const float* w, std::size_t rows, std::size_t cols, const float* x, const float* bias,
             float* y) noexcept {
    const std::size_t vecCols = cols / 16 * 16;
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = w + r * cols;
        const float* w1 = w0 + cols;
        const float* w2 = w1 + cols;
        const float* w3 = w2 + cols;
        Lane a0{}, a1{}, a2{}, a3{};
        for (std::size_t c = 0; c < vecCols; c += 16) {
            const Lane xv = load(x + c);
            a0 += load(w0 + c) * xv;
            a1 += load(w1 + c) * xv;
            a2 += load(w2 + c) * xv;
            a3 += load(w3 + c) * xv;
        }
        float s0 = sum(a0), s1 = sum(a1), s2 = sum(a2), s3 = sum(a3);
        for (std::size_t c = vecCols; c < cols; ++c) {
            s0 += w0[c] * x[c];
            s1 += w1[c] * x[c];
            s2 += w2[c] * x[c];
            s3 += w3[c] * x[c];
        }
        const float b0 = bias ? bias[r] : 0.0f, b1 = bias ? bias[r + 1] : 0.0f;
        const float b2 = bias ? bias[r + 2] : 0.0f, b3 = bias ? bias[r + 3] : 0.0f;
        y[r] = s0 + b0;
        y[r + 1] = s1 + b1;
        y[r + 2] = s2 + b2;
        y[r + 3] = s3 + b3;
    }
    for (; r < rows; ++r) {
        const float* wr = w + r * cols;
        Lane a{};
        for (std::size_t c = 0; c < vecCols; c += 16) {
            a += load(wr + c) * load(x + c);
        }
        float s = sum(a);
        for (std::size_t c = vecCols; c < cols; ++c) {
            s += wr[c] * x[c];
        }
        y[r] = s + (bias ? bias[r] : 0.0f);
    }
}

void matrixVector(ThreadTeam& team, const float* w, std::size_t rows, std::size_t cols,
                  const float* x, const float* bias, float* y) {
    const auto members = static_cast<std::size_t>(team.size());
    if (members == 1) {
        matrixVector(w, rows, cols, x, bias, y);
        return;
    }
    // Blocks of whole 16-row groups, so no two members write into one cache line of y. The
    // job captures one reference, which std::function stores without allocating.
    const struct {
        const float *w, *x, *bias;
        float* y;
        std::size_t rows, cols, block;
    } job{w, x, bias, y, rows, cols, ((rows + members - 1) / members + 15) & ~std::size_t{15}};
    team.run([&job](int member) {
        const std::size_t begin = std::min(job.rows, static_cast<std::size_t>(member) * job.block);
        const std::size_t end = std::min(job.rows, begin + job.block);
        if (begin < end) {
            matrixVector(job.w + begin * job.cols, end - begin, job.cols, job.x,
                         job.bias ? job.bias + begin : nullptr, job.y + begin);
        }
    });
}

} // namespace quillo::ml
