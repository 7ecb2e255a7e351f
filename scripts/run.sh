#!/usr/bin/env bash
# Installs a build into a root tree and boots it: init as process 1 of new
# PID, mount, UTS, IPC and network namespaces with that tree as its root
# (copied into a fresh tmpfs, so nothing it mounts or writes reaches the
# host's disks) and the caller's terminal as its console.
#
#   scripts/run.sh [BUILD] [ROOT]     BUILD: build/host (default) or build/mips
#                                     ROOT: build/root (default)
#
# KX_ROOT_PASSWORD, when set in the environment, becomes root's password
# (only its SHA-512 hash is written, into ROOT/etc/shadow); unset, the
# account stays locked and the console's shell is the way in. The exit
# status is the one the kernel reports for process 1: 129 (hang-up) after a
# reboot, 130 (interrupt) after a halt or a power-off.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/host}")
root=$(realpath -m "${2:-$top/build/root}")
kxboot=${KXBOOT:-$top/build/host/tools/boot/kxboot}

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=TERM,KX_ROOT_PASSWORD,KXBOOT bash "$0" "$build" "$root"
fi
[ -x "$build/kestrix" ] || { echo "run.sh: $build/kestrix is not built" >&2; exit 1; }
[ -x "$kxboot" ] || { echo "run.sh: $kxboot is not built (make host)" >&2; exit 1; }
if file -L "$build/kestrix" | grep -q 'MIPS'; then
    # The kernel starts the MIPS executable through qemu; the entry must
    # hold its interpreter open ("F"), as the root has no qemu of its own.
    grep -qs '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-mips ||
        { echo "run.sh: no qemu-mips binfmt entry with the F flag (bash scripts/deps.sh)" >&2; exit 1; }
fi

# ---- the root tree ----------------------------------------------------------
rm -rf "$root"
DESTDIR=$root cmake --install "$build" >/dev/null
cp -a "$top/rootfs/." "$root/"
mkdir -p "$root"/{dev,proc,sys,tmp,var,root}
chmod 1777 "$root/tmp"
chmod 700 "$root/root"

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

# The device nodes; the console is the machine's own terminal, bound over
# the node when it boots.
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

chmod 600 "$root/etc/shadow"
if [ -n "${KX_ROOT_PASSWORD:-}" ]; then
    hash=$(perl -e '
        open(my $r, "<", "/dev/urandom") or die; read($r, my $b, 12) == 12 or die;
        my @c = ("a".."z", "A".."Z", "0".."9", ".", "/");
        my $salt = join("", map { $c[ord($_) % 64] } split(//, $b));
        my $h = crypt($ENV{KX_ROOT_PASSWORD}, "\$6\$$salt\$");
        defined $h && $h =~ /^\$6\$/ or die "no SHA-512 crypt\n"; print $h;')
    sed -i "s|^root:[^:]*:|root:$hash:|" "$root/etc/shadow"
fi

# ---- boot ---------------------------------------------------------------------
# The machine's klogd reads the kernel's log from its boot on, not the
# host's backlog.
exec "$kxboot" --fresh-kernel-log --env HOME=/ --env "TERM=${TERM:-linux}" "$root" /sbin/init
