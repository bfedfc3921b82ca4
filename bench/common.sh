# Sourced by the comparison scripts, from the top of the checkout: the defaults they share and
# the check that the peer tools and the test host are there.
root=$PWD
export BENCH_ROUNDS=${BENCH_ROUNDS:-3}
export BENCH_SCRATCH=${BENCH_SCRATCH:-$root/build-bench/bench-scratch}
export TUCKVAULT_TEST_HOST=${TUCKVAULT_TEST_HOST:-$root/build-bench/tuckvault-test-host}

# bench_require NAME TOOL...: ends the script unless every tool and the test host are there,
# then makes the scratch folder.
bench_require() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 1; }
  done
  [ -x "$TUCKVAULT_TEST_HOST" ] || { echo "$name: no test host at $TUCKVAULT_TEST_HOST" >&2; exit 1; }
  mkdir -p "$BENCH_SCRATCH"
}
