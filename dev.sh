#!/usr/bin/env bash
# Developer entry point: ./dev.sh setup | build | test | layout | run [--fresh | --product] | dota2 start|stop|status
#                                | fuzz [TARGET] [SECONDS] | crash-sweep [POINTS] | damage-sweep [pairs]
#                                | sanitize [address|thread]
#                                | includes [JOBS]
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
# pull in Boost, Chromium's its setuid sandbox (the browser tests run it without one), npm's git. The JSON
# library serves the tests, the demo platform and the json fuzz target only; the launcher links none of it.
# The browser tests drive Chromium's headless shell; the whole browser records their stand-in media.
NO_RECOMMENDS_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache lld
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxres-dev libxcb1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  minisign openssl ca-certificates xvfb xauth xfonts-base fonts-dejavu-core chromium
  chromium-headless-shell
)
# What only the demo needs: the web engine's MP4 decoder, so that the walkthrough video plays (the
# test run leaves it out to keep its set-up short).
DEMO_PACKAGES=(gstreamer1.0-libav)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

# setup [PACKAGE...]: what every command needs, and the packages named (without their recommends).
setup() {
  local missing=() missing_nr=()
  mapfile -t missing < <(missing_packages "${DEBIAN_PACKAGES[@]}")
  mapfile -t missing_nr < <(missing_packages "${NO_RECOMMENDS_PACKAGES[@]}" "$@")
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
    if [ -L ui/node_modules ]; then
      # A linked node_modules is another checkout's: npm ci would empty the folder it points to.
      echo "dev.sh: ui/node_modules is a link; its packages are left as they are"
    elif [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
      (cd ui && npm ci --no-audit --no-fund)
    fi
  fi
}

compiler_launcher() {
  if command -v ccache >/dev/null; then
    # Paths below the base folder are hashed relative, so another checkout or build folder reuses the
    # compiler cache's entries. The test programs' files are cached only with this sloppiness, since they
    # start from a precompiled header, which is always newer than their compilation's start.
    local ccache="env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    ccache+=";CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT};CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1};ccache"
    echo "-DCMAKE_CXX_COMPILER_LAUNCHER=$ccache"
    echo "-DCMAKE_C_COMPILER_LAUNCHER=$ccache"
  fi
}

configure() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    local launcher=()
    mapfile -t launcher < <(compiler_launcher)
    # Line tables only (-g1): enough for backtraces and sanitizer reports of tests, and the build
    # takes about a third less time than with full debug information.
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DZEL_WARNINGS_AS_ERRORS="${CI:+ON}" -DZEL_BUILD_BENCHMARKS="${ZEL_BUILD_BENCHMARKS:-ON}" "${launcher[@]}"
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

# The named targets and what they need, nothing else (a command that runs a program builds only it).
build_targets() {
  configure
  cmake --build "$BUILD" --target "$@"
}

# The "[ sweep    ]" lines of a sweep's log, ctest's prefixes taken off.
sweep_lines() { grep -h '\[ sweep    \]' "$1" | sed 's/^[0-9]*: \[ sweep    \] //'; }

# sweep_run TARGET REGEX VAR=VALUE JOBS LOG: a whole sweep. TARGET is built, the tests matching REGEX run
# JOBS at a time with VAR=VALUE in their environment, the log is kept in LOG and its sweep lines printed.
sweep_run() {
  local target=$1 regex=$2 setting=$3 jobs=$4 log=$5 status=0
  build_targets "$target"
  (cd "$BUILD" && env "$setting" ctest -V -j"$jobs" -R "$regex" >"$log" 2>&1) || status=$?
  sweep_lines "$log" | sort
  return $status
}

