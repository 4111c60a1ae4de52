#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::ml {

class ThreadTeam;

// y[r] = bias[r] + sum over c of w[r * cols + c] * x[c], for rows [0, rows): one dense layer
// applied to one vector (batch 1), w row-major as PyTorch stores a Linear weight. bias may be
// null. Vectorised for the CPU it runs on (AVX-512, AVX2 or baseline, chosen at load).
void matrixVector(const float* w, std::size_t rows, std::size_t cols, const float* x,
                  const float* bias, float* y) noexcept;

// The same with the rows shared out across a thread team: each member streams its own block
// of the weights, so the layer gets the memory bandwidth of every core.
void matrixVector(ThreadTeam& team, const float* w, std::size_t rows, std::size_t cols,
                  const float* x, const float* bias, float* y);

// The same over bf16 weights (the upper halves of fp32 values), widened to fp32 as they are
// read: half the bytes to stream, the products and sums still in fp32.
void matrixVectorBf16(const std::uint16_t* w, std::size_t rows, std::size_t cols, const float* x,
                      const float* bias, float* y) noexcept;

// The same over int8 weights with one scale per row and an int8 vector with one scale:
// y[r] = bias[r] + rowScales[r] * xScale * sum over c of w[r * cols + c] * x[c], the sum exact
// in 32 bits. rowSums[r] (the sum of row r's weights) serves the VNNI path, which multiplies
// unsigned bytes by signed ones: it reads x + 128 and takes 128 * rowSums[r] away again.
// VNNI where the CPU has it (and ONEDNN_MAX_CPU_ISA allows it), else pairs of 16-bit products
// (AVX2), else plain C++.
struct Int8Matrix {
    const std::int8_t* weights;
    const float* rowScales;
    const std::int32_t* rowSums;
    std::size_t rows;
    std::size_t cols;
};
void matrixVectorInt8(const Int8Matrix& w, const std::int8_t* x, float xScale, const float* bias,
                      float* y) noexcept;

// The int8 kernel's instruction paths, each exact, so every one this CPU can run gives the
// same results; the one above is the fastest of them. Named for tests: a path this CPU cannot
// run (runsHere false) leaves y as it is.
enum class Int8Path : std::uint8_t { Vnni, Avx2, Plain };
bool runsHere(Int8Path path) noexcept;
void matrixVectorInt8(Int8Path path, const Int8Matrix& w, const std::int8_t* x, float xScale,
                      const float* bias, float* y) noexcept;

void matrixVectorBf16(ThreadTeam& team, const std::uint16_t* w, std::size_t rows, std::size_t cols,
                      const float* x, const float* bias, float* y);
void matrixVectorInt8(ThreadTeam& team, const Int8Matrix& w, const std::int8_t* x, float xScale,
                      const float* bias, float* y);

} // namespace quillo::ml
