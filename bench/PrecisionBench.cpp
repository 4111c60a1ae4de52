// One compiled model set's preprocessor and encoder, timed the way a user meets them: the load
// (header, memory map, weights into the kernels' layout), then a sequence of dictations, each
// at a length not seen before (the first call at a length pays for its set-up), then the same
// length again (warm). Prints one JSON object per line for the driver
// (tools/reference/bench_precision.py), which runs several sets interleaved.
//   build/release/bench/PrecisionBench SET_DIR THREADS SECONDS... [--dictations N] [--dump DIR]
// --dump writes the encoder output of each length's last call to DIR/<seconds>.f32
// ([model width][valid frames], row-major) for the driver's accuracy figures.
#include "SpeechLikeAudio.hpp"
#include "ml/Compiled/CompiledModel.hpp"
#include "ml/Parakeet/ConformerEncoder.hpp"
#include "ml/Parakeet/MelFrontEnd.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quillo::bench::kWindowSamples;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Peak resident memory of this process, in GB. VmHWM belongs to this program's own address
// space; ru_maxrss would also count the memory of whatever process started it (it carries over
// fork and exec), such as a Python driver holding an ONNX model.
double peakResidentGb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::atof(line.c_str() + 6) / 1e6; // kB
        }
    }
    return -1.0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: PrecisionBench SET_DIR THREADS SECONDS... [--dictations N] "
                     "[--dump DIR]\n";
        return 2;
    }
    const std::filesystem::path set = argv[1];
    const int threads = std::atoi(argv[2]);
    std::vector<int> lengths;
    int dictations = 3;
    std::filesystem::path dump;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--dictations" && i + 1 < argc) {
            dictations = std::atoi(argv[++i]);
        } else if (std::string(argv[i]) == "--dump" && i + 1 < argc) {
            dump = argv[++i];
        } else {
            lengths.push_back(std::atoi(argv[i]));
        }
    }

    const auto loadStart = Clock::now();
    auto preprocessorSet = quillo::ml::CompiledModel::open(
        set / quillo::ml::modelFolderName(quillo::ml::NetworkKind::Preprocessor));
    auto encoderSet = quillo::ml::CompiledModel::open(
        set / quillo::ml::modelFolderName(quillo::ml::NetworkKind::Encoder));
    if (!preprocessorSet || !encoderSet) {
        std::cerr << "cannot open the set in " << set << "\n";
        return 1;
    }
    quillo::ml::MelFrontEnd frontEnd(*preprocessorSet);
    quillo::ml::ConformerEncoder encoder(*encoderSet, threads);
    const double load = seconds(loadStart);

    const auto audio = quillo::bench::speechLikeAudio();
    const auto melFrames = frontEnd.frameCount(kWindowSamples);
    std::vector<float> mel(static_cast<std::size_t>(frontEnd.melBands() * melFrames));
    std::vector<float> out(
        static_cast<std::size_t>(encoder.modelDim() * encoder.outputFrames(melFrames)));
    std::int32_t valid = 0;
    auto run = [&](std::int32_t samples) {
        nlohmann::json timing;
        const auto cpu = quillo::bench::processCpuSeconds();
        const auto start = Clock::now();
        const auto validMel = frontEnd.compute(audio, samples, mel);
        timing["preprocessor_ms"] = 1e3 * seconds(start);
        const auto encodeStart = Clock::now();
        valid = encoder.encode(mel, melFrames, validMel, out);
        timing["encoder_ms"] = 1e3 * seconds(encodeStart);
        timing["total_ms"] = 1e3 * seconds(start);
        timing["cpu_ms"] = 1e3 * (quillo::bench::processCpuSeconds() - cpu);
        return timing;
    };
    // Every dictation is a new length: a few hops past the nominal one, never repeated.
    std::int32_t offset = 0;
    for (int d = 0; d < dictations; ++d) {
        for (int length : lengths) {
            offset += 3 * 160 + 7;
            const std::int32_t samples =
                std::min(kWindowSamples, length * 16000 - 8000 + offset % 8000);
            nlohmann::json line{
                {"set", set.string()},
                {"precision", std::string(quillo::ml::precisionName(encoder.precision()))},
                {"threads", threads},
                {"speech_s", length},
                {"samples", samples},
                {"dictation", d},
                {"load_s", load}};
            line["first"] = run(samples);
            line["warm"] = run(samples);
            line["peak_rss_gb"] = peakResidentGb();
            std::cout << line.dump() << std::endl;
        }
    }
    if (!dump.empty()) {
        // The nominal length exactly, the same samples for every set.
        const auto total = encoder.outputFrames(melFrames);
        for (int length : lengths) {
            run(std::min(kWindowSamples, length * 16000));
            std::vector<float> frames;
            for (std::int32_t r = 0; r < encoder.modelDim(); ++r) {
                const auto row = out.begin() + static_cast<std::ptrdiff_t>(r) * total;
                frames.insert(frames.end(), row, row + valid);
            }
            const auto file = dump / (std::to_string(length) + ".f32");
            if (FILE* f = std::fopen(file.c_str(), "wb")) {
                std::fwrite(frames.data(), sizeof(float), frames.size(), f);
                std::fclose(f);
            }
        }
    }
    return 0;
}
