#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, fuzz preset) and runs each for about 25 seconds on the
# checked-in seeds. Any crash, sanitizer report or time-out fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_server_message fuzz_alert_cache
bin=build/fuzz/tools/quistral-core/fuzz
seeds=tools/quistral-core/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {
  local target=$1 corpus=$2
  mkdir -p "$work/$corpus"
  cp "$seeds/$corpus"/* "$work/$corpus/"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/$target" -max_total_time=25 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" -print_final_stats=0 "$work/$corpus" 2>"$work/$target.log" || {
    tail -n 60 "$work/$target.log"
    echo "$target failed" >&2
    return 1
  }
  grep -E "^(#[0-9]+ +DONE|Done )" "$work/$target.log" | tail -n 1 || true
}
run fuzz_server_message server_message
run fuzz_alert_cache alert_cache
echo "fuzz: 2 passed, 0 failed"
