#!/usr/bin/env bash
# Sweep benchmark: how long the TCP sweep of one /24 on port 5555 takes, and the sweeping
# process's peak memory, beside nmap's TCP connect scan of the same network in the same run.
# Everything runs inside network namespaces made here and removed on exit; needs root.
#
#   cmake --preset release && cmake --build --preset release --target sweep_bench zrt-agent
#   sudo bench/sweep.sh [BUILD_DIR]          (default build/release; RUNS=3 runs per row)
#
# Three networks, each a veth from the home namespace to a namespace of its own:
#   silent    10.90.1.0/24  nobody there: every ARP goes unanswered
#   blackhole 10.90.2.0/24  every address answers ARP, no TCP reply ever comes back
#   refusing  10.90.3.0/24  every address answers ARP and refuses at once (RST)
# The last two own the whole /24 through a local route on lo (all but home's own address); the
# black hole drops whatever they send through a policy route that comes before the local table.
#
# nmap runs as `nmap -n -sT -p 5555 NET/24`: no name server answers in the lab, and nmap's
# reverse lookups of the hosts it finds up (three tries each, about 13 s per batch, minutes
# for a /24) would be all it measures. NMAP_RDNS=1 adds one run of the plain
# `nmap -sT -p 5555 NET/24` per network.
#
# With FAKE_SERVICE=path/to/fake-service (tests/fakesvc, any build type) the real agent is
# measured too: its peak memory (VmHWM) across one "scan" request over the black-holed /24,
# and the time until its "scan_result".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/sweep_bench"
runs="${RUNS:-3}"
port=5555

[[ $(id -u) -eq 0 ]] || { echo "sweep.sh: needs root (network namespaces)" >&2; exit 1; }
[[ -x "$bench" ]] || {
  echo "sweep.sh: $bench is missing; build it: cmake --build $build --target sweep_bench" >&2
  exit 1
}
command -v nmap >/dev/null || { echo "sweep.sh: nmap is missing (apt-get install nmap)" >&2; exit 1; }

P="zrt-sweepbench-$$"
names=(home silent blackhole refusing)
cleanup() {
  for n in "${names[@]}"; do ip netns del "$P-$n" 2>/dev/null || true; done
  rm -rf "/etc/netns/$P-home"
}
trap cleanup EXIT

for n in "${names[@]}"; do
  ip netns add "$P-$n"
  ip netns exec "$P-$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip -n "$P-$n" link set lo up
done
# nmap's reverse lookups go to this namespace's own loopback and fail at once.
mkdir -p "/etc/netns/$P-home"
echo "nameserver 127.0.0.1" >"/etc/netns/$P-home/resolv.conf"

i=0
for n in silent blackhole refusing; do
  i=$((i + 1))
  ip -n "$P-home" link add "n$i" type veth peer name eth0 netns "$P-$n"
  ip -n "$P-home" addr add "10.90.$i.2/24" dev "n$i"
  ip -n "$P-home" link set "n$i" up
  ip -n "$P-$n" link set eth0 up
  [[ $n == silent ]] && continue
  # The whole /24 is this namespace's, except home's address, which lies on the link.
  ip -n "$P-$n" route add local "10.90.$i.0/24" dev lo table local
  ip -n "$P-$n" route add "10.90.$i.2/32" dev eth0 table local
  if [[ $n == blackhole ]]; then
    ip -n "$P-$n" rule add pref 100 lookup local
    ip -n "$P-$n" rule del pref 0
    ip -n "$P-$n" rule add pref 10 from "10.90.$i.0/24" iif lo lookup 198
    ip -n "$P-$n" route add blackhole default table 198
  fi
done

