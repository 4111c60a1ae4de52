// The encoder's product shapes (64 rows) on Quillo's int8 panel kernel, oneDNN's fp32 matmul
// and oneDNN's own int8 matmul, in one run: GMAC/s (median of 30 calls) and, for int8, the
// largest difference from the exact sums on full-range values. Run it with
// ONEDNN_MAX_CPU_ISA=AVX2 to see what a CPU without VNNI or AMX gets:
//
//   ONEDNN_MAX_CPU_ISA=AVX2 OMP_NUM_THREADS=2 build/release/bench/Int8PanelBench

#include "ml/Kernels/Int8PanelGemm.hpp"
#include "ml/Precision.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace quillo::ml;
using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Three untimed warm-up calls come first, then 30 timed calls.
template <typename Call>
double medianSeconds(const Call& call) {
    for (int i = 0; i < 3; ++i) {
        call();
    }
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // nth_element puts the 16th smallest of the 30 times at index 15, the upper of the two middle
    // values, without fully sorting.
    std::nth_element(times.begin(), times.begin() + 15, times.end());
    return times[15];
}

// One oneDNN matmul measurement: median time, largest deviation and oneDNN's name for the kernel
// it chose.
struct OneDnnResult {
    double seconds;
    double largestError; // against the exact sums; 0 for fp32
    const char* implementation;
};

// x [m, k] times w [n, k]^T through a oneDNN matmul of the given types, weights in the layout
// it prefers.
OneDnnResult oneDnn(dt type, long m, long k, long n, const std::vector<std::int8_t>& x,
                    const std::vector<std::int8_t>& w, const std::vector<std::int32_t>& exact) {
    // Static, so a single CPU engine and stream serve both data types and every shape.
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    static dnnl::stream stream(engine);
    const dnnl::memory::desc src({m, k}, type, tag::ab), dst({m, n}, dt::f32, tag::ab);
    // tag::any lets oneDNN choose the weights layout; pd.weights_desc() later reports the layout
    // it chose.
    const dnnl::memory::desc any({k, n}, type, tag::any);
    dnnl::primitive_attr attr;
    // For int8 an output scale of 1 makes the f32 destination hold the integer sums unscaled.
    if (type != dt::f32) {
        attr.set_output_scales(0, {1.0f});
    }
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), attr, engine);
    dnnl::memory a(src, engine), b(pd.weights_desc(), engine), c(dst, engine);
    // A {k, n} tensor in tag::ba order is stored n-major, which matches w's [n, k] row-major
    // layout, so the copy below is a straight element-by-element one.
    dnnl::memory plain({{k, n}, type, tag::ba}, engine);
    for (long i = 0; i < m * k; ++i) {
        if (type == dt::f32) {
            static_cast<float*>(a.get_data_handle())[i] = x[static_cast<std::size_t>(i)];
        } else {
            static_cast<std::int8_t*>(a.get_data_handle())[i] = x[static_cast<std::size_t>(i)];
        }
    }
    for (long i = 0; i < n * k; ++i) {
        if (type == dt::f32) {
            static_cast<float*>(plain.get_data_handle())[i] = w[static_cast<std::size_t>(i)];
        } else {
            static_cast<std::int8_t*>(plain.get_data_handle())[i] = w[static_cast<std::size_t>(i)];
        }
    }
    // Reordering into the preferred layout happens once, before timing, so only the product itself
    // is measured.
    dnnl::reorder(plain, b).execute(stream, plain, b);
    const dnnl::matmul product(pd);
    const auto seconds = medianSeconds([&] {
        product.execute(stream, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
        // Waiting inside the timed call ensures execution has completed before the clock stops.
        stream.wait();
    });
    double largest = 0.0;
    const auto* y = static_cast<const float*>(c.get_data_handle());
    // Compared for both types against the integer sums, element by element in row-major [m, n]
    // order.
    for (std::size_t i = 0; i < exact.size(); ++i) {
        largest = std::max(largest, std::abs(static_cast<double>(y[i]) - exact[i]));
    }
    return {seconds, largest, pd.impl_info_str()};
}

} // namespace

int main() {
    std::printf("oneDNN instructions: %s; int8 products: %s\n", cpuCapabilities().isaName.c_str(),
                cpuCapabilities().int8Dot ? "VNNI/AMX (oneDNN)" : "Quillo's panels");
    std::printf("%-16s %18s %26s %34s\n", "m x k x n", "panels GMAC/s", "oneDNN fp32 GMAC/s",
                "oneDNN int8 GMAC/s (error)");
    // Fixed seed, so every run multiplies the same values.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> value(-127, 127);
    for (const auto& [m, k, n] : {std::array<long, 3>{64, 1024, 4096},
                                  {64, 4096, 1024},
                                  {64, 1024, 1024},
                                  {64, 1024, 3072}}) {
        std::vector<std::int8_t> x(static_cast<std::size_t>(m * k)),
            w(static_cast<std::size_t>(n * k));
        for (auto& v : x) {
            v = static_cast<std::int8_t>(value(random));
        }
        for (auto& v : w) {
            v = static_cast<std::int8_t>(value(random));
        }
        // Reference sums in int32; the largest possible magnitude is 4096 * 127 * 127 =
        // 66,064,384, well inside its range.
        std::vector<std::int32_t> exact(static_cast<std::size_t>(m * n));
        for (long r = 0; r < m; ++r) {
            for (long j = 0; j < n; ++j) {
                std::int32_t sum = 0;
                for (long i = 0; i < k; ++i) {
                    sum += x[static_cast<std::size_t>(r * k + i)] *
                           w[static_cast<std::size_t>(j * k + i)];
                }
                exact[static_cast<std::size_t>(r * n + j)] = sum;
            }
        }
        const auto rows = static_cast<std::size_t>(m), depth = static_cast<std::size_t>(k),
                   outputs = static_cast<std::size_t>(n);
        // Packing is done once outside the timing, like oneDNN's reorder.
        std::vector<std::int8_t> panels(int8PanelBytes(depth, outputs));
        packInt8Panels(w, depth, outputs, panels);
        // Scratch space of rows times int8PanelDepth(depth) int16 values, allocated once and
        // reused by every timed call.
        std::vector<std::int16_t> widened(rows * int8PanelDepth(depth));
        std::vector<float> ones(outputs, 1.0f), y(rows * outputs);
        const auto panelSeconds = medianSeconds([&] {
            multiplyInt8Panels({panels.data(), depth, outputs},
                               {x.data(), rows, ones.data(), nullptr, false, y.data()}, widened);
        });
        const auto fp32 = oneDnn(dt::f32, m, k, n, x, w, exact);
        const auto int8 = oneDnn(dt::s8, m, k, n, x, w, exact);
        // Multiply-accumulates in billions: 64 * 1024 * 4096 = 268,435,456 gives 0.268, so
        // dividing by seconds gives GMAC/s.
        const double macs = static_cast<double>(m * k * n) / 1e9;
        char shape[32];
        std::snprintf(shape, sizeof shape, "%ldx%ldx%ld", m, k, n);
        std::printf("%-16s %18.1f %17.1f (%s) %17.1f (%.0f, %s)\n", shape, macs / panelSeconds,
                    macs / fp32.seconds, fp32.implementation, macs / int8.seconds,
                    int8.largestError, int8.implementation);
    }
}
