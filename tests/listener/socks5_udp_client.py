#!/usr/bin/env python3
"""A SOCKS5 UDP ASSOCIATE client: sends one datagram to HOST:PORT through the
proxy and prints the reply's source (from the SOCKS5 header) and payload.

usage: socks5_udp_client.py PROXY_PORT HOST PORT (echo TEXT | dns NAME)
"""
import socket
import struct
import sys


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise SystemExit("control stream closed")
        out += chunk
    return out


def dns_query(name):
    q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def dns_first_a(resp):
    qd, an = struct.unpack(">HH", resp[4:8])
    i = 12
    for _ in range(qd):
        while resp[i] != 0:
            i += resp[i] + 1
        i += 5
    for _ in range(an):
        if resp[i] & 0xC0 == 0xC0:
            i += 2
        else:
            while resp[i] != 0:
                i += resp[i] + 1
            i += 1
        rtype, _, _, rdlen = struct.unpack(">HHIH", resp[i:i + 10])
        i += 10
        if rtype == 1:
            return socket.inet_ntoa(resp[i:i + 4])
        i += rdlen
    return "none"


def main():
    proxy_port, host, port, mode, arg = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    ctl = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    if recv_exact(ctl, 2) != b"\x05\x00":
        raise SystemExit("method refused")
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    rep = recv_exact(ctl, 10)
    if rep[1] != 0:
        raise SystemExit("associate refused")
    relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1)
    payload = arg.encode() if mode == "echo" else dns_query(arg)
    header = b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    # The association is counted right after its reply; resend until answered.
    for _ in range(20):
        u.sendto(header + payload, relay)
        try:
            data, _ = u.recvfrom(65535)
            break
        except socket.timeout:
            continue
    else:
        raise SystemExit("no reply")
    if data[:3] != b"\x00\x00\x00" or data[3] != 1:
        raise SystemExit("bad reply header")
    src = "%s:%d" % (socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0])
    body = data[10:]
    print(src, body.decode() if mode == "echo" else dns_first_a(body))
    ctl.close()


if __name__ == "__main__":
    main()