in_home() { ip netns exec "$P-home" "$@"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

rows=()
i=0
for n in silent blackhole refusing; do
  i=$((i + 1))
  net="10.90.$i"
  out="$(in_home "$bench" -runs "$runs" -port "$port" "$net.2/24")"
  last="$(tail -n1 <<<"$out")"
  field() { sed -n "s/.*\\b$1=\\([0-9-]*\\).*/\\1/p" <<<"$last"; }
  zrt_ms="$(field median_ms)" found="$(field found)" hwm="$(field vmhwm_kb)" base="$(field before_kb)"

  nmap_times=()
  for ((r = 0; r < runs; r++)); do
    t0="$(now_ms)"
    nmap_out="$(in_home nmap -n -sT -p "$port" "$net.0/24" 2>&1)"
    nmap_times+=($(($(now_ms) - t0)))
  done
  nmap_ms="$(printf '%s\n' "${nmap_times[@]}" | median)"
  up="$(sed -n 's/.*(\([0-9]*\) hosts\{0,1\} up).*/\1/p' <<<"$nmap_out")"
  open="$(grep -c "^$port/tcp *open" <<<"$nmap_out" || true)"
  row="| $n $net.0/24 | $zrt_ms | $found | $hwm (start $base) | $nmap_ms | ${up:-?} up, $open open |"
  if [[ "${NMAP_RDNS:-0}" == 1 ]]; then
    t0="$(now_ms)"
    in_home nmap -sT -p "$port" "$net.0/24" >/dev/null 2>&1
    row+=" $(($(now_ms) - t0)) |"
  fi
  rows+=("$row")
done

# The real agent over one "scan": the sweep of the black-holed /24 (every attempt runs its full
# 400 ms) beside a browse that listens its 3 s on the silent link.
agent_line=""
agent="$build/cmd/zrt-agent/zrt-agent"
if [[ -n "${FAKE_SERVICE:-}" && -x "$agent" ]]; then
  ip -n "$P-home" route add 224.0.0.0/4 dev n1
  tmp="$(mktemp -d)"
  # Started without a shell in between, so that $! is the program itself (ip netns exec execs).
  ip netns exec "$P-home" "$FAKE_SERVICE" >"$tmp/svc.out" 2>&1 &
  svc_pid=$!
  wait_line() { # file pattern
    for _ in $(seq 100); do grep -q "$2" "$1" && return 0; sleep 0.1; done
    echo "sweep.sh: no \"$2\" in $1: $(cat "$1")" >&2
    return 1
  }
  wait_line "$tmp/svc.out" "listening http://"
  svc_url="$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/svc.out" | head -1)"
  ip netns exec "$P-home" "$agent" -no-browser -keep -server "$svc_url" -nets 10.90.2.2/24 >"$tmp/agent.out" 2>&1 &
  agent_pid=$!
  wait_line "$tmp/agent.out" "http://127.0.0.1:[0-9]*/"
  page="$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/agent.out" | head -1)"
  in_home curl -fsS -X POST -H 'Content-Type: application/json' -d '{}' "$page/api/sign" >/dev/null
  wait_fake() { # path pattern tries
    for _ in $(seq "$3"); do
      in_home curl -fsS "$svc_url$1" | grep -q "$2" && return 0
      sleep 0.05
    done
    echo "sweep.sh: no $2 in $1; agent: $(cat "$tmp/agent.out")" >&2
    return 1
  }
  wait_fake /_fake/agents '"open":true' 100
  hwm() { sed -n "s/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$agent_pid/status"; }
  idle_kb="$(hwm)"
  t0="$(now_ms)"
  in_home curl -fsS -X POST -d '{"text":"{\"type\":\"scan\",\"req\":\"b1\"}"}' \
    "$svc_url/_fake/agent/send" >/dev/null
  wait_fake /_fake/agent/messages scan_result 400
  scan_ms=$(($(now_ms) - t0))
  peak_kb="$(hwm)"
  kill "$agent_pid" "$svc_pid" 2>/dev/null || true
  wait "$agent_pid" "$svc_pid" 2>/dev/null || true
  rm -rf "$tmp"
  agent_line="zrt-agent, one scan over blackhole 10.90.2.0/24 plus a 3 s browse: answer after ${scan_ms} ms, VmHWM ${peak_kb} kB (${idle_kb} kB before the scan)"
fi

echo
echo "Sweep of one /24 on port $port, median of $runs runs ($(nproc) cores, $(uname -r))"
echo
if [[ "${NMAP_RDNS:-0}" == 1 ]]; then
  echo "| network | zrt sweep ms | found | sweep_bench VmHWM kB | nmap -n -sT ms | nmap saw | nmap -sT ms (1 run) |"
  echo "|---|---|---|---|---|---|---|"
else
  echo "| network | zrt sweep ms | found | sweep_bench VmHWM kB | nmap -n -sT ms | nmap saw |"
  echo "|---|---|---|---|---|---|"
fi
printf '%s\n' "${rows[@]}"
[[ -z "$agent_line" ]] || printf '\n%s\n' "$agent_line"
