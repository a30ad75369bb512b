#!/usr/bin/env bash
# Soak benchmark: the agent for a bounded time (10 minutes by default) while the fake service
# drops its control connection over and over and tunnels open, carry checked bytes and end
# continuously. Prints the agent's resident memory and descriptor count every few seconds and
# a JSON summary; fails on growth, lost or changed bytes, or an agent that dies. Not run by CI.
# Everything runs inside network namespaces made for the run (needs root).
#
#   cmake --preset release && cmake --build --preset release --target soak_bench
#   sudo bench/soak.sh [BUILD_DIR] [--seconds 600] [--sample 5] [--tunnels 8] [--drop-every 20]
#
# The pause between control connection attempts grows to 16 s and is never reset, so after the
# first few drops each reconnection takes about 16 s; tunnels keep running meanwhile.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
if (($#)) && [[ "$1" != --* ]]; then
  build="$1"
  shift
fi
bench="$build/bench/soak_bench"
[[ $(id -u) -eq 0 ]] || { echo "soak.sh: needs root (network namespaces)" >&2; exit 1; }
[[ -x "$bench" ]] || {
  echo "soak.sh: $bench is missing; build it: cmake --build $build --target soak_bench" >&2
  exit 1
}
exec "$bench" "$@"
