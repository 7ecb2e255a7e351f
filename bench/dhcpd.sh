#!/bin/bash
# ovrind against dnsmasq: leases handed out per second to BENCH_LEASES (200)
# scripted clients that come up at once, each server probing its candidates
# as it does by default; then each server's lease table is checked against
# what the clients hold. Needs root.
set -u
cd "$(dirname "$0")/.."
N=${BENCH_LEASES:-200}
B=$PWD/build/host
if [ "$(id -u)" != 0 ]; then echo "dhcpd: skipped (needs root for namespaces)"; exit 0; fi
for tool in dnsmasq python3 ip; do
    command -v $tool >/dev/null || { echo "dhcpd: skipped ($tool missing)"; exit 0; }
done
P=kxb$$_
T=$(mktemp -d)
cleanup() {
    for n in cli srv sw; do ip netns del ${P}$n 2>/dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT

for n in sw srv cli; do ip netns add ${P}$n; ip -n ${P}$n link set lo up; done
ip -n ${P}sw link add br0 type bridge stp_state 0 forward_delay 0
ip -n ${P}sw link set br0 up
ip -n ${P}srv link add lan0 type veth peer name p-srv netns ${P}sw
ip -n ${P}cli link add eth0 type veth peer name p-cli netns ${P}sw
for p in p-srv p-cli; do ip -n ${P}sw link set $p master br0 up; done
ip -n ${P}srv link set lan0 up
ip -n ${P}cli link set eth0 up
ip -n ${P}srv addr add 198.18.1.1/24 dev lan0
ip -n ${P}cli addr add 198.18.1.254/24 dev eth0

run_client() {
    ip netns exec ${P}cli python3 bench/dhcpd_client.py "$N" eth0 "$1"
}

# ovrind with its control daemon in their own IPC and PID namespace.
cat > "$T/ovrind.conf" <<EOC
interface lan0
start 198.18.1.2
end 198.18.1.250
option subnet 255.255.255.0
option lease 3600
auto_time 0
pidfile $T/ovrind.pid
EOC
ip netns exec ${P}srv unshare --ipc --pid --fork --kill-child sh -c "
    $B/tools/ctld/ctld serve --log $T/ctld.log &
    while ! grep -q READY $T/ctld.log 2>/dev/null; do sleep 0.05; done
    ZEMBRA_LOG=$T/zembra.log $B/kestrix ovrind $T/ovrind.conf >/dev/null
    while [ ! -s $T/ovrind.pid ]; do sleep 0.05; done
    touch $T/ovrind.up
    while [ ! -e $T/done ]; do sleep 0.1; done
    kill -USR1 \$(cat $T/ovrind.pid)
    for i in \$(seq 100); do
        $B/tools/ctld/ctld leases > $T/ovrind.export
        [ \$(grep -c LEASE $T/ovrind.export) -ge \$(wc -l < $T/ours.clients) ] && break
        sleep 0.05
    done
    kill -TERM \$(cat $T/ovrind.pid)" &
while [ ! -e $T/ovrind.up ]; do sleep 0.05; done
read ours_n ours_s < <(run_client $T/ours.clients)
touch $T/done
wait

ip netns exec ${P}srv dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root \
    --interface=lan0 --bind-interfaces --dhcp-range=198.18.1.2,198.18.1.250,255.255.255.0,1h \
    --dhcp-authoritative --dhcp-leasefile=$T/dnsmasq.leases \
    --log-facility=$T/dnsmasq.log 2>/dev/null &
DNSMASQ=$!
while ! grep -q "sockets bound" $T/dnsmasq.log 2>/dev/null; do sleep 0.05; done
read peer_n peer_s < <(run_client $T/peer.clients)
kill $DNSMASQ; wait $DNSMASQ 2>/dev/null

status=0
python3 bench/dhcpd_client.py check $T/ours.clients $T/ovrind.export ovrind || status=1
python3 bench/dhcpd_client.py check $T/peer.clients $T/dnsmasq.leases dnsmasq || status=1
[ "$ours_n" = "$N" ] && [ "$peer_n" = "$N" ] || { echo "dhcpd: not every client got a lease"; status=1; }

awk -v on="$ours_n" -v os="$ours_s" -v pn="$peer_n" -v ps="$peer_s" 'BEGIN {
    o = on / os; p = pn / ps;
    printf "dhcpd: ovrind %d leases in %.2f s = %.2f leases/s\n", on, os, o;
    printf "dhcpd: dnsmasq %d leases in %.2f s = %.2f leases/s\n", pn, ps, p;
    printf "dhcpd: leases per second, ovrind/dnsmasq = %.2f\n", o / p }'
exit $status
