#pragma once

#include <cstddef>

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

} // namespace quillo::ml
