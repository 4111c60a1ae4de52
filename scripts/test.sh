#!/usr/bin/env bash
# Installs what is missing, builds the test build (warnings as errors, address and
# undefined-behaviour sanitizers) and runs every test inside a private headless desktop:
# Xvfb with a compositor and a tray host, a D-Bus session bus, PulseAudio with a virtual
# microphone and a Secret Service. Before the tests it builds the Debian package, installs it
# and starts it (scripts/package.sh --install-check; QUILLO_SKIP_PACKAGE=1 leaves that out, as
# QUILLO_SKIP_FUZZ=1 does the fuzzing). Extra arguments go to ctest (e.g. -R Hotkey).
#
# With --release first, the same suite runs on an optimised build without sanitizers
# (build/test-release), as users get it; the fuzzing and the package are left to the first form.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=
if [[ "${1:-}" == "--release" ]]; then
  release=1
  shift
fi
"$root/scripts/install-deps.sh"
if [[ -n "$release" ]]; then
  build="$root/build/test-release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_SANITIZE=OFF \
    -DQUILLO_BUILD_TESTS=ON -DQUILLO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --parallel "$(nproc)"
else
  build="$root/build/test"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLO_SANITIZE=ON \
    -DQUILLO_BUILD_TESTS=ON -DQUILLO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --parallel "$(nproc)"
  # A short libFuzzer run over the readers of untrusted model files (built apart, with clang).
  if [[ -z "${QUILLO_SKIP_FUZZ:-}" ]]; then
    "$root/scripts/fuzz.sh"
  fi
  # The Debian package: a Release build of what it holds, installed with dpkg and started.
  if [[ -z "${QUILLO_SKIP_PACKAGE:-}" ]]; then
    QUILLO_DEPS_INSTALLED=1 "$root/scripts/package.sh" --install-check
  fi
fi
# The tests last, so their summary closes the run.
"$root/tests/harness/desktop-session.sh" \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
