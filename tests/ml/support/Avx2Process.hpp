#pragma once

// Runs some of this test binary's own tests again in a child process whose oneDNN may use
// nothing beyond AVX2 (no AVX-512, VNNI, bf16 or AMX), as on an older CPU: what that CPU's
// users run, on this one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillo::ml::testing {

// Whether this process is such a child.
inline bool limitedToAvx2() {
    return std::getenv("ONEDNN_MAX_CPU_ISA") != nullptr;
}

struct ChildRun {
    bool passed = false;
    std::string output;
};

// `environment` is prepended to the command ("NAME=value "); `filter` is a gtest filter.
inline ChildRun runOnAvx2(const std::string& filter, const std::string& environment = {}) {
    const std::string command = "ONEDNN_MAX_CPU_ISA=AVX2 DNNL_MAX_CPU_ISA=AVX2 " + environment +
                                " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter='" +
                                filter + "' 2>&1";
    ChildRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        run.output = "could not start " + command;
        return run;
    }
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.output.append(buffer, read);
    }
    const int status = ::pclose(pipe);
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

} // namespace quillo::ml::testing
