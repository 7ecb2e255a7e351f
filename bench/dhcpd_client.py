#!/usr/bin/env python3
"""Scripted DHCP client for the server bench: N leases, one per hardware
address, each a DISCOVER/OFFER then REQUEST/ACK; prints the seconds taken."""
import socket, struct, sys, time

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

def wait_reply(sock, xid, kind, deadline):
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(2048)
        except socket.timeout:
            return None
        if len(data) < 244 or data[0] != 2 or struct.unpack("!I", data[4:8])[0] != xid:
            continue
        t = option(data, 53)
        if t and t[0] == kind:
            return data
    return None

def main():
    count, iface = int(sys.argv[1]), sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.bind(("0.0.0.0", 68))
    dest = ("255.255.255.255", 67)
    start = time.monotonic()
    got = 0
    for n in range(count):
        mac = bytes([2, 0, 0, 0x42, n >> 8, n & 0xff])
        xid = 0x6b780000 + n
        offer = None
        for attempt in range(3):
            s.sendto(message(1, xid, mac), dest)
            offer = wait_reply(s, xid, 2, time.monotonic() + 10)
            if offer:
                break
        if not offer:
            continue
        extra = bytes([50, 4]) + offer[16:20] + bytes([54, 4]) + option(offer, 54)
        s.sendto(message(3, xid, mac, extra), dest)
        if wait_reply(s, xid, 5, time.monotonic() + 10):
            got += 1
    print("%d %.3f" % (got, time.monotonic() - start))

main()
