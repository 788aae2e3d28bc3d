#!/usr/bin/env bash
# scripts/demo with the programs of one build tree (ROOT BUILD): a
# processing program that refuses its arguments ends the demo with its
# status and its lines, long before the demo's seconds are over; an ordinary
# run ends 0 when its seconds are.
set -u
root=$1
build=$2
fail=0
check() {  # what, condition result
  if [ "$2" != 0 ]; then
    echo "FAILED: $1" >&2
    fail=1
  fi
}

out=$(QX5_DEMO_BUILD=$build "$root/scripts/demo" --seconds 60 /cport=abc 2>&1)
status=$?
check "a refused argument ends the demo with the program's status 2 (got $status)" "$([ "$status" = 2 ]; echo $?)"
for line in "Keyword cport: value abc refused (not a number)" \
            "demo: Vorta_QX5_processing ended with status 2; its last lines" \
            " /cport=nnnn - accept incoming connections"; do
  check "the demo shows: $line" "$(grep -qF -- "$line" <<<"$out"; echo $?)"
done
[ "$fail" = 0 ] || printf '%s\n' "$out" >&2

out=$(QX5_DEMO_BUILD=$build "$root/scripts/demo" --seconds 2 /right 2>&1)
status=$?
check "an ordinary run ends 0 (got $status)" "$([ "$status" = 0 ]; echo $?)"
check "an ordinary run says no early end" "$(! grep -qF "ended with status" <<<"$out"; echo $?)"
check "the watcher ran" "$(grep -qF "qx5_watch: asking 127.0.0.1:" <<<"$out"; echo $?)"
[ "$fail" = 0 ] || printf '%s\n' "$out" >&2
exit "$fail"
