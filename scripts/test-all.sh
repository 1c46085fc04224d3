#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test command: installs what is missing, then builds and tests
# every configuration and runs every further check, as many at once as the
# machine has cores.  Each job writes build/logs/JOB.log; a line says when
# it starts and when it ends, with the time it took and the time since the
# run began; a failed job's log is printed whole, a passed job's summary
# with every skipped test and its reason.  Then the sizes, and the
# benchmarks of the native build (nothing they print fails the run).
#   scripts/test-all.sh [--no-bench] [JOB...]      (default: every job)
#     --no-bench    no benchmarks (or XPON_IGMP_NO_BENCH=1); CI runs them
# Jobs: the configurations native asan i686 mips mipsel musl gcc11
# (CMakePresets.json), the kernel VMs (vm-x86_64, vm-mipsel:
# scripts/vm-test.sh; vm-bridge: scripts/vm-bridge-test.sh), and the checks
# listed in `jobs` below (fuzz, distro, size: what ships against its budgets,
# and shellcheck over every shell
# script).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=yes
[ "${XPON_IGMP_NO_BENCH:-}" = 1 ] && bench=no
args=()
for a in "$@"; do
  if [ "$a" = --no-bench ]; then bench=no; else args+=("$a"); fi
done
set -- "${args[@]}"
"$root/scripts/install-deps.sh"

cores=$(nproc)
logs=$root/build/logs
mkdir -p "$logs"

# ---- the configurations ------------------------------------------------------
# Each is a preset of CMakePresets.json (build/NAME); the test command adds
# -Werror.

# The functions below run through eval, from the job table.
# shellcheck disable=SC2317
configure() {
  (cd "$root" && cmake --preset "$1" -DXPON_IGMP_WERROR=ON)
}

# shellcheck disable=SC2317
config_job() {
  local cfg=$1
  configure "$cfg"
  (cd "$root" && cmake --build --preset "$cfg" -j "$cores")
  local out=$root/build/$cfg/Testing/ctest-output.txt
  mkdir -p "$(dirname "$out")"
  (cd "$root" && ctest --preset "$cfg" -j "$cores") | tee "$out"
  skip_reasons "$out" "$root/build/$cfg/Testing/Temporary/LastTest.log"
}

# Each test that ctest's output lists as skipped, and why, from the output
# the test left in LastTest.log: a Google Test's message (the line after
# "Skipped"), else the test's last line (a script says why before it exits
# with 77).
# shellcheck disable=SC2317
skip_reasons() { # CTEST_OUTPUT LAST_TEST_LOG
  awk '
    FNR == NR { if (match($0, /^[[:space:]]*[0-9]+ - .* \(Skipped\)$/)) {
                  t = $0; sub(/^[[:space:]]*[0-9]+ - /, "", t); sub(/ \(Skipped\)$/, "", t); skipped[t] = 1 }
                next }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); n = 0; next }
    /^Output:$/ { out = 1; getline; next }
    /^<end of output>$/ { out = 0; if (name in skipped) report(); next }
    out { line[++n] = $0 }
    function report(   i, why) {
      why = ""
      for (i = 1; i < n && why == ""; i++)
        if (line[i] ~ /: Skipped$/ && line[i + 1] !~ /^\[/) why = line[i + 1]
      for (i = n; why == "" && i > 0; i--)
        if (line[i] !~ /^[[:space:]]*$/ && line[i] !~ /^\[/) why = line[i]
      printf "--- skipped: %s: %s\n", name, why == "" ? "(no reason given)" : why
      delete skipped[name]
    }
    END { for (t in skipped) printf "--- skipped: %s: (no output kept)\n", t }
  ' "$1" "$2"
}

# The bridge agent's namespace tests in Debian's kernel, with every skipped
# test's reason, as for a configuration.
# shellcheck disable=SC2317
vm_bridge_job() {
  "$root/scripts/vm-bridge-test.sh"
  skip_reasons "$root/build/vm-bridge/out/ctest-output.txt" "$root/build/vm-bridge/out/LastTest.log"
}

# The library alone with GCC 11 (older SDKs): built, and every one of its
# compile lines is GCC 11's with -std=c++17.
# shellcheck disable=SC2317
gcc11_job() {
  configure gcc11
  (cd "$root" && cmake --build --preset gcc11 -j "$cores")
  local lines
  lines=$(ninja -C "$root/build/gcc11" -t commands xpon_igmp | grep -- ' -c .*/src/.*\.cpp$')
  echo "$lines" | grep -v -e '-std=c++17' -e '^$' && { echo "compiled without -std=c++17"; return 1; }
  echo "$lines" | grep -v '^[^ ]*g++-11 ' && { echo "compiled by another compiler"; return 1; }
  echo "$(echo "$lines" | wc -l) library sources compiled by g++-11 -std=c++17"
}

# What ships, built for mipsel as firmware builds it (-Os), against the
# budgets: the whole stripped file of each part.
# shellcheck disable=SC2317
size_job() {
  configure mipsel-size
  (cd "$root" && cmake --build --preset mipsel-size -j "$cores")
  "$root/scripts/size-report.sh" --check
}

# Every shell script of the project through shellcheck, at its default
# level (style and up): the files named *.sh and those whose first line
# names a shell.
# shellcheck disable=SC2317
shell_scripts() {
  local f
  (cd "$root" && { git ls-files 2>/dev/null || find . -path ./build -prune -o -type f -print | sed 's|^\./||'; } |
    while IFS= read -r f; do
      [ -f "$f" ] || continue
      case $f in
        *.sh) echo "$f" ;;
        *) head -n1 "$f" | grep -qE '^#!.*(/|env )(ba)?sh( |$)' && echo "$f" ;;
      esac
    done) || true
}

