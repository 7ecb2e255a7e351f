#!/usr/bin/env bash
# Messages per second through the system log: 8 concurrent `logger -t bench`
# senders, each logging its share of lines from standard input, through our
# syslogd into its file, and the same load through a stock rsyslogd, in
# BENCH_ROUNDS alternated rounds (3); the ratio is of the medians. Every
# message must reach the file. Runs inside private namespaces (tmpfs /var,
# private /dev with /dev/log), never on the host's log socket.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
kestrix=${KESTRIX:-$here/build/kestrix}
peers=$here/build/peers/root
[ -x "$peers/usr/sbin/rsyslogd" ] || peers=/work/main/build/peers/root
senders=8
per_sender=${BENCH_MESSAGES:-5000}

if [ "$(id -u)" -ne 0 ]; then echo "syslog: skipped (needs root for namespaces)"; exit 0; fi
[ -x "$kestrix" ] || { echo "syslog: $kestrix not built"; exit 1; }

work=$(mktemp -d /tmp/kx-bench-syslog.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
for name in syslogd logger; do ln -s "$kestrix" "$work/bin/$name"; done
seq -f "bench message %06g of one sender, padded to a typical line length" "$per_sender" > "$work/lines"

# Runs inside the namespaces: $1 is "ours" or "rsyslogd"; prints the rate.
cat > "$work/inside.sh" <<'EOF'
set -euo pipefail
which=$1 work=$2 peers=$3 senders=$4 per_sender=$5
mount -t tmpfs tmpfs /var
host_dev=$work/hostdev
mkdir -p "$host_dev"
mount --bind /dev "$host_dev"
mount -t tmpfs tmpfs /dev
for n in null zero urandom; do touch /dev/$n; mount --bind "$host_dev/$n" /dev/$n; done
hostname router
total=$((senders * per_sender))
log=/var/bench.log
if [ "$which" = ours ]; then
  ln -s /var/log /dev/log
  "$work/bin/syslogd" -n -O "$log" >/dev/null 2>&1 &
  until [ -S /var/log ]; do sleep 0.01; done
else
  mkdir -p /var/spool/rsyslog
  cat > /var/rsyslog.conf <<CONF
global(workDirectory="/var/spool/rsyslog")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="/var/rsyslog.sock" RateLimit.Interval="0")
*.* action(type="omfile" file="$log")
CONF
  ln -s /var/rsyslog.sock /dev/log
  "$peers/usr/sbin/rsyslogd" -n -f /var/rsyslog.conf -i /var/rsyslogd.pid \
    -M "$peers/usr/lib/x86_64-linux-gnu/rsyslog" >/dev/null 2>&1 &
  until [ -S /var/rsyslog.sock ]; do sleep 0.01; done
fi
daemon=$!
start=$(date +%s.%N)
for i in $(seq "$senders"); do "$work/bin/logger" -t bench < "$work/lines" & done
wait $(jobs -p | grep -vx "$daemon")
# The daemon may still be writing what the senders handed over.
for _ in $(seq 3000); do
  [ "$(wc -l < "$log" 2>/dev/null || echo 0)" -ge "$total" ] && break
  sleep 0.01
done
end=$(date +%s.%N)
got=$(grep -c 'bench: bench message' "$log" || true)
kill "$daemon"; wait "$daemon" 2>/dev/null || true
if [ "$got" -ne "$total" ]; then echo "LOST $((total - got)) of $total"; exit 1; fi
awk -v n="$total" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", n / (e - s) }'
EOF

run() { unshare --mount --uts --ipc --net --propagation private bash "$work/inside.sh" "$1" "$work" "$peers" "$senders" "$per_sender"; }

# One round of one daemon; a lost message ends the benchmark.
rate() {
  local r
  r=$(run "$1") || { echo "syslog: $1: $r" >&2; exit 1; }
  echo "$r"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rounds=${BENCH_ROUNDS:-3}
ours=() theirs=()
for round in $(seq "$rounds"); do
  # Each daemon goes first in every other round.
  if [ $((round % 2)) -eq 1 ]; then
    ours+=("$(rate ours)"); theirs+=("$(rate rsyslogd)")
  else
    theirs+=("$(rate rsyslogd)"); ours+=("$(rate ours)")
  fi
done
a=$(median "${ours[@]}") b=$(median "${theirs[@]}")
echo "syslog: $senders senders x $per_sender messages, none lost, $rounds alternated rounds"
echo "syslog: ours      $a messages/s (median of ${ours[*]})"
echo "syslog: rsyslogd  $b messages/s (median of ${theirs[*]})"
awk -v a="$a" -v b="$b" 'BEGIN { printf "syslog: ratio ours/rsyslogd %.2f\n", a / b }'
