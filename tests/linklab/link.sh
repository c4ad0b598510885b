#!/usr/bin/env bash
# One emulated link between a device and its peers, and a command run on it.
#
# Builds three network namespaces: the device's (10.77.0.2 on eth0), the
# peers' (10.77.0.1 on eth0) and the network between them. In the network,
# the peers' veth sits on a bridge `brnet`; the device's veth sits on a bridge
# `brdev` with a tap `tapa`, served by a vde hub, and a wirefilter joins the
# hub to a tap `tapb` on `brnet`: every frame between the two hosts passes the
# wirefilter, which holds it back by half the round trip (plus jitter), each
# way. Loss is drawn by nftables on the network's bridge, each way, so the
# hosts themselves see lost packets as a real radio link gives them. Both
# hosts have static ARP entries: a lost ARP request would otherwise stall a
# connection for seconds. The round trip is measured with ping before the
# loss is set (it grows when the processors are busy).
#
# The command runs in the peers' namespace with LINK_DEVICE_NS (the device's
# namespace, for `ip netns exec`), LINK_NET_NS (the network's),
# LINK_PEER_ADDRESS, LINK_DEVICE_ADDRESS and LINK_RTT_MS (the measured round
# trip) in its environment; its status is this script's (77: not root, the
# link cannot be made). Every process the
# script starts is stopped by its PID and every namespace removed, on any
# exit.
#
# Usage (as root): tests/linklab/link.sh [--rtt MS] [--jitter MS] [--loss PERCENT] -- COMMAND...
#   --rtt     round trip added by the link (0), --jitter its spread each way (0),
#   --loss    the share of packets lost in each direction (0)
# Needs: ip (iproute2), vde_switch (vde-switch), wirefilter (vde-wirefilter),
# nft (nftables), ping (iputils-ping): bash scripts/deps.sh linklab
set -euo pipefail

rtt=0 jitter=0 loss=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --rtt) rtt=$2; shift 2 ;;
        --jitter) jitter=$2; shift 2 ;;
        --loss) loss=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "link.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ $# -gt 0 ]] || { echo "usage: link.sh [--rtt MS] [--jitter MS] [--loss PERCENT] -- COMMAND..." >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: link.sh makes network namespaces, which needs root" >&2; exit 77; }
for tool in ip vde_switch wirefilter nft ping; do
    command -v "$tool" >/dev/null || { echo "link.sh: needs $tool (bash scripts/deps.sh linklab)" >&2; exit 1; }
done

id="zl$$"
dev="$id-dev" peer="$id-peer" net="$id-net"
dir=$(mktemp -d /tmp/zelvo-link-XXXXXX)
peer_address=10.77.0.1 device_address=10.77.0.2

cleanup() {
    local pid
    for file in "$dir/wirefilter.pid" "$dir/switch.pid"; do
        pid=$(cat "$file" 2>/dev/null) || continue
        # wirefilter runs in a session of its own (its shell, sleep and itself).
        if [[ $file == *wirefilter.pid ]]; then kill -- "-$pid" 2>/dev/null || true; else kill "$pid" 2>/dev/null || true; fi
    done
    for ns in "$dev" "$peer" "$net"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_net() { ip netns exec "$net" "$@"; }
for ns in "$dev" "$peer" "$net"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
ip -n "$net" link add name vdev type veth peer name eth0 netns "$dev"
ip -n "$net" link add name vpeer type veth peer name eth0 netns "$peer"
for bridge in brdev brnet; do ip -n "$net" link add name "$bridge" type bridge; done
for tap in tapa tapb; do ip -n "$net" tuntap add dev "$tap" mode tap; done
ip -n "$net" link set vdev master brdev
ip -n "$net" link set tapa master brdev
ip -n "$net" link set vpeer master brnet
ip -n "$net" link set tapb master brnet
for link in vdev vpeer tapa tapb brdev brnet; do ip -n "$net" link set "$link" up; done
ip -n "$dev" addr add "$device_address/24" dev eth0
ip -n "$peer" addr add "$peer_address/24" dev eth0
ip -n "$dev" link set eth0 up
ip -n "$peer" link set eth0 up
mac() { ip -n "$1" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$dev" neigh replace "$peer_address" lladdr "$(mac "$peer")" dev eth0 nud permanent
ip -n "$peer" neigh replace "$device_address" lladdr "$(mac "$dev")" dev eth0 nud permanent

in_net vde_switch --daemon --hub --tap tapa --sock "$dir/switch" --pidfile "$dir/switch.pid" \
    </dev/null >"$dir/switch.log" 2>&1
# wirefilter reads commands on its standard input and ends when it closes.
# Not through dpipe, which damages packets.
in_net setsid -f sh -c 'echo $$ > "$1/wirefilter.pid"; sleep infinity | wirefilter -v "$1/switch:tap://tapb" -d "$2"' \
    sh "$dir" "$((rtt / 2))+$jitter" </dev/null >"$dir/wirefilter.log" 2>&1
for _ in $(seq 50); do [[ -s $dir/wirefilter.pid ]] && break; sleep 0.1; done

measured=$(ip netns exec "$dev" ping -q -n -c 4 -i 0.5 -W $((rtt / 1000 + 10)) "$peer_address" |
    sed -n 's|.* = [0-9.]*/\([0-9.]*\)/.*|\1|p')
[[ -n $measured ]] || { echo "link.sh: no answer to ping over the link" >&2; cat "$dir"/*.log >&2; exit 1; }

if [[ $loss != 0 ]]; then
    in_net nft -f - <<NFT
table bridge link {
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname "vdev" numgen random mod 100 < $loss counter drop
        oifname "vdev" numgen random mod 100 < $loss counter drop
    }
}
NFT
fi
echo "link: round trip ${rtt} ms (+-${jitter} ms each way), loss ${loss} % each way; ping's round trip ${measured} ms" >&2

status=0
ip netns exec "$peer" env LINK_DEVICE_NS="$dev" LINK_NET_NS="$net" LINK_PEER_ADDRESS="$peer_address" \
    LINK_DEVICE_ADDRESS="$device_address" LINK_RTT_MS="$measured" "$@" || status=$?
exit "$status"
