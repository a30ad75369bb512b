#!/usr/bin/env bash
# adb benchmark: Debian's adb client pushes and pulls a file of random bytes to the lab's TV
# straight, through the agent's tunnel inside a namespace lab, and through the port that
# `scripts/run --lab` forwards to this computer's 127.0.0.1; prints MB/s for each (medians) and
# the ratios through/direct and forwarder/tunnel. Builds the release build first. Needs root
# (namespaces); nothing reaches a real network. Not run by CI.
#
#   sudo bench/adb.sh [--mib 64] [--rounds 3]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
[[ $(id -u) -eq 0 ]] || { echo "adb.sh: needs root (network namespaces)" >&2; exit 1; }
command -v adb >/dev/null || { echo "adb.sh: adb is missing (scripts/setup)" >&2; exit 1; }
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target adb_bench
exec "$build/bench/adb_bench" --run "$root/scripts/run" "$@"
