#pragma once

// What the encoder benchmarks feed the front end and how they count CPU time.

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillo::bench {

inline constexpr std::int32_t kWindowSamples = 240'000;

// One 15 s window of two tones and a little noise: the front end does its full work on it.
inline std::vector<float> speechLikeAudio() {
    std::vector<float> audio(kWindowSamples);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                      0.1 * std::sin(2 * std::numbers::pi * 1250 * t) +
                                      0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return audio;
}

// CPU time of all the process's threads so far, in seconds.
inline double processCpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace quillo::bench
