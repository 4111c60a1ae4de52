#!/usr/bin/env bash
# Makes Quillo's own sound cues (app/resources/sounds/) with sox. Run it again after changing a
# cue; the WAV files are committed.
set -euo pipefail
out="$(cd "$(dirname "$0")/../.." && pwd)/app/resources/sounds"
# Start: one short rising blip.
sox -n -r 44100 -c 1 -b 16 "$out/start-beep.wav" synth 0.09 sine 740-1100 \
  fade q 0.006 0.09 0.04 gain -6
# Stop (used when the desktop's sound theme has no "complete" sound): two falling notes.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 1 -b 16 "$work/a.wav" synth 0.07 sine 988 fade q 0.005 0.07 0.03 gain -8
sox -n -r 44100 -c 1 -b 16 "$work/b.wav" synth 0.11 sine 659 fade q 0.005 0.11 0.06 gain -8
sox "$work/a.wav" "$work/b.wav" "$out/stop-cue.wav"
