#!/bin/sh
# perflow.sh DEV RATE LINK [KEY] [SLOW_RATE]
# Caps every TCP flow leaving DEV at RATE and all flows together at LINK. The low byte of the
# client's port (KEY dport on the server side, sport on the client side) picks one of 256 HTB
# classes; with SLOW_RATE, every eighth class is capped at that rate instead (one slow flow in
# eight, on average). This kernel has no fq/netem, hence HTB with a u32 hash.
set -e
DEV=$1; RATE=$2; LINK=$3; KEY=${4:-dport}; SLOW=${5:-}
[ "$KEY" = sport ] && MASK=0x00ff0000 || MASK=0x000000ff
tc qdisc del dev "$DEV" root 2>/dev/null || true
tc qdisc add dev "$DEV" root handle 1: htb default 2
tc class add dev "$DEV" parent 1: classid 1:1 htb rate "$LINK" ceil "$LINK" quantum 60000
tc class add dev "$DEV" parent 1:1 classid 1:2 htb rate 1mbit ceil "$LINK" quantum 60000
tc filter add dev "$DEV" parent 1: prio 1 handle 2: protocol ip u32 divisor 256
tc filter add dev "$DEV" parent 1: prio 1 protocol ip u32 ht 800:: \
  match ip protocol 6 0xff hashkey mask $MASK at 20 link 2:
i=0
while [ $i -lt 256 ]; do
  h=$(printf %x $i); c=$(printf %x $((i + 256)))
  ceil=$RATE
  if [ -n "$SLOW" ] && [ $((i % 8)) -eq 0 ]; then ceil=$SLOW; fi
  tc class add dev "$DEV" parent 1:1 classid 1:$c htb rate 100kbit ceil "$ceil" quantum 1514
  tc filter add dev "$DEV" parent 1: prio 1 protocol ip u32 ht 2:$h: match u32 0 0 flowid 1:$c
  i=$((i + 1))
done
