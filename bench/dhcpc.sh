#!/bin/bash
# DHCP client figures: time to a lease against dnsmasq (ovrinc with ctld
# beside dhclient, as a ratio), the daemon's resident memory, and code size.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
host=$root/build/host
kestrix=${KESTRIX:-$host/src/../kestrix}
[ -x "$kestrix" ] || kestrix=$root/build/kestrix
ctld=$host/tools/ctld/ctld
runs=${RUNS:-5}

size_of() { "$1" -A "${@:2}" 2>/dev/null | awk '$1 ~ /^\.text/ {t+=$2} END{print t+0}'; }
objs=$(ls $host/CMakeFiles/kx_dhcp.dir/src/dhcp/{options,transport,arp,daemon,control_queue,client_packets,ovrinc}.cpp.o 2>/dev/null)
mobjs=$(ls $root/build/mips/CMakeFiles/kx_dhcp.dir/src/dhcp/{options,transport,arp,daemon,control_queue,client_packets,ovrinc}.cpp.o 2>/dev/null)
echo "client code .text: host $(size_of size $objs) bytes, mips $( [ -n "$mobjs" ] && size_of mips-linux-gnu-size $mobjs || echo n/a) bytes"
echo "libzembra.so: $(stat -c %s $host/tools/zembra/libzembra.so 2>/dev/null || echo n/a) bytes"

if [ "$(id -u)" != 0 ]; then echo "time to lease: skipped (needs root for namespaces)"; exit 0; fi
if ! command -v dnsmasq >/dev/null || ! command -v dhclient >/dev/null; then
    echo "time to lease: skipped (dnsmasq or dhclient missing)"; exit 0
fi

T=$(mktemp -d /tmp/kx-bench-dhcpc.XXXXXX)
c=kxb$$c s=kxb$$s
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    ip netns del $c 2>/dev/null; ip netns del $s 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
ip netns add $c && ip netns add $s
ip -n $c link add wan0 type veth peer name isp0 netns $s
ip -n $c link set lo up; ip -n $c link set wan0 up
ip -n $s link set lo up; ip -n $s link set isp0 up
ip -n $s addr add 198.18.0.1/24 dev isp0
ip netns exec $s ethtool -K isp0 tx off >/dev/null
ip netns exec $s dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --interface=isp0 \
    --bind-interfaces --dhcp-range=198.18.0.100,198.18.0.200,255.255.255.0,2m --no-ping \
    --dhcp-leasefile=$T/leases >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

ours=() theirs=() rss=
for i in $(seq $runs); do
    rm -f $T/ctld.log
    t0=$(now)
    ip netns exec $c unshare --ipc --pid --fork --mount-proc sh -c "
        $ctld serve --log $T/ctld.log & 
        while ! grep -q READY $T/ctld.log 2>/dev/null; do sleep 0.01; done
        ZEMBRA_LOG=$T/z.log $kestrix ovrinc -i wan0 -p $T/ovrinc.pid >/dev/null 2>&1
        while ! grep -q 'event=0 ' $T/ctld.log 2>/dev/null; do sleep 0.01; done
        echo \$(grep VmRSS /proc/\$(cat $T/ovrinc.pid)/status 2>/dev/null | awk '{print \$2}') > $T/rss
    " &
    wrapper=$!
    wait $wrapper
    t1=$(now)
    ours+=($(echo "$t1 - $t0" | bc))
    rss=$(cat $T/rss 2>/dev/null)
    t0=$(now)
    ip netns exec $c dhclient -4 -1 -sf /bin/true -lf $T/dh.leases -pf $T/dh.pid wan0 >/dev/null 2>&1
    t1=$(now)
    theirs+=($(echo "$t1 - $t0" | bc))
    [ -f $T/dh.pid ] && kill "$(cat $T/dh.pid)" 2>/dev/null
    rm -f $T/dh.pid $T/dh.leases
done
o=$(printf '%s\n' "${ours[@]}" | median)
d=$(printf '%s\n' "${theirs[@]}" | median)
echo "time to lease (median of $runs): ovrinc $o s, dhclient $d s, ratio $(echo "scale=2; $o / $d" | bc)"
echo "  (ovrinc probes the offered address by ARP for one to two seconds before taking it)"
echo "ovrinc resident memory while bound: ${rss:-n/a} kB "
