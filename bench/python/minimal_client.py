"""A minimal pure-Python client of the robot protocol (/work/shared/protocol.md), written for
this benchmark only: SYNC0, SYNC1, SYNC2, OPEN, the first status packet, CLOSE. No retries,
no stale-session recovery, no keep-alive: the least a Python client can do to connect."""
import socket
import struct


def checksum(body):
    total = 0
    for i in range(0, len(body) - 1, 2):
        total = (total + (body[i] << 8 | body[i + 1])) & 0xFFFF
    if len(body) % 2:
        total ^= body[-1]
    return total


def frame(body):
    return bytes([0xFA, 0xFB, len(body) + 2]) + body + struct.pack(">H", checksum(body))


def read_packet(sock, buf):
    while True:
        start = buf.find(b"\xfa\xfb")
        if start >= 0 and len(buf) >= start + 3:
            end = start + 3 + buf[start + 2]
            if len(buf) >= end:
                body = bytes(buf[start + 3:end - 2])
                (sent,) = struct.unpack(">H", bytes(buf[end - 2:end]))
                del buf[:end]
                if body and sent == checksum(body):
                    return body
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk


def connect(port, host="127.0.0.1", timeout=5.0):
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray()
    for step in (0, 1, 2):
        sock.sendall(frame(bytes([step])))
        while read_packet(sock, buf)[0] != step:
            pass
    sock.sendall(frame(bytes([1])))  # OPEN
    while not 0x30 <= read_packet(sock, buf)[0] <= 0x3F:
        pass
    return sock


def close(sock):
    sock.sendall(frame(bytes([2])))
    sock.close()
