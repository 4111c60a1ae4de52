#!/usr/bin/env bash
# Runs a command inside a private headless desktop and tears it down afterwards:
#   Xvfb (+ xcompmgr for real translucency, + trayer as a tray host), a private D-Bus session
#   bus, PulseAudio with a null sink "vsink" and a virtual microphone "vmic" over its monitor,
#   and gnome-keyring as the Secret Service on that bus.
# Everything lives in a fresh temporary folder that becomes HOME, so the user's own desktop,
# settings and keyring are never touched. Services are stopped by their recorded PIDs.
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

harness=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d /tmp/quillo-desktop.XXXXXX)
pids=()
cleanup() {
  local status=$?
  if [[ -f "$XDG_RUNTIME_DIR/pulse/pid" ]]; then
    kill "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [[ $status -ne 0 && -n "${QUILLO_KEEP_DESKTOP_LOGS:-}" ]]; then
    echo "desktop logs kept in $root" >&2
  else
    rm -rf "$root"
  fi
  exit $status
}
trap cleanup EXIT

wait_for() { # wait_for SECONDS COMMAND...: poll until COMMAND succeeds
  local tries=$(($1 * 10))
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "desktop-session: timed out waiting for: $*" >&2
  return 1
}

mkdir -p "$root/home" "$root/run"
chmod 700 "$root/home" "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_CONFIG_HOME/pulse" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR/pulse"

# 1. X server on the first free display number.
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
  display=$((display + 1))
done
export DISPLAY=":$display"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 xdpyinfo
xcompmgr >"$root/xcompmgr.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype pixel --width 120 --height 32 \
  --transparent false >"$root/trayer.log" 2>&1 &
pids+=($!)

# 2. Private session bus. It activates none of the machine's services (no real portal or
#    keyring): what the tests talk to is started here or by the tests themselves.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --config-file="$harness/session-bus.conf" --address="$DBUS_SESSION_BUS_ADDRESS" \
  --nofork --nopidfile \
  >"$root/dbus.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$XDG_RUNTIME_DIR/bus"

# 3. PulseAudio: a null sink and a microphone remapped over its monitor (Qt hides .monitor).
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
cat >"$root/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=vsink rate=48000 sink_properties=device.description=VirtualSink
load-module module-remap-source master=vsink.monitor source_name=vmic source_properties=device.description=VirtualMic
set-default-sink vsink
set-default-source vmic
PA
pulseaudio -n -F "$root/pulse.pa" --daemonize=yes --exit-idle-time=-1 --disallow-exit \
  --use-pid-file=yes --log-target=file:"$root/pulse.log" 2>/dev/null
wait_for 10 pactl info

# 4. Secret Service on the private bus, with an unlocked login keyring.
(printf 'quillo-test' | exec gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$root/keyring.log" 2>&1) &
pids+=($!)
wait_for 10 busctl --user status org.freedesktop.secrets

export QUILLO_TEST_DESKTOP=1 QUILLO_TEST_SINK=vsink QUILLO_TEST_SOURCE=vmic
# No test may reach the real model hub: a test that needs one starts its own on 127.0.0.1.
export REGISTRY_URL=http://127.0.0.1:9 MODEL_REGISTRY_URL=http://127.0.0.1:9
unset HF_TOKEN HUGGING_FACE_HUB_TOKEN HUGGINGFACEHUB_API_TOKEN https_proxy http_proxy
# The developer's own desktop theme would swap Qt's file dialog for a native or portal one the
# tests cannot drive (and a portal service the private bus would have to start).
unset QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE XDG_CURRENT_DESKTOP DESKTOP_SESSION
# The developer's own sway would answer which window has the keyboard; the Wayland tests start
# their own and point SWAYSOCK at it.
unset SWAYSOCK
"$@"
