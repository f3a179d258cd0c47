#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build for a while from the
# committed seeds in fuzz/corpus/. Any finding (crash, leak, time-out, memory
# blow-up, sanitizer report) fails the script; the input is kept in
# build-san/fuzz-findings/ for replaying.
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_HARNESS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
# Seconds one input may take, seeds included: a parser that is not linear in
# its input fails here as a crash does.
per_input=10
# Whole messages: inputs up to 1 MB from the start, so that faults that only
# size reaches are found in a short run.
message_harnesses=" dkim_verify mail_message header_list "

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"

failed=()
ran=0
for harness in "$build"/fuzz/fuzz_*; do
  [[ -x $harness && -f $harness ]] || continue
  name=${harness##*/fuzz_}
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [[ -d fuzz/corpus/$name ]]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  options=(-max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048 -print_final_stats=0
           -artifact_prefix="$findings/$name-")
  if [[ $message_harnesses == *" $name "* ]]; then
    options+=(-max_len=1048576 -len_control=0)
  fi
  echo "fuzz $name: ${seconds} s"
  if ! "$harness" "${options[@]}" "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log"
    failed+=("$name")
  fi
  ran=$((ran + 1))
done

if ((ran == 0)); then
  echo "no fuzz harness found in $build/fuzz" >&2
  exit 1
fi
echo "fuzz: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "findings in $findings: ${failed[*]}" >&2
  exit 1
fi
