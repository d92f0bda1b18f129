#!/usr/bin/env bash
# Runs every fuzz entry point (or the ones named) for SECONDS each from its seed corpus: seeds
# drawn from the tests' fixtures, the seeds kept in fuzz/seeds/, and, for GLB, the shared corpus
# when one is found beside the checkout. Inputs found to add coverage are kept in
# BUILD_DIR/corpus/<target> for the next run. A crash, a failed check, a time-out or a memory
# blow-up fails the run and prints the report with the reproducer.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2

declare -A fixtures=(
  [knobs]="tests/test_scene.cpp"
  [scene_doc]="tests/test_scene_data.cpp"
  [json]="tests/test_json_reader.cpp tests/test_scene_data.cpp"
  [ops_text]="tests/test_ops.cpp tests/test_ops_placement.cpp"
  [ops_tree]="tests/test_ops.cpp tests/test_ops_placement.cpp"
  [glb]="tests/test_import_glb.cpp"
  [presets]="tests/test_presets.cpp"
  [pfm]="tests/test_denoise.cpp"
)
all=(knobs scene_doc json ops_text ops_tree glb presets pfm)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# The shared corpus: beside the checkout, or further up for a nested worktree.
shared_glb=""
for up in "$root" "$(dirname "$root")" "$(dirname "$(dirname "$root")")" "$(dirname "$(dirname "$(dirname "$root")")")"; do
  if [ -d "$up/shared/corpus/glb" ]; then shared_glb="$up/shared/corpus/glb"; break; fi
done

# Crash reports name their frames when the symbolizer is there.
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer; fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
printf '%-10s %10s %12s %8s\n' target seconds inputs exec/s
for t in "${targets[@]}"; do
  [ -n "${fixtures[$t]+x}" ] || { echo "fuzz: unknown target $t" >&2; exit 2; }
  corpus="$build/corpus/$t"
  seeds="$build/seeds/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  rm -rf "$seeds"
  files=()
  for f in ${fixtures[$t]}; do files+=("$root/$f"); done
  "$build/fuzz_seeds" "$seeds" "${files[@]}" >/dev/null
  dirs=("$corpus" "$seeds")
  [ -d "$root/fuzz/seeds/$t" ] && dirs+=("$root/fuzz/seeds/$t")
  if [ "$t" = glb ]; then
    if [ -n "$shared_glb" ]; then
      dirs+=("$shared_glb")
    elif [ "${KORVANE_REQUIRE_CORPUS:-}" = 1 ]; then
      echo "fuzz: no shared corpus (shared/corpus/glb beside the checkout) and KORVANE_REQUIRE_CORPUS=1" >&2
      exit 1
    else
      echo "fuzz: no shared corpus (shared/corpus/glb beside the checkout); glb runs without it"
    fi
  fi
  log="$build/$t.log"
  status=0
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1 || status=$?
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  printf '%-10s %10s %12s %8s\n' "$t" "$seconds" "${inputs:-?}" "${rate:-?}"
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t failed (status $status); report follows" >&2
    grep -m 5 '^fuzz check failed' "$log" >&2 || true
    sed -n '/^==[0-9]*==ERROR\|^SUMMARY\|runtime error/,$p' "$log" | head -n 80 >&2
    for a in "$artifacts"/*; do
      [ -f "$a" ] || continue
      echo "fuzz: reproducer $a (base64):" >&2
      base64 -w 0 "$a" | head -c 4096 >&2
      echo >&2
    done
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (replay: $build/fuzz_<target> <reproducer>)" >&2
  exit 1
fi