# ./dev.sh crash-sweep [POINTS]: the whole crash sweep of the update side: every scenario (install,
# update, rollback, a health check after a restart, repair, removal) faulted at every mutating file
# call by a kill, a power loss, ENOSPC, EIO, EACCES, EIO followed by a power cut and an orderly
# shutdown, each followed by the user's next steps. The
# test run takes a fixed sample of these points; this takes them all (one test per scenario and
# mode, side by side), every k-th ("every:20") or only the listed POINTS ("12,40"). The summary
# is printed, the whole log kept in $BUILD/crash-sweep.log.
crash_sweep() {
  local log=$BUILD/crash-sweep.log status=0
  sweep_run test_update_crash CrashWholeSweep "ZEL_CRASH_SWEEP=${1:-all}" "${ZEL_CRASH_SWEEP_JOBS:-$(nproc)}" "$log" ||
    status=$?
  # "install / kill: 12 points of 300 calls, 0 violations", one line per scenario and mode.
  sweep_lines "$log" | awk -F'[/:,]' '
    { scenarios[$1] = 1; modes[$2] = 1; split($3, p, " "); split($4, v, " "); points += p[1]; violations += v[1] }
    END { printf "all: %d scenarios x %d modes, %d points, %d violations\n", length(scenarios), length(modes), points, violations }'
  grep -h -E 'tests passed|tests failed' "$log" || true
  echo "dev.sh: every violation, with the call and what the user met, is in $log"
  return $status
}

# ./dev.sh damage-sweep [pairs]: the whole table of outside damage to the managed root: every entry
# the launcher makes there, at every moment (at rest, between the steps of an update job, while the
# launcher runs) with every kind of damage, each followed by the user's way on. The test run takes
# one case per entry; this takes them all, one test per moment and entry, side by side. With
# "pairs", every two entries damaged together instead (a kind each), at rest and while the
# launcher runs; the test run takes a few of those. The summary is printed, the whole log kept in
# $BUILD/damage-sweep.log (damage-pairs.log).
damage_sweep() {
  local log=$BUILD/damage-sweep.log status=0 what=all regex=RootDamageSweep
  if [ "${1:-}" = pairs ]; then
    log=$BUILD/damage-pairs.log what=pairs regex=RootDamagePairs
  elif [ -n "${1:-}" ]; then
    echo "usage: ./dev.sh damage-sweep [pairs]" >&2
    exit 2
  fi
  sweep_run test_update_damage "$regex" ZEL_DAMAGE_SWEEP=$what "${ZEL_DAMAGE_SWEEP_JOBS:-$(nproc)}" "$log" ||
    status=$?
  # "at_rest / pointer: 14 cases, 0 without a way forward", one line per moment and entry ("pairs
  # at_rest / pointer: ..." for the pairs, each entry with those it is paired with).
  sweep_lines "$log" | sed 's/^pairs //' | awk -F'[/:,]' -v what="$what" '
    { moments[$1] = 1; rows[$2] = 1; split($3, c, " "); split($4, s, " "); cases += c[1]; stuck += s[1] }
    END { printf "%s: %d entries x %d moments, %d cases, %d without a way forward\n", what, length(rows), length(moments), cases, stuck }'
  grep -h -E 'tests passed|tests failed' "$log" || true
  echo "dev.sh: every case without a way forward, with what the user met, is in $log"
  return $status
}

# ./dev.sh includes [JOBS]: compiles every source and header of src/, tests/ and bench/ alone, syntax only, with
# its compile command from the build folder (tools/includes_check.mjs), JOBS at a time (all cores by default), and
# names each that does not: the unity batches and the tests' precompiled header hide a missing #include.
# Not part of ./dev.sh test: it costs about 45 minutes of processor time (over 20 minutes on CI's two cores), far
# more than the test run's budget allows. Run it after changing a file's #include lines or moving code.
check_includes() {
  configure
  # The compile commands of the sources as the CMake files list them now.
  cmake --build "$BUILD" --target build.ninja
  node tools/includes_check.mjs --jobs "${1:-$(nproc)}" "$BUILD" "$ROOT" src tests bench
}

ui_test() {
  [ -f ui/package.json ] || return 0
  local status=0
  (cd ui && npm test) || status=$?
  # The page against the real core: zel-core-host and the demo platform of this build.
  (cd ui && ZEL_BUILD_DIR=$BUILD npm run test:e2e) || status=$?
  return $status
}

