#!/usr/bin/env bash
# Sweep benchmark: how long the TCP sweep of one /24 on port 5555 takes, and the sweeping
# process's peak memory, beside `nmap -sT -p 5555` on the same network in the same run.
# Everything runs inside network namespaces made here and removed on exit; needs root.
#
#   cmake --preset release && cmake --build --preset release --target sweep_bench
#   sudo bench/sweep.sh [BUILD_DIR]          (default build/release; RUNS=3 runs per row)
#
# Three networks, each a veth from the home namespace to a namespace of its own:
#   silent    10.90.1.0/24  nobody there: every ARP goes unanswered
#   blackhole 10.90.2.0/24  every address answers ARP, no TCP reply ever comes back
#   refusing  10.90.3.0/24  every address answers ARP and refuses at once (RST)
# The last two own the whole /24 through a local route on lo (all but home's own address); the
# black hole drops whatever they send through a policy route that comes before the local table.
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
    nmap_out="$(in_home nmap -sT -p "$port" "$net.0/24" 2>&1)"
    nmap_times+=($(($(now_ms) - t0)))
  done
  nmap_ms="$(printf '%s\n' "${nmap_times[@]}" | median)"
  up="$(sed -n 's/.*(\([0-9]*\) hosts\{0,1\} up).*/\1/p' <<<"$nmap_out")"
  open="$(grep -c "^$port/tcp *open" <<<"$nmap_out" || true)"
  rows+=("| $n $net.0/24 | $zrt_ms | $found | $hwm (start $base) | $nmap_ms | ${up:-?} up, $open open |")
done

echo
echo "Sweep of one /24 on port $port, median of $runs runs ($(nproc) cores, $(uname -r))"
echo
echo "| network | zrt sweep ms | found | sweep_bench VmHWM kB | nmap -sT ms | nmap saw |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
