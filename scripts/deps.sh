#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

pkgs=(
  build-essential g++ cmake ninja-build make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mips-linux-gnu qemu-user-static binfmt-support
  clang-14 libclang-rt-14-dev
  libcrypt-dev libtirpc-dev autoconf automake libtool dpkg-dev
  dash tmux procps util-linux bsdutils coreutils iproute2 iputils-ping iputils-arping ethtool strace
  dnsmasq-base isc-dhcp-client dhcpcd-base tftp-hpa libwrap0
  time hyperfine python3 file e2fsprogs stress-ng
  libestr0 libfastjson4
)

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Packages that would start a service on install are only unpacked into the
# build folder, so nothing listens on the host. The NFS server (nfs-ganesha
# with its VFS backend, and rpcbind) comes with the libraries it needs that
# the host lacks.
peers=build/peers
nfs_server=(nfs-ganesha nfs-ganesha-vfs rpcbind libntirpc4.3 liburcu8 libnfsidmap1 libwbclient0 libwrap0)
for p in rsyslog tftpd-hpa "${nfs_server[@]}"; do
  if [ ! -e "$peers/.$p" ]; then
    mkdir -p "$peers/deb"
    (cd "$peers/deb" && apt-get download -qq "$p" >/dev/null 2>&1) || { $SUDO apt-get update -qq; (cd "$peers/deb" && apt-get download -qq "$p" >/dev/null); }
    dpkg -x "$peers"/deb/"$p"_*.deb "$peers/root"
    touch "$peers/.$p"
  fi
done

# Let the MIPS executable run by name (tests and the shell start it so).
if [ -d /proc/sys/fs/binfmt_misc ]; then
  mountpoint -q /proc/sys/fs/binfmt_misc || $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-mips ]; then
    $SUDO update-binfmts --enable qemu-mips 2>/dev/null || $SUDO update-binfmts --import qemu-mips 2>/dev/null || true
  fi
fi
exit 0
