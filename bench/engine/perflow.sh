#!/bin/sh
# perflow.sh DEV RATE LINK [KEY]       caps every TCP flow leaving DEV at RATE, all of them at LINK
# perflow.sh --slow DEV PORT RATE      re-caps the one flow of client port PORT at RATE
#
# Flows are told apart by the client's port (KEY dport on the server's side, sport on the
# client's), which the caller confines to the PORTS ports from FIRST_PORT (the client namespace's
# ip_local_port_range). Each of those ports has an HTB class of its own, reached by exact match,
# so two flows never share a cap. FIRST_PORT must be a multiple of 256: the low byte of the port
# picks one of 256 u32 buckets, and each bucket holds one exact filter per 256 ports.
# This kernel has no fq/netem, hence HTB with u32 filters.
set -e
FIRST_PORT=${FIRST_PORT:-40960}; PORTS=${PORTS:-1024}
# Token buckets deep enough to ride out a late dequeue on a busy machine (HTB's default is one
# packet); the long-run rates are unchanged. With the default, five flows at their cap left a
# link of five caps about 3 % short even on a quiet machine.
FLOW_BURST=16k; LINK_BURST=64k

class_of() { printf '1:%x' $(($1 - FIRST_PORT + 256)); }

if [ "$1" = --slow ]; then
  DEV=$2; PORT=$3; RATE=$4
  tc class change dev "$DEV" parent 1:1 classid "$(class_of "$PORT")" htb rate 100kbit ceil "$RATE" \
    burst $FLOW_BURST cburst $FLOW_BURST quantum 1514
  exit 0
fi

DEV=$1; RATE=$2; LINK=$3; KEY=${4:-dport}
if [ $((FIRST_PORT % 256)) -ne 0 ] || [ $((PORTS % 256)) -ne 0 ]; then
  echo "perflow.sh: FIRST_PORT and PORTS must be multiples of 256" >&2; exit 2
fi
# The 32-bit word at offset 20 of an IPv4 packet without options is (source port, destination port).
if [ "$KEY" = sport ]; then MASK=0x00ff0000; SHIFT=16; else MASK=0x000000ff; SHIFT=0; fi
tc qdisc del dev "$DEV" root 2>/dev/null || true
batch=$(mktemp)
trap 'rm -f "$batch"' EXIT
{
  echo "qdisc add dev $DEV root handle 1: htb default 2"
  echo "class add dev $DEV parent 1: classid 1:1 htb rate $LINK ceil $LINK burst $LINK_BURST cburst $LINK_BURST quantum 60000"
  # Anything else (non-TCP, ports outside the range) shares one class under the link cap.
  echo "class add dev $DEV parent 1:1 classid 1:2 htb rate 1mbit ceil $LINK quantum 60000"
  echo "filter add dev $DEV parent 1: prio 1 handle 2: protocol ip u32 divisor 256"
  echo "filter add dev $DEV parent 1: prio 1 protocol ip u32 ht 800:: match ip protocol 6 0xff hashkey mask $MASK at 20 link 2:"
  port=$FIRST_PORT
  while [ "$port" -lt $((FIRST_PORT + PORTS)) ]; do
    # A tiny guaranteed rate and the cap as ceiling: the parent's LINK then really caps the sum.
    echo "class add dev $DEV parent 1:1 classid $(class_of "$port") htb rate 100kbit ceil $RATE burst $FLOW_BURST cburst $FLOW_BURST quantum 1514"
    echo "filter add dev $DEV parent 1: prio 1 protocol ip u32 ht 2:$(printf %x $((port % 256))): match u32 $(printf 0x%08x $((port << SHIFT))) $(printf 0x%08x $((0xffff << SHIFT))) at 20 flowid $(class_of "$port")"
    port=$((port + 1))
  done
} > "$batch"
tc -batch "$batch"