# shellcheck disable=SC2317
shellcheck_job() {
  local files
  mapfile -t files < <(shell_scripts)
  [ ${#files[@]} -gt 0 ] || { echo "no shell scripts found"; return 1; }
  (cd "$root" && shellcheck --external-sources "${files[@]}")
  echo "--- shellcheck: ${#files[@]} scripts, no findings: ${files[*]}"
}

# ---- the jobs ------------------------------------------------------------------
# name|what it waits for|command

jobs=(
  "native||config_job native"
  "asan||config_job asan"
  "i686||config_job i686"
  "mips||config_job mips"
  "mipsel||config_job mipsel"
  "fuzz||$root/scripts/fuzz.sh --all 20"
  "musl||config_job musl"
  "gcc11||gcc11_job"
  "distro||$root/scripts/distro-build.sh"
  "shellcheck||shellcheck_job"
  "size||size_job"
  "vm-x86_64|native,i686|$root/scripts/vm-test.sh x86_64"
  "vm-mipsel|mipsel|$root/scripts/vm-test.sh mipsel"
  "vm-bridge|native|vm_bridge_job"
)
# Jobs that run with no other beside them: the bridge tests in a VM keep
# time (a join's entry within a second) at a fraction of the machine's
# speed, which another job's load would take from them.
alone=(vm-bridge)

main() {
# ---- the scheduler ---------------------------------------------------------------

declare -A state=() deps=() cmds=()
order=()
for j in "${jobs[@]}"; do
  IFS='|' read -r name dep cmd <<<"$j"
  order+=("$name")
  deps[$name]=$dep
  cmds[$name]=$cmd
done

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${order[@]}")
for name in "${wanted[@]}"; do
  [ -n "${cmds[$name]+x}" ] || { echo "unknown job: $name (jobs: ${order[*]})" >&2; exit 2; }
  state[$name]=waiting
done

declare -A pids=() started=() lone=()
for name in "${alone[@]}"; do lone[$name]=1; done
failed=()
# The time since the run began, as m:ss.
clock() { local t=$(( $(date +%s) - t0 )); printf '%d:%02d' $((t / 60)) $((t % 60)); }
report() { # name rc
  local name=$1 rc=$2 secs=$(( $(date +%s) - ${started[$1]} ))
  if [ "$rc" -eq 0 ]; then
    state[$name]=passed
    echo "=== [$(clock)] $name: passed in ${secs}s"
    grep -E '% tests passed|^--- |executed_units|^skipped: ' "$logs/$name.log" | sed 's/^/    /' || true
  else
    state[$name]=failed
    failed+=("$name")
    echo "=== [$(clock)] $name: FAILED (status $rc) after ${secs}s; its log:"
    cat "$logs/$name.log"
  fi
}

ready() { # a job whose dependencies have all passed (or were not asked for)
  local d
  for d in ${deps[$1]//,/ }; do
    case ${state[$d]:-none} in
      passed|none) ;;
      failed) return 2 ;;
      *) return 1 ;;
    esac
  done
}

t0=$(date +%s)
while :; do
  for name in "${order[@]}"; do
    [ "${state[$name]:-}" = waiting ] || continue
    [ ${#pids[@]} -lt "$cores" ] || break
    for other in "${!pids[@]}"; do [ -z "${lone[$other]:-}" ] || break 2; done
    set +e; ready "$name"; r=$?; set -e
    [ $r -eq 0 ] && [ -n "${lone[$name]:-}" ] && [ ${#pids[@]} -gt 0 ] && continue
    if [ $r -eq 2 ]; then
      state[$name]=failed; failed+=("$name"); echo "=== [$(clock)] $name: not run, a job it needs failed"
    elif [ $r -eq 0 ]; then
      state[$name]=running
      started[$name]=$(date +%s)
      echo "=== [$(clock)] $name: started (log: ${logs#"$root"/}/$name.log)"
      ( eval "${cmds[$name]}" ) >"$logs/$name.log" 2>&1 &
      pids[$name]=$!
    fi
  done
  [ ${#pids[@]} -eq 0 ] && break
  set +e; wait -n "${pids[@]}"; set -e
  for name in "${!pids[@]}"; do
    if ! kill -0 "${pids[$name]}" 2>/dev/null; then
      set +e; wait "${pids[$name]}"; rc=$?; set -e
      unset "pids[$name]"
      report "$name" "$rc"
    fi
  done
done

# ---- reports: printed, never a failure -------------------------------------------

"$root/scripts/size-report.sh" || true
if [ $bench = no ]; then
  echo "benchmarks: not run (--no-bench or XPON_IGMP_NO_BENCH=1)"
elif [ "${state[native]:-}" = passed ] && [ -x "$root/build/native/bench/request_cost" ]; then
  echo "=== [$(clock)] benchmarks: started (bench/run.sh; they fail nothing)"
  b0=$(date +%s)
  "$root/bench/run.sh" "$root/build/native" || echo "benchmarks did not run to the end"
  echo "=== [$(clock)] benchmarks: ended in $(( $(date +%s) - b0 ))s"
fi

echo "whole run: $(( $(date +%s) - t0 ))s on $cores cores"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all passed: ${wanted[*]}"
}

# Everything runs from main, so that the file may change while it runs.
main "$@"
exit
