#!/usr/bin/env bash
# What an idle Quillo costs: its wake-ups (context switches of all its threads), its CPU time and
# its resident memory, measured over a quiet stretch inside the private test desktop.
#
#   tests/harness/desktop-session.sh bench/idle_cost.sh build/release [SECONDS] [SET_DIR] [MINUTES]
#
# SECONDS (default 60) is the stretch measured. With SET_DIR (a compiled set, e.g. the tiny one:
# quillo-compile-model --output /tmp/set/parakeet-tdt-0.6b-v3 tests/fixtures/parakeet-tiny/tiny.nemo)
# the set is installed as the model, loaded at start, and Quillo is told to unload it after
# MINUTES idle minutes (default 1; 0 keeps it); the resident size is read again 100 s after the
# start, once a one-minute unload has happened.
#
# Measured on a 2-core Xeon with AMX (Release build, a training job sharing the cores, so the CPU
# figures are noisy; the wake-up counts are not):
#   MPRIS polled once a second, OpenGL (llvmpipe):  5.6-5.8 wake-ups/s, 118 MB without a model,
#                                                    808 MB with the full int8 set, kept for good
#   MPRIS signals, software renderer:               0 wake-ups/s, 0.00 s CPU in 60 s, 62 MB
#                                                    without a model; full int8 set 753 MB loaded,
#                                                    83 MB once the idle unload has run
#   Under headless sway (no tray, so the Quillo window shows), full int8 set loaded, Debug build,
#   2026-12-14: 16 wake-ups in 30 s, all on the main thread (0.5 a second)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [SECONDS] [SET_DIR]}
seconds=${2:-60}
set_dir=${3:-}
unload_minutes=${4:-1}

mkdir -p "$XDG_CONFIG_HOME/Quillo"
conf="$XDG_CONFIG_HOME/Quillo/Quillo.conf"
printf '[General]\ncloud_transcription_chosen=true\n' >"$conf"
if [[ -n "$set_dir" ]]; then
  mkdir -p "$XDG_DATA_HOME/Quillo/models"
  cp -r "$set_dir" "$XDG_DATA_HOME/Quillo/models/parakeet-tdt-0.6b-v3"
  echo "unload_model_after_minutes=$unload_minutes" >>"$conf"
fi

"$build/app/quillo" >"$XDG_RUNTIME_DIR/quillo.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
started=$SECONDS

switches() { # "TID COUNT" lines: voluntary + involuntary context switches of each thread
  for status in /proc/"$pid"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" \
      '/ctxt_switches/ { total += $2 } END { print tid, total + 0 }' "$status" 2>/dev/null || true
  done
}
woken() { # the wake-ups between two "switches" listings; a thread that ended in between is lost
  awk 'NR == FNR { before[$1] = $2; next } { total += $2 - ($1 in before ? before[$1] : 0) }
       END { print total + 0 }' "$1" "$2"
}
cpu_ticks() { awk '{ print $14 + $15 }' /proc/"$pid"/stat; }
rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' /proc/"$pid"/status; }

sleep 40 # start-up, the warm-ups, the model's load and the idle pool threads' 30 s expiry
echo "resident after start: $(rss_mb) MB ($(ls /proc/$pid/task | wc -l) threads)"
switches >"$XDG_RUNTIME_DIR/switches.0"
c0=$(cpu_ticks)
sleep "$seconds"
switches >"$XDG_RUNTIME_DIR/switches.1"
c1=$(cpu_ticks)
threads_gone=$(awk 'NR == FNR { now[$1] = 1; next } !($1 in now) { n++ } END { print n + 0 }' \
  "$XDG_RUNTIME_DIR/switches.1" "$XDG_RUNTIME_DIR/switches.0")
s=$(woken "$XDG_RUNTIME_DIR/switches.0" "$XDG_RUNTIME_DIR/switches.1")
ticks=$(getconf CLK_TCK)
awk -v s="$s" -v c="$((c1 - c0))" -v gone="$threads_gone" -v t="$seconds" -v hz="$ticks" 'BEGIN {
  printf "idle %d s: %d wake-ups (%.2f/s), CPU %.2f s (%.3f%%), %d threads ended meanwhile\n",
    t, s, s / t, c / hz, 100 * c / hz / t, gone }'
if [[ -n "$set_dir" ]]; then
  wait_until=$((started + 100))
  if ((SECONDS < wait_until)); then sleep $((wait_until - SECONDS)); fi
  echo "resident 100 s after the start (unload after $unload_minutes min): $(rss_mb) MB"
fi