# A process named like the game, for as long as the test run lasts, as the player's own game or the demo's fake one
# may run on the machine: each test that asks whether the game runs must see only its own processes, and the run
# proves it. Its name is the file's it was started through.
start_outside_game() {
  OUTSIDE_GAME_FOLDER=$(mktemp -d "${TMPDIR:-/tmp}/zel-outside-game.XXXXXX")
  ln -s "$(command -v sleep)" "$OUTSIDE_GAME_FOLDER/dota2"
  "$OUTSIDE_GAME_FOLDER/dota2" infinity &
  OUTSIDE_GAME=$!
  trap 'kill "$OUTSIDE_GAME" 2>/dev/null || true; rm -rf "$OUTSIDE_GAME_FOLDER"' EXIT
}

run_tests() {
  build
  start_outside_game
  local status=0
  # Two tests per core: many of them spend most of their time waiting (on a window, a child process,
  # a time-out they prove), and what must not overlap takes turns through RESOURCE_LOCK.
  (cd "$BUILD" && ctest --output-on-failure -j"$((2 * $(nproc)))" "$@") || status=$?
  # Every seed and regression input through its reader under the sanitizers, then a few seconds
  # of search per target.
  build_fuzz
  (cd "$FUZZ_BUILD" && ctest --output-on-failure -j"$(nproc)" -L fuzz) || status=$?
  ui_test || status=$?
  return $status
}

