#!/usr/bin/env python3
"""Scripted DHCP clients for the server bench: N clients with their own
hardware addresses come up at once, as after a power cut. Each one does
DISCOVER/OFFER then REQUEST/ACK, resending an unanswered message after two
seconds as a client does (a REQUEST three times, then a new DISCOVER).
Prints the leases obtained and the seconds until the last; writes each
client's "MAC ADDRESS" to the file given, for the lease-table check.

"check CLIENTS TABLE KIND" compares what the clients were given with the
server's own table (KIND "ovrind": ctld's export; "dnsmasq": its lease
file): the same pairs, no address or hardware address twice."""
import select, socket, struct, sys, time

def message(kind, xid, mac, extra=b""):
    head = struct.pack("!BBBBIHHIIII", 1, 1, 6, 0, xid, 0, 0x8000, 0, 0, 0, 0)
    head += mac + b"\0" * 10 + b"\0" * 192 + struct.pack("!I", 0x63825363)
    opts = bytes([53, 1, kind]) + extra + b"\xff"
    return (head + opts).ljust(548, b"\0")

def option(msg, code):
    i = 240
    while i < len(msg) and msg[i] != 255:
        if msg[i] == 0:
            i += 1
            continue
        if msg[i] == code:
            return msg[i + 2:i + 2 + msg[i + 1]]
        i += 2 + msg[i + 1]
    return None

class Client:
    def __init__(self, n):
        self.mac = bytes([2, 0, 0, 0x42, n >> 8, n & 0xff])
        self.xid = 0x6b780000 + n
        self.discover()

    def discover(self):
        self.state, self.tries, self.due, self.request = "discover", 0, 0.0, None

    def send(self, sock, now):
        if self.state == "discover":
            sock.sendto(message(1, self.xid, self.mac), DEST)
        else:
            if self.tries == 3:
                self.discover()
                return self.send(sock, now)
            sock.sendto(message(3, self.xid, self.mac, self.request), DEST)
            self.tries += 1
        self.due = now + RESEND

DEST = ("255.255.255.255", 67)
RESEND = 2.0
LIMIT = 120.0

def table(path, kind):
    pairs = []
    for line in open(path):
        f = line.split()
        if kind == "ovrind" and f and f[0] == "LEASE":
            hexmac = dict(x.split("=", 1) for x in f[1:])["chaddr"][:12]
            ip = dict(x.split("=", 1) for x in f[1:])["ip"]
            pairs.append((":".join(hexmac[i:i + 2] for i in range(0, 12, 2)), ip))
        elif kind == "dnsmasq" and len(f) >= 3:
            pairs.append((f[1].lower(), f[2]))
    return pairs

def check(clients, path, kind):
    given = [tuple(l.split()) for l in open(clients) if l.strip()]
    held = table(path, kind)
    problems = []
    for name, pairs in (("clients", given), (kind, held)):
        if len({m for m, _ in pairs}) != len(pairs) or len({a for _, a in pairs}) != len(pairs):
            problems.append("%s: an address or a hardware address twice" % name)
    if sorted(given) != sorted(held):
        problems.append("%s's table (%d) differs from what its %d clients hold" % (kind, len(held), len(given)))
    for p in problems:
        print("dhcpd: " + p)
    sys.exit(1 if problems else 0)

def main():
    if sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3], sys.argv[4])
    count, iface, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.bind(("0.0.0.0", 68))
    clients = [Client(n) for n in range(count)]
    by_xid = {c.xid: c for c in clients}
    waiting = set(clients)
    start = time.monotonic()
    last = start
    while waiting and time.monotonic() - start < LIMIT:
        now = time.monotonic()
        for c in list(waiting):
            if c.due <= now:
                c.send(s, now)
        wake = min(c.due for c in waiting) - time.monotonic()
        ready, _, _ = select.select([s], [], [], max(0.0, wake))
        while ready:
            data = s.recv(2048)
            c = by_xid.get(struct.unpack("!I", data[4:8])[0]) if len(data) >= 244 else None
            t = option(data, 53) if c and data[0] == 2 and data[28:34] == c.mac else None
            if c in waiting and t:
                if t[0] == 2 and c.state == "discover":
                    server = option(data, 54)
                    c.request = bytes([50, 4]) + data[16:20] + (bytes([54, 4]) + server if server else b"")
                    c.state, c.tries, c.due = "request", 0, 0.0
                    c.send(s, time.monotonic())
                elif t[0] == 5 and c.state == "request":
                    c.address = socket.inet_ntoa(data[16:20])
                    waiting.discard(c)
                    last = time.monotonic()
                elif t[0] == 6 and c.state == "request":
                    c.discover()
            ready, _, _ = select.select([s], [], [], 0)
    bound = [c for c in clients if c not in waiting]
    with open(out, "w") as f:
        for c in bound:
            f.write("%s %s\n" % (":".join("%02x" % b for b in c.mac), c.address))
    print("%d %.3f" % (len(bound), last - start))

main()
