#!/usr/bin/env bash
# Installs a build into a root tree and boots it: init as process 1 of new
# PID, mount, UTS, IPC and network namespaces with that tree as its root
# (copied into a fresh tmpfs, so nothing it mounts or writes reaches the
# host's disks), the caller's terminal as its console and a second terminal
# offered on a pty of the host. The machine is a router with two
# neighbours, each in a network namespace of its own and joined to it by a
# veth pair:
#
#   ISP       isp0 198.18.0.1/24, stock dnsmasq leasing 198.18.0.100-199
#             ── the router's WAN port eth0 (ovrinc)
#   LAN host  eth0, stock dhclient
#             ── the router's LAN port eth1, on its bridge br0 192.168.1.1/24 (ovrind)
#
#   scripts/run.sh [BUILD] [ROOT] [RUN]   BUILD: build/host (default) or build/mips
#                                         ROOT: build/root (default)
#                                         RUN: build/run (default), the neighbours' files
#
# KX_ROOT_PASSWORD and KX_ADMIN_PASSWORD, when set in the environment,
# become the passwords of root and of the user admin (only their SHA-512
# hashes are written, into ROOT/etc/shadow); unset, the account stays
# locked. The exit status is the one the kernel reports for process 1: 129
# (hang-up) after a reboot, 130 (interrupt) after a halt or a power-off.
# Whatever way the run ends, the neighbours go with it.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/host}")
root=$(realpath -m "${2:-$top/build/root}")
run=$(realpath -m "${3:-$top/build/run}")
kxboot=${KXBOOT:-$top/build/host/tools/boot/kxboot}

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=TERM,KX_ROOT_PASSWORD,KX_ADMIN_PASSWORD,KXBOOT bash "$0" "$build" "$root" "$run"
fi
[ -x "$build/kestrix" ] || { echo "run.sh: $build/kestrix is not built" >&2; exit 1; }
[ -x "$kxboot" ] || { echo "run.sh: $kxboot is not built (make host)" >&2; exit 1; }
if file -L "$build/kestrix" | grep -q 'MIPS'; then
    # The kernel starts the MIPS executable through qemu; the entry must
    # hold its interpreter open ("F"), as the root has no qemu of its own.
    grep -qs '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-mips ||
        { echo "run.sh: no qemu-mips binfmt entry with the F flag (bash scripts/deps.sh)" >&2; exit 1; }
fi
for program in dnsmasq dhclient ip ethtool nsenter setpriv unshare; do
    command -v "$program" >/dev/null || { echo "run.sh: no $program here (bash scripts/deps.sh)" >&2; exit 1; }
done

# ---- the root tree ----------------------------------------------------------
rm -rf "$root"
DESTDIR=$root cmake --install "$build" >/dev/null
cp -a "$top/rootfs/." "$root/"
mkdir -p "$root"/{dev,proc,sys,tmp,var,root,home/admin}
chmod 1777 "$root/tmp"
chmod 700 "$root/root" "$root/home/admin"
chown 1000:1000 "$root/home/admin"

# What the dynamic executables load, at the paths they load it from (a
# static executable loads nothing).
for program in "$root/bin/kestrix" "$root/sbin/ctld"; do
    { ldd "$program" 2>/dev/null || true; } |
        sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p'
