#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, fuzz preset, warnings are errors) and runs each for about
# 20 seconds on the checked-in seeds, printing one line a target. Any crash, sanitizer report or
# time-out fails the step, with the end of that target's output last.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset fuzz >/dev/null
targets=(
  fuzz_server_message:server_message
  fuzz_alert_cache:alert_cache
  fuzz_feed_envelopes:feed_envelopes
  fuzz_rest_answers:rest_answers
  fuzz_settings:settings
  fuzz_quic_protocol:quic_protocol
  fuzz_body_text:body_text
  fuzz_redirect:redirect
)
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]%%:*}"
bin=build/fuzz/tools/quistral-core/fuzz
seeds=tools/quistral-core/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {
  local target=$1 corpus=$2
  mkdir -p "$work/$corpus"
  cp "$seeds/$corpus"/* "$work/$corpus/"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/$target" -max_total_time=20 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" -print_final_stats=0 "$work/$corpus" 2>"$work/$target.log" || {
    tail -n 60 "$work/$target.log"
    echo "$target failed" >&2
    return 1
  }
  # One line a target: libFuzzer's own summary and the count of log lines the code under test
  # wrote (counted, not printed: see quiet_log.cpp).
  local done lines
  done=$(grep -E "^(#[0-9]+ +DONE|Done )" "$work/$target.log" | tail -n 1 || true)
  lines=$(grep -E "^Log lines of the code under test: " "$work/$target.log" | tail -n 1 || true)
  echo "$target: ${done:-no summary}; ${lines:-no log count}"
}
for entry in "${targets[@]}"; do
  run "${entry%%:*}" "${entry##*:}"
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
