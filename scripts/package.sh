#!/usr/bin/env bash
# Builds the Debian package build/package/quillo_VERSION_ARCH.deb from a Release build of only
# what it holds (installing missing Debian packages first), and checks its launcher and AppStream
# file.
#   --install-check  also installs it with dpkg, runs the installed `quillo --version`, starts
#                    the installed Quillo inside the private headless desktop and removes the
#                    package again (needs root or sudo; a Quillo package the machine already
#                    has is left alone and the check skipped). The test run does this.
set -euo pipefail
install_check=0
if [[ ${1:-} == --install-check ]]; then
  install_check=1
elif (($# > 0)); then
  echo "usage: $0 [--install-check]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/package"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

if [[ -z "${QUILLO_DEPS_INSTALLED:-}" ]]; then
  "$root/scripts/install-deps.sh"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_TESTS=OFF \
  -DQUILLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
appstreamcli validate --no-net "$root/app/desktop/io.github.quillo.Quillo.metainfo.xml"
desktop-file-validate "$root/app/desktop/quillo.desktop"
rm -f "$build"/quillo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quillo_*.deb)
echo "package: $deb"
dpkg-deb --field "$deb" Depends
if ((install_check == 0)); then
  exit 0
fi

if dpkg-query -W -f='${Status}' quillo 2>/dev/null | grep -q 'install ok installed'; then
  echo "package.sh: a quillo package is installed already; not replacing it" >&2
  exit 0
fi
"${sudo[@]}" dpkg -i "$deb" >/dev/null
trap '"${sudo[@]}" dpkg -r quillo >/dev/null' EXIT
for file in /usr/bin/quillo /usr/bin/quillo-models /usr/bin/quillo-transcribe \
  /usr/bin/quillo-compile-model /usr/share/applications/quillo.desktop \
  /usr/share/metainfo/io.github.quillo.Quillo.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/quillo.svg /usr/share/icons/hicolor/48x48/apps/quillo.png; do
  test -e "$file" || { echo "package.sh: the package did not install $file" >&2; exit 1; }
done
# --version needs no display.
env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/quillo --version
# Started as the launcher starts it, it must come up and stay up until asked to quit.
"$root/tests/harness/desktop-session.sh" bash -c '
  /usr/bin/quillo >"$HOME/quillo.log" 2>&1 &
  pid=$!
  sleep 5
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "package.sh: the installed quillo did not stay up:" >&2
    cat "$HOME/quillo.log" >&2
    exit 1
  fi
  kill -TERM "$pid"
  if ! wait "$pid"; then
    echo "package.sh: the installed quillo did not quit cleanly:" >&2
    cat "$HOME/quillo.log" >&2
    exit 1
  fi
  echo "the installed quillo started and quit cleanly"'