done | sort -u | while read -r library; do
    case $library in "$root"/*) continue ;; esac
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
done

# The device nodes; the terminals are the machine's own, bound over the
# nodes when it boots.
while read -r name major minor mode; do
    rm -f "$root/dev/$name"
    mknod -m "$mode" "$root/dev/$name" c "$major" "$minor"
done <<'EOF'
null 1 3 666
zero 1 5 666
full 1 7 666
random 1 8 666
urandom 1 9 666
tty 5 0 666
console 5 1 600
EOF

# A password's SHA-512 hash with a fresh salt; the password comes in the
# environment, never on a command line.
password_hash() {
    PASSWORD=$1 perl -e '
        open(my $r, "<", "/dev/urandom") or die; read($r, my $b, 12) == 12 or die;
        my @c = ("a".."z", "A".."Z", "0".."9", ".", "/");
        my $salt = join("", map { $c[ord($_) % 64] } split(//, $b));
        my $h = crypt($ENV{PASSWORD}, "\$6\$$salt\$");
        defined $h && $h =~ /^\$6\$/ or die "no SHA-512 crypt\n"; print $h;'
}
chmod 600 "$root/etc/shadow"
if [ -n "${KX_ROOT_PASSWORD:-}" ]; then
    hash=$(password_hash "$KX_ROOT_PASSWORD")
    sed -i "s|^root:[^:]*:|root:$hash:|" "$root/etc/shadow"
fi
if [ -n "${KX_ADMIN_PASSWORD:-}" ]; then
    hash=$(password_hash "$KX_ADMIN_PASSWORD")
    sed -i "s|^admin:[^:]*:|admin:$hash:|" "$root/etc/shadow"
fi

# ---- the neighbours -----------------------------------------------------------
# Each lives in a network namespace held by a process of this script's;
# every process started here dies with the script (the kernel kills it when
# its parent goes, also after SIGKILL), and the trap below ends them first
# whatever way the run ends. The veth pairs go with the namespaces.
rm -rf "$run"
mkdir -p "$run"
machine= isp= lan= peers=()
cleanup() {
    # Once begun, nothing stops it half-way.
    trap '' HUP INT TERM
    trap - EXIT
    if [ -n "$machine" ]; then
        kill -TERM "$machine" 2>/dev/null || true
        wait "$machine" 2>/dev/null || true
    fi
    for pid in "${peers[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in "${peers[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'cleanup; exit 129' HUP
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# A process holding a new network namespace; its pid goes into $held once
# the namespace exists (it says so through a FIFO).
new_namespace() {
    local ready=$run/.namespace-ready fd
    mkfifo "$ready"
    exec {fd}<>"$ready"
    setpriv --pdeathsig KILL unshare --net -- sh -c 'echo >"$1"; exec sleep infinity' sh "$ready" &
    held=$!
    peers+=("$held")
    read -r -t 10 -u "$fd" || { echo "run.sh: no network namespace for a neighbour" >&2; exit 1; }
    exec {fd}<&-
    rm -f "$ready"
}
inside() {
    local pid=$1
    shift
    nsenter --net="/proc/$pid/ns/net" "$@"
}
# Starts a program in a namespace, its output into a file of the run.
serve() {
    local pid=$1 log=$2
    shift 2
    setpriv --pdeathsig KILL nsenter --net="/proc/$pid/ns/net" "$@" </dev/null >"$log" 2>&1 &
    peers+=("$!")
}

new_namespace
isp=$held
inside "$isp" ip link set lo up
inside "$isp" ip link add isp0 address 02:00:00:00:00:04 type veth peer name eth0 address 02:00:00:00:00:01
inside "$isp" ip addr add 198.18.0.1/24 dev isp0
inside "$isp" ip link set isp0 up
# Checksums filled in as on a wire: the WAN client reads raw frames.
inside "$isp" ethtool -K isp0 tx off >/dev/null
serve "$isp" "$run/dnsmasq.out" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root --group=root \
    --interface=isp0 --bind-interfaces --dhcp-range=198.18.0.100,198.18.0.199,255.255.255.0,1h \
    --dhcp-authoritative --no-ping --dhcp-option=option:router,198.18.0.1 \
    --dhcp-option=option:dns-server,198.18.0.1 --dhcp-leasefile="$run/dnsmasq.leases" \
    --log-facility="$run/dnsmasq.log" --pid-file="$run/dnsmasq.pid"

new_namespace
lan=$held
inside "$lan" ip link set lo up
inside "$lan" ip link add eth0 address 02:00:00:00:00:03 type veth peer name eth1 address 02:00:00:00:00:02
inside "$lan" ip link set eth0 up
# dhclient's hook: records each event and sets what the lease gives, in
# the LAN host's namespace alone.
cat >"$run/dhclient-hook" <<EOF
#!/bin/sh
echo "\$reason \$new_ip_address \$new_routers" >>"$run/dhclient-hook.log"
case \$reason in
BOUND|RENEW|REBIND|REBOOT)
    ip addr replace "\$new_ip_address/\$new_subnet_mask" dev "\$interface"
    [ -z "\$new_routers" ] || ip route replace default via "\${new_routers%% *}" dev "\$interface" ;;
EXPIRE|FAIL|RELEASE|STOP)
    ip addr flush dev "\$interface" ;;
esac
EOF
chmod 755 "$run/dhclient-hook"
cat >"$run/dhclient.conf" <<'EOF'
send host-name "lanhost";
request subnet-mask, routers;
initial-interval 1;
backoff-cutoff 2;
timeout 30;
retry 5;
EOF
: >"$run/dhclient.leases"
serve "$lan" "$run/dhclient.out" dhclient -4 -d -v -cf "$run/dhclient.conf" -lf "$run/dhclient.leases" \
    -pf "$run/dhclient.pid" -sf "$run/dhclient-hook" eth0

echo "run.sh: the ISP is the network namespace of pid $isp, the LAN host that of pid $lan" \
    "(nsenter --net=/proc/PID/ns/net ...); their files are in $run" >&2

# ---- boot ---------------------------------------------------------------------
# The machine's klogd reads the kernel's log from its boot on, not the
# host's backlog. kxboot runs in the background so that the traps run as
# soon as a signal comes; it keeps the terminal as its input.
exec 3<&0
setpriv --pdeathsig TERM "$kxboot" --fresh-kernel-log --env HOME=/ --env "TERM=${TERM:-linux}" --hostname kestrix \
    --terminal /dev/tty2 --link "$isp:eth0" --link "$lan:eth1" "$root" /sbin/init <&3 3<&- &
machine=$!
exec 3<&-
status=0
wait "$machine" || status=$?
machine=
exit "$status"
