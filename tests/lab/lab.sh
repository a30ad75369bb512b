#!/bin/sh
# The test lab by hand (for people, benchmarks and scripts/run --lab): the same home network
# that the C++ tests build with lab::HomeNetwork, in network namespaces, so nothing touches the
# real network.
#
#   home  lan1 192.168.77.2/24 ── eth0  lan1   (add devices: lab.sh exec lan1 ip addr add ...)
#   home  lan2 10.77.0.2/24    ── eth0  lan2
#
# Every namespace has its loopback up, IPv6 off and no default route; home has a route to the
# multicast group of mDNS on lan1, so that a browse there can send its questions. Needs root.
#
#   tests/lab/lab.sh up                    create the namespaces zrt-sh-{home,lan1,lan2}
#   tests/lab/lab.sh exec home CMD ARGS... run a command inside one of them
#   tests/lab/lab.sh down                  delete them (their links go with them)
#   tests/lab/lab.sh status                list them
#
# ZRT_LAB_PREFIX=NAME names them NAME-{home,lan1,lan2} instead, so that several labs can
# exist side by side (scripts/run --lab names its lab after its own process).
#
# Example: tests/lab/lab.sh up && tests/lab/lab.sh exec lan1 ip addr add 192.168.77.10/24 dev eth0
#          tests/lab/lab.sh exec home build/release/cmd/zrt-agent/zrt-agent -no-browser
set -eu

PREFIX=${ZRT_LAB_PREFIX:-zrt-sh}
NAMES="home lan1 lan2"

ns() { echo "$PREFIX-$1"; }

up() {
  for n in $NAMES; do
    ip netns add "$(ns "$n")"
    # Off before any link exists, so no router or neighbour chatter starts.
    ip netns exec "$(ns "$n")" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1
    ip -n "$(ns "$n")" link set lo up
  done
  # Each veth is made inside home with its peer placed straight into the device namespace.
  ip -n "$(ns home)" link add lan1 type veth peer name eth0 netns "$(ns lan1)"
  ip -n "$(ns home)" link add lan2 type veth peer name eth0 netns "$(ns lan2)"
  ip -n "$(ns home)" addr add 192.168.77.2/24 dev lan1
  ip -n "$(ns home)" addr add 10.77.0.2/24 dev lan2
  ip -n "$(ns home)" link set lan1 up
  ip -n "$(ns home)" link set lan2 up
  ip -n "$(ns lan1)" link set eth0 up
  ip -n "$(ns lan2)" link set eth0 up
  ip -n "$(ns home)" route add 224.0.0.0/4 dev lan1
}

down() {
  for n in $NAMES; do
    ip netns del "$(ns "$n")" 2>/dev/null || true
    rm -rf "/etc/netns/$(ns "$n")"
  done
}

case "${1:-}" in
  up) down; up ;;
  down) down ;;
  status) ip netns list | grep "^$PREFIX-" || true ;;
  exec)
    [ $# -ge 3 ] || { echo "usage: $0 exec NS CMD [ARGS...]" >&2; exit 2; }
    name=$2
    shift 2
    exec ip netns exec "$(ns "$name")" "$@"
    ;;
  *)
    echo "usage: $0 up|down|status|exec NS CMD [ARGS...]" >&2
    exit 2
    ;;
esac
