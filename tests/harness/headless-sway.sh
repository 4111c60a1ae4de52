#!/usr/bin/env bash
# Starts or stops a headless sway (a real wlroots compositor) for the Wayland tests:
#   headless-sway.sh start DIR   starts it, writes DIR/wayland-display (the socket's absolute
#                                path, usable as WAYLAND_DISPLAY), DIR/swaysock (its IPC
#                                socket, for SWAYSOCK) and DIR/sway.pid
#   headless-sway.sh stop DIR    stops it by its recorded PID and removes DIR
# sway refuses to run as root, so it runs as an unprivileged user this script creates once
# ("quillo-wayland"), with a runtime folder owned by that user. Clients running as root reach
# its socket by absolute path.
set -euo pipefail
action=${1:-}
dir=${2:-}
if [[ -z "$action" || -z "$dir" ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
user=quillo-wayland

if [[ "$action" == stop ]]; then
  if [[ -s "$dir/sway.pid" ]]; then
    pid=$(cat "$dir/sway.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$dir"
  exit 0
fi

if ! id "$user" >/dev/null 2>&1; then
  # Tests running side by side may race to create it: either one's success will do.
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null || id "$user" >/dev/null
fi
mkdir -p "$dir/run"
chmod 755 "$dir"
chown "$user" "$dir/run"
chmod 700 "$dir/run"
cat >"$dir/sway.config" <<CONFIG
output HEADLESS-1 resolution 1024x768
default_border none
CONFIG
chmod 644 "$dir/sway.config"

if [[ "$(id -u)" == 0 ]]; then
  run_as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
else
  run_as=()
fi
env -i PATH=/usr/bin:/bin HOME="$dir/run" XDG_RUNTIME_DIR="$dir/run" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  "${run_as[@]}" sway --config "$dir/sway.config" >"$dir/sway.log" 2>&1 &
echo $! >"$dir/sway.pid"

for _ in $(seq 100); do
  socket=$(find "$dir/run" -maxdepth 1 -name 'wayland-*' -type s 2>/dev/null | head -n 1)
  ipc=$(find "$dir/run" -maxdepth 1 -name 'sway-ipc.*.sock' -type s 2>/dev/null | head -n 1)
  if [[ -n "$socket" && -n "$ipc" ]]; then
    echo "$socket" >"$dir/wayland-display"
    echo "$ipc" >"$dir/swaysock"
    exit 0
  fi
  if ! kill -0 "$(cat "$dir/sway.pid")" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
echo "headless-sway: sway did not start; its log:" >&2
cat "$dir/sway.log" >&2
exit 1
