// Compiled sets store the encoder layers' weights packed in the layout this CPU's matmul reads,
// and loading reads them in place from the mapped weights file. A set packed for another CPU's
// kernels is re-laid out once at load and computes exactly the same; a packed layout that does
// not fit its tensor is refused with a clear error.

#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Compiled/ModelCompiler.hpp"
#include "ml/Kernels/DnnlSupport.hpp"
#include "ml/Parakeet/ConformerEncoder.hpp"
#include "ml/Parakeet/ParakeetModel.hpp"
#include "support/FixtureData.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace quillo::ml {
namespace {

namespace fs = std::filesystem;
using testing::Golden;

// A folder of this test's own, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "quillo-packed-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

void writeBytes(const fs::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Rewrites a compiled encoder folder as a CPU whose matmul wants another layout would have
// packed it: every packed weight laid out [K, N] row-major (oneDNN's "ab"), or [N, K] row-major
// ("ba") where this CPU's kernels want "ab". `change` may then edit the header.
void packForAnotherCpu(const fs::path& folder, void (*change)(CompiledModelHeader&) = nullptr) {
    auto header = CompiledModelHeader::parse(testing::readBytes(folder / "header.bin")).value();
    std::vector<std::byte> weights;
    {
        const auto model = CompiledModel::open(folder).value();
        for (auto& tensor : header.tensors) {
            const auto view = *model.find(tensor.name);
            std::vector<std::byte> bytes(view.bytes.begin(), view.bytes.end());
            if (tensor.packed) {
                const auto rowMajor = rowMajorFromPacked(view, *tensor.packed);
                const auto n = tensor.shape.front();
                const auto k = view.elementCount() / n;
                const PackedLayout ab{{k, n}, {k, n}, {n, 1}, {}};
                if (*tensor.packed == ab) {
                    bytes = rowMajor;
                    tensor.packed = PackedLayout{{k, n}, {k, n}, {1, k}, {}};
                } else {
                    const auto size = elementSize(tensor.type);
                    bytes.assign(rowMajor.size(), std::byte{0});
                    for (std::int64_t row = 0; row < n; ++row) {
                        for (std::int64_t column = 0; column < k; ++column) {
                            std::memcpy(
                                &bytes[static_cast<std::size_t>(column * n + row) * size],
                                &rowMajor[static_cast<std::size_t>(row * k + column) * size], size);
                        }
                    }
                    tensor.packed = ab;
                }
            }
            weights.resize((weights.size() + 63) / 64 * 64);
            tensor.offset = weights.size();
            tensor.size = bytes.size();
            weights.insert(weights.end(), bytes.begin(), bytes.end());
        }
    }
    header.weightsSize = weights.size();
    if (change != nullptr) {
        change(header);
    }
    writeBytes(folder / "weights.bin", weights);
    writeBytes(folder / "header.bin", header.encode());
}

// Rewrites a compiled encoder folder as an older Quillo wrote it: format version 2, every tensor
// in NeMo's row-major layout, the query, key and value projections apart.
void writeAsVersion2(const fs::path& folder) {
    auto header = CompiledModelHeader::parse(testing::readBytes(folder / "header.bin")).value();
    std::vector<CompiledTensor> tensors;
    std::vector<std::byte> weights;
    auto add = [&](CompiledTensor tensor, std::span<const std::byte> bytes) {
        weights.resize((weights.size() + 63) / 64 * 64);
        tensor.layout = TensorLayout::Plain;
        tensor.packed.reset();
        tensor.offset = weights.size();
        tensor.size = bytes.size();
        weights.insert(weights.end(), bytes.begin(), bytes.end());
        tensors.push_back(std::move(tensor));
    };
    {
        const auto model = CompiledModel::open(folder).value();
        for (const auto& tensor : header.tensors) {
            const auto view = *model.find(tensor.name);
            if (!tensor.packed) {
                add(tensor, view.bytes);
                continue;
            }
            const auto rowMajor = rowMajorFromPacked(view, *tensor.packed);
            constexpr std::string_view stacked = "linear_qkv.weight";
            if (!tensor.name.ends_with(stacked)) {
                add(tensor, rowMajor);
                continue;
            }
            const auto prefix = tensor.name.substr(0, tensor.name.size() - stacked.size());
            const auto third = rowMajor.size() / 3;
            int part = 0;
            for (const char* name : {"linear_q.weight", "linear_k.weight", "linear_v.weight"}) {
                auto single = tensor;
                single.name = prefix + name;
                single.shape.front() /= 3;
                add(single, std::span(rowMajor).subspan(third * part++, third));
            }
        }
    }
    header.version = 2;
    header.tensors = std::move(tensors);
    header.weightsSize = weights.size();
    writeBytes(folder / "weights.bin", weights);
    writeBytes(folder / "header.bin", header.encode());
}

std::vector<float> encode(const fs::path& folder, ConformerEncoder::WeightPlacement& placement) {
    const Golden golden("medium");
    auto source = CompiledModel::open(folder);
    EXPECT_TRUE(source) << source.error().description;
    ConformerEncoder encoder(*source, 1);
    placement = encoder.weightPlacement();
    const auto mel = golden.array<float>("mel");
    const auto melFrames = static_cast<std::int32_t>(golden.shape("mel")[1]);
    std::vector<float> out(
        static_cast<std::size_t>(encoder.modelDim() * encoder.outputFrames(melFrames)));
    encoder.encode(mel, melFrames, golden.array<std::int32_t>("mel_length")[0], out);
    return out;
}

TEST(PackedWeights, ASetPackedForAnotherCpuIsRelaidOutOnceAndComputesTheSame) {
    for (const auto precision : {Precision::Float32, Precision::BFloat16, Precision::Int8}) {
        SCOPED_TRACE(precisionName(precision));
        if (!runsNatively(precision)) {
            continue; // compiled here, such a set holds NeMo's layout: nothing is packed
        }
        TemporaryFolder folder;
        auto compiled = ModelCompiler::compile(testing::tinyFixture() / "tiny.nemo", folder / "set",
                                               {}, precision);
        ASSERT_TRUE(compiled) << compiled.error().description;
        const auto here = folder / "set/encoder";
        const auto elsewhere = folder / "encoder";
        fs::copy(here, elsewhere);
        packForAnotherCpu(elsewhere);

        ConformerEncoder::WeightPlacement inPlace, relaid;
        const auto expected = encode(here, inPlace);
        const auto computed = encode(elsewhere, relaid);
        // Nine products per layer, all read from the mapped file as they lie, or all re-laid.
        const int products = 9 * CompiledModel::open(here)->config().layers;
        EXPECT_EQ(inPlace.inPlace, products);
        EXPECT_EQ(inPlace.relaidOut + inPlace.copied, 0);
        EXPECT_EQ(relaid.relaidOut, products);
        EXPECT_EQ(relaid.inPlace + relaid.copied, 0);
        EXPECT_EQ(computed, expected); // the same weights in the same kernels: bit for bit
    }
}

// Sets compiled before weights were packed still load, into the same layouts, and compute the
// same: what a version 2 set stores row-major is laid out at load.
TEST(PackedWeights, AnOlderSetOfRowMajorTensorsLoadsAndComputesTheSame) {
    TemporaryFolder folder;
    auto compiled = ModelCompiler::compile(testing::tinyFixture() / "tiny.nemo", folder / "set", {},
                                           Precision::Float32);
    ASSERT_TRUE(compiled) << compiled.error().description;
    const auto here = folder / "set/encoder";
    const auto older = folder / "encoder";
    fs::copy(here, older);
    writeAsVersion2(older);
    ConformerEncoder::WeightPlacement packed, plain;
    const auto expected = encode(here, packed);
    const auto computed = encode(older, plain);
    EXPECT_EQ(plain.copied, packed.inPlace);
    EXPECT_EQ(computed, expected);
}

// The header checks that a layout stays inside its tensor's bytes; one that does, but is not the
// tensor's shape seen as [K, N], is the network's to refuse, by name, never to read.
TEST(PackedWeights, ALayoutThatDoesNotFitItsTensorIsRefusedByName) {
    TemporaryFolder folder;
    auto compiled = ModelCompiler::compile(testing::tinyFixture() / "tiny.nemo", folder / "set", {},
                                           Precision::Float32);
    ASSERT_TRUE(compiled) << compiled.error().description;
    const auto encoder = folder / "set/encoder";
    packForAnotherCpu(encoder, [](CompiledModelHeader& header) {
        for (auto& tensor : header.tensors) {
            auto& layout = tensor.packed;
            if (layout && layout->dims[0] != layout->dims[1]) {
                // [N, K] row-major described as [N, K] instead of [K, N] column-major.
                std::swap(layout->dims[0], layout->dims[1]);
                layout->paddedDims = layout->dims;
                layout->strides = {layout->dims[1], 1};
                return;
            }
        }
    });
    ASSERT_TRUE(CompiledModel::open(encoder));
    auto model = ParakeetModel::open(encoder.parent_path(), 1);
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().description.find("packed layout that does not fit"), std::string::npos)
        << model.error().description;
    EXPECT_NE(model.error().description.find("encoder.layers.0."), std::string::npos)
        << model.error().description;
}

} // namespace
} // namespace quillo::ml
