# Sourced by the build, test and run scripts: installs what is missing, builds,
# and prepares a Wine prefix, an X display and a persistent wineserver of our own.
# Expects ROOT (the repository) and BUILD (the build folder) to be set.

pellicot_install_packages() {
  local need=""
  command -v cmake >/dev/null || need="$need cmake"
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need="$need g++-mingw-w64-x86-64"
  command -v i686-w64-mingw32-g++-posix >/dev/null || need="$need g++-mingw-w64-i686-posix"
  command -v wine >/dev/null || need="$need wine64 wine"
  command -v Xvfb >/dev/null || need="$need xvfb"
  [ -f /usr/include/doctest/doctest.h ] || need="$need doctest-dev"
  command -v xwd >/dev/null || need="$need x11-apps"
  # /usr/bin: a convert elsewhere on the path may be a stand-in that only reads PNG files.
  [ -x /usr/bin/convert ] || need="$need imagemagick"
  command -v curl >/dev/null || need="$need curl"
  command -v make >/dev/null || need="$need make"
  # The clients of the descriptor-shortage check.
  command -v python3 >/dev/null || need="$need python3"
  [ -z "$need" ] && return 0
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "installing:$need"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $need
}

pellicot_build() {
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
}

PELLICOT_STARTED_XVFB=""
PELLICOT_STARTED_WINESERVER=""

pellicot_wine_up() {
  # The wineserver holds a descriptor for every socket and file of every Wine
  # program: with the usual soft limit of 1024 about 1000 connections exhaust it.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true
  # Wine takes its Unix code page from the locale: without a UTF-8 one, file
  # names lose their umlauts. C.UTF-8 exists on every Debian.
  [ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LANG=C.UTF-8 LC_ALL=C.UTF-8
  export WINEPREFIX="$BUILD/wineprefix"
  export HOME="$BUILD/home"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export WINEARCH=win64
  mkdir -p "$HOME"
  if [ -z "${DISPLAY:-}" ]; then
    # Xvfb picks a free display itself and names it once it accepts clients.
    local named n=""
    named=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$named" >/dev/null 2>&1 &
    PELLICOT_STARTED_XVFB=$!
    for _ in $(seq 200); do
      if [ "$(wc -l <"$named")" -ge 1 ]; then n=$(sed -n 1p "$named"); break; fi
      kill -0 "$PELLICOT_STARTED_XVFB" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$named"
    if [ -z "$n" ]; then
      kill "$PELLICOT_STARTED_XVFB" 2>/dev/null || true
      echo "Xvfb did not start" >&2
      return 1
    fi
    export DISPLAY=":$n"
  fi
  if [ ! -f "$WINEPREFIX/.pellicot-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    # Without a window manager every hidden window otherwise costs 2 s.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.pellicot-ready"
  fi
  # A persistent wineserver, detached from our pipes, so ctest does not wait on Wine's services.
  # Wine's background processes inherit the stderr of the process that first needs them, and
  # ctest would wait for that test until the suite ends: the services and the desktop process
  # (explorer.exe /desktop) are started here, with our output off. Started by hand, the desktop
  # stays up until wineserver -k; GetDesktopWindow returns once it is up.
  setsid wineserver -p </dev/null >/dev/null 2>&1 &
  PELLICOT_STARTED_WINESERVER=$!
  sleep 0.3
  setsid wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
  setsid wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
}

pellicot_wine_down() {
  WINEPREFIX="$BUILD/wineprefix" wineserver -k >/dev/null 2>&1 || true
  if [ -n "$PELLICOT_STARTED_WINESERVER" ]; then kill "$PELLICOT_STARTED_WINESERVER" 2>/dev/null || true; fi
  if [ -n "$PELLICOT_STARTED_XVFB" ]; then kill "$PELLICOT_STARTED_XVFB" 2>/dev/null || true; fi
  return 0
}