# set_aside_engine_leaks REPORTS LIST: moves to REPORTS/engine/ each leak report whose every leak
# was allocated under one of the engine's frames in LIST, when the installed engine is the build
# the list names. The engine's libraries have no symbols here, so a suppression, which matches
# names, cannot name these frames: LIST names them by build and offset, and any other build's
# leaks stay reports until someone looks at them again.
set_aside_engine_leaks() {
  local reports=$1 list=$2 frames=() library build offsets offset
  while read -r library build offsets; do
    [ -f "$library" ] || continue
    [ "$(readelf -n "$library" 2>/dev/null | sed -n 's/^ *Build ID: //p')" = "$build" ] || continue
    for offset in $offsets; do frames+=("$(basename "$library")+$offset)"); done
  done < <(grep -v -e '^#' -e '^$' "$list")
  [ ${#frames[@]} -gt 0 ] || return 0
  local report known=0
  for report in "$reports"/*; do
    [ -f "$report" ] || continue
    # Only a leak report, and in it only leaks with one of the frames (a leak's block ends at
    # its first empty line).
    printf '%s\n' "${frames[@]}" | awk '
      NR == FNR { frame[$0] = 1; next }
      /ERROR: / && !/ERROR: LeakSanitizer: detected memory leaks/ { other = 1 }
      /^(Direct|Indirect) leak of / { if (open && !hit) other = 1; open = 1; hit = 0; leaks++; next }
      open && /^$/ { if (!hit) other = 1; open = 0; next }
      open { for (f in frame) if (index($0, f)) hit = 1 }
      END { if (open && !hit) other = 1; exit (other || leaks == 0) }' - "$report" || continue
    mkdir -p "$reports/engine"
    mv "$report" "$reports/engine/"
    known=$((known + 1))
  done
  [ $known -eq 0 ] || echo "dev.sh: address: $known process(es) reported only the engine's leaks of $list ($reports/engine)" >&2
}

# ./dev.sh sanitize [address|thread]: the whole C++ suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/), then under ThreadSanitizer (build-tsan/), or the one named.
# Too slow for the CI run's budget: run it by hand before a change to threads or memory lands.
# Every process of the run (the tests, and the probes, hosts and keepers they start, whose exit
# status not every test reads) writes its reports to sanitizer-reports/ of the build folder; any
# report there fails the command and is printed. Reports of undefined behaviour get there through
# tools/sanitize/report_path.c, which the address build links into every program; the
# overlay's keeper, which the launcher starts without the options below, finds the folder in
# tools/sanitize/default_reports.c. Before the suite the build's probes show that both still hold.
# What is suppressed, and why it is not ours, is in tools/sanitize/. Options set in ASAN_OPTIONS
# and the others are added to ours; ZEL_SANITIZE_JOBS sets how many tests run at once.
sanitize() {
  local kinds=(address thread) status=0
  [ $# -gt 0 ] && kinds=("$1")
  local kind supp=$ROOT/tools/sanitize
  for kind in "${kinds[@]}"; do
    local dir flags exclude= reports
    case "$kind" in
      address)
        dir=$ROOT/build-asan flags=address,undefined reports=$ROOT/build-asan/sanitizer-reports
        local asan=detect_stack_use_after_return=1:strict_string_checks=1:log_path=$reports/asan:log_exe_name=1
        export ASAN_OPTIONS=$asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}
        export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}
        # A finding ends the process (the build also compiles with -fno-sanitize-recover).
        local ubsan=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$reports/ubsan:log_exe_name=1
        export UBSAN_OPTIONS=$ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS} ;;
      thread)
        # The web engine and GTK are not built with ThreadSanitizer: their own threads' accesses
        # are invisible to it, so the window's tests (label gui) report races that are not there.
        dir=$ROOT/build-tsan flags=thread exclude=gui reports=$ROOT/build-tsan/sanitizer-reports
        local tsan=second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0
        export TSAN_OPTIONS=$tsan:log_path=$reports/tsan:log_exe_name=1${TSAN_OPTIONS:+:$TSAN_OPTIONS} ;;
      *) echo "usage: ./dev.sh sanitize [address|thread]" >&2; exit 2 ;;
    esac
    if [ ! -f "$dir/build.ninja" ]; then
      local launcher=()
      mapfile -t launcher < <(compiler_launcher)
      cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=$flags \
        -DZEL_BUILD_BENCHMARKS=OFF -DZEL_WARNINGS_AS_ERRORS="${CI:+ON}" "${launcher[@]}"
    fi
    cmake --build "$dir" || { status=1; continue; }
    rm -rf "$reports"
    mkdir -p "$reports"
    local jobs=-j"${ZEL_SANITIZE_JOBS:-$(nproc)}"
    if [ "$kind" = address ]; then
      probe_undefined_reports "$dir" "$reports" || { status=1; continue; }
      (cd "$dir" && ctest --output-on-failure "$jobs" -LE gui) || status=$?
      # GTK, GLib and the web engine are built without frame pointers: only the full unwinder
      # reaches the library frames that the suppressions for the window's tests name. A leak
      # leaves the exit status alone here (an error still aborts): the reports decide, so that
      # the engine's own leaks of lsan-engine.supp can be told apart from ours below.
      (cd "$dir" && ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0:malloc_context_size=30:exitcode=0:abort_on_error=1 \
        ctest --output-on-failure "$jobs" -L gui) || status=$?
      set_aside_engine_leaks "$reports" "$supp/lsan-engine.supp"
    else
      (cd "$dir" && ctest --output-on-failure "$jobs" ${exclude:+-LE "$exclude"}) || status=$?
    fi
    sanitizer_findings "$kind" "$reports" || status=1
  done
  return $status
}

# sanitizer_findings KIND REPORTS: fails, and prints them, when REPORTS holds a report.
sanitizer_findings() {
  local kind=$1 reports=$2 found=()
  mapfile -t found < <(find "$reports" -maxdepth 1 -type f | sort)
  [ ${#found[@]} -gt 0 ] || return 0
  echo "dev.sh: $kind: ${#found[@]} process(es) reported a finding ($reports):" >&2
  cat "${found[@]}" >&2
  return 1
}

# probe_undefined_reports DIR REPORTS: runs the address build's probes, which overflow a signed
# integer, as a keeper is run, their exit status unread: one with the run's options, as every
# program, and one with none (an empty environment), as the launcher starts the overlay's keeper. Each
# report must be in REPORTS and fail the run there, or the run would miss such a report of any
# other process. Leaves REPORTS empty.
probe_undefined_reports() {
  local dir=$1 reports=$2 verdict=0 probe environment report
  for probe in zel-sanitizer-probe zel-sanitizer-probe-keeper; do
    environment=()
    [ $probe = zel-sanitizer-probe-keeper ] && environment=(env -i)
    "${environment[@]}" "$dir/$probe" >/dev/null 2>"$dir/$probe.stderr" || true
    report=("$reports/ubsan.$probe".*)
    if ! { [ -f "${report[0]}" ] && grep -q "runtime error: signed integer overflow" "${report[0]}" &&
           ! sanitizer_findings address "$reports" 2>/dev/null; }; then
      echo "dev.sh: address: the report of undefined behaviour of $probe did not fail the run from" \
        "$reports; its standard error:" >&2
      cat "$dir/$probe.stderr" >&2
      verdict=1
    fi
    rm -rf "$reports" "$dir/$probe.stderr"
    mkdir -p "$reports"
  done
  return $verdict
}

# The demo: the launcher built against a stand-in platform on loopback, with a demo account and
# releases signed with demo keys, all kept in $BUILD/demo (never in the sources).
DEMO=$BUILD/demo

run_demo() {
  build_targets zel-demo-platform zel-launcher-demo zel-demo-screenshot
  mkdir -p "$DEMO"
  # The demo launcher keeps its own session, settings and installs apart from a real launcher's.
  export XDG_DATA_HOME=$DEMO/home/data XDG_CONFIG_HOME=$DEMO/home/config XDG_CACHE_HOME=$DEMO/home/cache
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  # What this run started, ended when the script ends (the list outlives the function for the trap).
  DEMO_PIDS=()
  trap 'for p in "${DEMO_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

  rm -f "$DEMO/launcher.json"
  # ZEL_DEMO_BUILD_SIZE (100M, at most 128M) publishes a build that large, so that an install's phases can be watched.
  "$BUILD/zel-demo-platform" serve --folder "$DEMO" ${ZEL_DEMO_BUILD_SIZE:+--build-size "$ZEL_DEMO_BUILD_SIZE"} \
    >"$DEMO/platform.log" 2>&1 &
  local platform=$!
  DEMO_PIDS+=("$platform")
  local waited=0
  until [ -f "$DEMO/launcher.json" ]; do
    if ! kill -0 "$platform" 2>/dev/null || [ $waited -ge 300 ]; then
      echo "dev.sh: the demo platform did not start:" >&2
      cat "$DEMO/platform.log" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  head -n 1 "$DEMO/platform.log"
  echo "Demo account (sign in with it):"
  "$BUILD/zel-demo-platform" account --folder "$DEMO" | sed 's/^/  /'
  echo "The fake game: ./dev.sh dota2 start | stop. Requests: $DEMO/platform.log"

  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$BUILD/zel-launcher-demo" || true
    return
  fi
  # No display: a private X server, the launcher on it, and a picture of what it shows.
  # Xvfb picks a free display and writes its number once it accepts clients.
  rm -f "$DEMO/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$DEMO/xvfb.display" >"$DEMO/xvfb.log" 2>&1 &
  DEMO_PIDS+=("$!")
  waited=0
  until grep -q '^[0-9]' "$DEMO/xvfb.display" 2>/dev/null; do
    [ $waited -lt 200 ] || { echo "dev.sh: Xvfb did not start" >&2; cat "$DEMO/xvfb.log" >&2; exit 1; }
    sleep 0.1
    waited=$((waited + 1))
  done
  export DISPLAY=:$(head -n 1 "$DEMO/xvfb.display")
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR=$DEMO/home/runtime
    mkdir -p "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
  fi
  "$BUILD/zel-launcher-demo" >"$DEMO/launcher.log" 2>&1 &
  DEMO_PIDS+=("$!")
  local shot=$DEMO/screenshot.png
  echo "No display: the demo launcher runs on Xvfb $DISPLAY; waiting for its window..."
  if "$BUILD/zel-demo-screenshot" "$shot" 120; then
    echo "Screenshot of the launcher: $shot"
  else
    echo "dev.sh: the launcher showed nothing within 2 minutes; its output is in $DEMO/launcher.log" >&2
    exit 1
  fi
}

# Everything the demo keeps (its account, keys and sessions, and the demo launcher's own session,
# settings and installs) is in $DEMO; removing it is starting afresh.
forget_demo() {
  if [ -S "$DEMO/control.sock" ] && "$BUILD/zel-demo-platform" dota2 status --folder "$DEMO" >/dev/null 2>&1; then
    echo "dev.sh: a demo is running; end it before starting afresh" >&2
    exit 1
  fi
  rm -rf "$DEMO"
  echo "dev.sh: the demo starts afresh: a new account and keys, nobody signed in, nothing installed"
}

run_product() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "dev.sh: zel-launcher needs a display (X11 or Wayland): start it from a desktop session." >&2
    echo "        ./dev.sh run starts the demo, which runs on a private Xvfb server without one." >&2
    exit 1
  fi
  build_targets zel-launcher
  echo "zel-launcher: the product binary runs with placeholder values (config/maker_values.h) where only"
  echo "the maker can give the real ones: the catalog's overlay build (its executable digest and source"
  echo "revision), the download host, the artifact key, the manifest key and its id, and the media host."
  echo "No published build matches them yet. ./dev.sh run starts the demo instead."
  exec "$BUILD/zel-launcher"
}

dota2() {
  # The command's own answer is its one line on standard output; the build speaks on standard error.
  build_targets zel-demo-platform >&2
  exec "$BUILD/zel-demo-platform" dota2 "$@" --folder "$DEMO"
}

# The real window's whole layout sweep: every screen, menu and dialog at every fitted size in both
# languages and both themes (the test run checks a sample), one window per language side by side;
# pictures of each finding in build/tests/shell/window_layout/LANGUAGE/.
# The sweep runs the test program itself: the test's own 600-s limit, which holds for the sample
# in the test run, would end the whole sweep on a busy machine (ctest's --timeout does not override
# it), so the sweep has its own, longer one.
layout() {
  build_targets test_window_layout
  local language pid status=0 pids=()
  for language in ru en; do
    (cd "$BUILD/tests/shell" && ZEL_LAYOUT_SWEEP=all ZEL_LAYOUT_PICTURES="${ZEL_LAYOUT_PICTURES:-failures}" \
      timeout 1500 ./test_window_layout --gtest_filter="Languages/WindowLayout.*/$language" \
      >"$BUILD/window-layout-$language.log" 2>&1) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  for language in ru en; do
    echo "== $language"
    cat "$BUILD/window-layout-$language.log"
  done
  return $status
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  setup) setup ;;
  build) setup; build ;;
  test)  setup; run_tests "$@" ;;
  layout) setup; layout ;;
  run)
    case "${1:-}" in
      --product) setup "${DEMO_PACKAGES[@]}"; run_product ;;
      --fresh) setup "${DEMO_PACKAGES[@]}"; build_targets zel-demo-platform; forget_demo; run_demo ;;
      "") setup "${DEMO_PACKAGES[@]}"; run_demo ;;
      *) echo "usage: ./dev.sh run [--fresh | --product]" >&2; exit 2 ;;
    esac ;;
  dota2) dota2 "$@" ;;
  fuzz)  setup; run_fuzz "$@" ;;
  crash-sweep) setup; crash_sweep "$@" ;;
  damage-sweep) setup; damage_sweep "$@" ;;
  sanitize) setup; sanitize "$@" ;;
  includes) setup; check_includes "$@" ;;
  *) echo "usage: ./dev.sh setup | build | test | layout | run [--fresh | --product] | dota2 start|stop|status | fuzz [TARGET] [SECONDS] | crash-sweep [POINTS] | damage-sweep [pairs] | sanitize [address|thread] | includes [JOBS]" >&2; exit 2 ;;
esac
