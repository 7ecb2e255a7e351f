#!/usr/bin/env bash
# The line editor at an interactive prompt: system calls and screen bytes per
# typed key, the time to take a full 4094-character line, and the latency of
# Tab over a large PATH folder. bash (readline) is the peer for typing.
set -euo pipefail
cd "$(dirname "$0")/.."

host=build/host/kestrix
[ -x "$host" ] || { echo "editor.sh: $host missing (make host)"; exit 1; }
work=$(mktemp -d /tmp/kx-bench-editor.XXXXXX)
trap 'rm -rf "$work"' EXIT
ln -s "$PWD/$host" "$work/sh"

python3 - "$work/sh" <<'PY'
import os, pty, select, sys, time

def io(pid):
    d = {}
    for line in open(f"/proc/{pid}/io"):
        k, v = line.split(":")
        d[k] = int(v)
    return d

def read_until(fd, marker, timeout=30):
    out = b""
    end = time.time() + timeout
    while marker not in out and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
    return out

def session(argv, prompt):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "TERM": "vt100", "PS1": prompt.decode()}
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    read_until(fd, prompt)
    return pid, fd

def typing(name, argv, prompt, n=4000):
    pid, fd = session(argv, prompt)
    keys = b"x" * n
    before = io(pid)
    t0 = time.time()
    got = 0
    for i in range(0, n, 200):
        os.write(fd, keys[i:i + 200])
        got += len(read_until(fd, b"x" * 1, 5))
        # let the echo of this chunk arrive before the next
        while True:
            r, _, _ = select.select([fd], [], [], 0.02)
            if not r:
                break
            got += len(os.read(fd, 65536))
    t1 = time.time()
    after = io(pid)
    os.write(fd, b"\x15\x04")  # kill the line, then leave
    os.waitpid(pid, 0)
    print(f"  {name:8s} reads/key {(after['syscr'] - before['syscr']) / n:.2f}"
          f"  writes/key {(after['syscw'] - before['syscw']) / n:.2f}"
          f"  screen bytes/key {got / n:.2f}  {n} keys in {(t1 - t0) * 1000:.0f} ms")
    return t1 - t0

print("typing 4000 characters at the prompt of an 80-column pty")
ours_prompt = b"# " if os.geteuid() == 0 else b"$ "
ours = typing("kestrix", [sys.argv[1]], ours_prompt)
bash = typing("bash", ["/bin/bash", "--norc", "--noprofile", "-i"], b"B> ")
print(f"  time ratio kestrix/bash {ours / bash:.2f}")

print("Tab in command position over PATH=/usr/bin:/bin (both Tabs, median of 9)")
pid, fd = session([sys.argv[1]], ours_prompt)
times = []
for _ in range(9):
    t0 = time.time()
    os.write(fd, b"\t\t")
    read_until(fd, b"\r" + ours_prompt + b"\x1b[J", 30)
    times.append(time.time() - t0)
    os.write(fd, b"\x03")
    read_until(fd, ours_prompt)
times.sort()
names = len(set(os.listdir("/usr/bin")) | set(os.listdir("/bin")))
print(f"  {names} names listed in {times[4] * 1000:.1f} ms")
os.write(fd, b"\x04")
os.waitpid(pid, 0)
PY
