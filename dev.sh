#!/usr/bin/env bash
# Developer entry point: ./dev.sh setup | build | test | run | fuzz [TARGET] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${ZEL_BUILD_DIR:-$ROOT/build}
# The sanitizer build of the fuzz targets keeps a folder of its own, so neither build's flags
# force the other to rebuild.
FUZZ_BUILD=${ZEL_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}

# Packages whose recommends something here needs; none today. Everything the build and the tests use comes
# through the packages' own dependencies.
DEBIAN_PACKAGES=()
# Installed without their recommends: WebKit's pull in media frameworks and speech-recognition data, Asio's
# pull in Boost, Chromium's its setuid sandbox (the browser tests run it without one), npm's git.
NO_RECOMMENDS_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxres-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  minisign openssl ca-certificates xvfb xauth xfonts-base fonts-dejavu-core chromium
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

setup() {
  local missing=() missing_nr=()
  mapfile -t missing < <(missing_packages "${DEBIAN_PACKAGES[@]}")
  mapfile -t missing_nr < <(missing_packages "${NO_RECOMMENDS_PACKAGES[@]}")
  if [ ${#missing[@]} -gt 0 ] || [ ${#missing_nr[@]} -gt 0 ]; then
    echo "dev.sh: installing ${missing[*]} ${missing_nr[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q
    [ ${#missing[@]} -eq 0 ] || as_root apt-get install -y -q "${missing[@]}"
    [ ${#missing_nr[@]} -eq 0 ] || as_root apt-get install -y -q --no-install-recommends "${missing_nr[@]}"
  fi
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    as_root apt-get install -y -q --no-install-recommends nodejs npm
  fi
  if [ -f ui/package-lock.json ]; then
    if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
      (cd ui && npm ci --no-audit --no-fund)
    fi
  fi
}

compiler_launcher() {
  if command -v ccache >/dev/null; then
    # Paths below the base folder are hashed relative, so another checkout or build folder reuses the
    # compiler cache's entries.
    local ccache="env;CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT};CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1};ccache"
    echo "-DCMAKE_CXX_COMPILER_LAUNCHER=$ccache"
    echo "-DCMAKE_C_COMPILER_LAUNCHER=$ccache"
  fi
}

configure() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    local launcher=()
    mapfile -t launcher < <(compiler_launcher)
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZEL_WARNINGS_AS_ERRORS="${CI:+ON}" "${launcher[@]}"
  fi
}

# The fuzz targets alone, with AddressSanitizer and UndefinedBehaviorSanitizer: the readers'
# libraries, the driver and the harnesses, nothing else of the launcher.
build_fuzz() {
  if [ ! -f "$FUZZ_BUILD/build.ninja" ]; then
    local launcher=()
    mapfile -t launcher < <(compiler_launcher)
    cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZING=ON \
      -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCHMARKS=OFF -DZEL_WARNINGS_AS_ERRORS="${CI:+ON}" "${launcher[@]}"
  fi
  cmake --build "$FUZZ_BUILD" --target zel_fuzzers
}

fuzz_targets() {
  local dir
  for dir in "$ROOT"/fuzz/*/harness.cc; do basename "$(dirname "$dir")"; done
}

# ./dev.sh fuzz [TARGET] [SECONDS]: searches one target (or each in turn) for SECONDS (600 by
# default). The grown corpus stays in the build folder; an input that crashes, trips a sanitizer
# or runs past the time limit is saved in fuzz/TARGET/regressions/, where the test run replays it.
run_fuzz() {
  local targets=() seconds=600
  if [ $# -gt 0 ] && [ -n "$1" ] && [ "$1" != all ]; then
    [ -f "fuzz/$1/harness.cc" ] || { echo "dev.sh: no fuzz target $1 (targets: $(fuzz_targets | xargs))" >&2; exit 2; }
    targets=("$1")
  else
    mapfile -t targets < <(fuzz_targets)
  fi
  [ $# -gt 1 ] && seconds=$2
  build_fuzz
  local target status=0
  for target in "${targets[@]}"; do
    local dir="$ROOT/fuzz/$target"
    "$FUZZ_BUILD/fuzz/fuzz_$target" search --seconds "$seconds" --timeout-ms "${ZEL_FUZZ_TIMEOUT_MS:-1000}" \
      --dict "$dir/dictionary.dict" --corpus "$FUZZ_BUILD/corpus/$target" --findings "$dir/regressions" \
      "$dir/seeds" "$dir/regressions" || status=$?
  done
  return $status
}

build() {
  configure
  cmake --build "$BUILD"
}

ui_test() {
  [ -f ui/package.json ] || return 0
  (cd ui && npm test)
}

run_tests() {
  build
  local status=0
  (cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
  # Every seed and regression input through its reader under the sanitizers, then a few seconds
  # of search per target.
  build_fuzz
  (cd "$FUZZ_BUILD" && ctest --output-on-failure -j"$(nproc)" -L fuzz) || status=$?
  ui_test || status=$?
  return $status
}

run_launcher() {
  build
  if [ -x "$BUILD/zel-launcher" ]; then
    exec "$BUILD/zel-launcher" "$@"
  fi
  echo "zel-launcher: the window is not built yet; the core libraries and tests are."
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  setup) setup ;;
  build) setup; build ;;
  test)  setup; run_tests "$@" ;;
  run)   setup; run_launcher "$@" ;;
  fuzz)  setup; run_fuzz "$@" ;;
  *) echo "usage: ./dev.sh setup | build | test | run | fuzz [TARGET] [SECONDS]" >&2; exit 2 ;;
esac
