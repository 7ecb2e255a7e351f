#!/usr/bin/env bash
# Boot time of `make run`: from the exec of init as process 1 (kxboot says
# so on its standard error as soon as the exec succeeded) to the console's
# prompt, then from Enter to the shell's prompt; host and MIPS builds, the
# median of several boots each. Goal on the host: under 0.5 s to the
# prompt. Each boot is a machine of its own, ended by reboot.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
boots=${BENCH_BOOTS:-5}

if [ "$(id -u)" -ne 0 ]; then echo "boot: skipped (a machine needs root)"; exit 0; fi

work=$(mktemp -d /tmp/kx-bench-boot.XXXXXX)
trap 'rm -rf "$work"' EXIT

for arch in host mips; do
    build=$here/build/$arch
    if [ ! -x "$build/kestrix" ]; then echo "boot $arch: $build/kestrix not built"; continue; fi
    python3 - "$here/scripts/run.sh" "$build" "$work/root-$arch" "$boots" "$arch" <<'EOF'
import os, pty, select, statistics, sys, time

script, build, root, boots, arch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def boot():
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "vt100"
        os.execvp("bash", ["bash", script, build, root])
    seen = b""
    def until(text, limit=60):
        nonlocal seen
        end = time.monotonic() + limit
        while text not in seen:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit(f"boot {arch}: no {text!r} within {limit} s")
            if select.select([fd], [], [], left)[0]:
                try:
                    seen += os.read(fd, 65536)
                except OSError:
                    raise SystemExit(f"boot {arch}: the terminal closed before {text!r}")
        return time.monotonic()
    execed = until(b"process 1 is pid ")
    prompt = until(b"Please press Enter to activate this console. ")
    seen = b""
    os.write(fd, b"\r")
    enter = time.monotonic()
    shell = until(b"\n# ")
    os.write(fd, b"reboot\r")
    until(b"kxboot: process 1 ended")
    os.waitpid(pid, 0)
    os.close(fd)
    return prompt - execed, shell - enter

times = [boot() for _ in range(boots)]
to_prompt = statistics.median(t[0] for t in times)
to_shell = statistics.median(t[1] for t in times)
goal = f" (goal under 0.5 s: {'met' if to_prompt < 0.5 else 'missed'})" if arch == "host" else ""
print(f"boot {arch}: exec of init to the console prompt {to_prompt:.3f} s{goal}; "
      f"Enter to the shell prompt {to_shell:.3f} s (median of {boots} boots)")
EOF
done
