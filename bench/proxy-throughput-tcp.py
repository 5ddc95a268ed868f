#!/usr/bin/python3
"""A TCP blaster and sink for the throughput benchmark (run inside test hosts only).

  proxy-throughput-tcp.py sink IP PORT         accepts one connection after another; for each, counts what
                                               arrives until the sender shuts its side, then answers
                                               "<bytes> <seconds>" measured from the first byte received
  proxy-throughput-tcp.py blast IP PORT SECS   sends for SECS seconds, shuts its side, prints the sink's answer
"""

import socket
import sys
import time

CHUNK = 256 * 1024


def sink(ip, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((ip, port))
    srv.listen(4)
    print("ready", flush=True)
    buf = bytearray(CHUNK)
    while True:
        conn, _ = srv.accept()
        with conn:
            total, first = 0, None
            while True:
                n = conn.recv_into(buf)
                if n == 0:
                    break
                if first is None:
                    first = time.monotonic()
                total += n
            elapsed = time.monotonic() - first if first is not None else 0.0
            conn.sendall(f"{total} {elapsed:.6f}\n".encode())


def blast(ip, port, seconds):
    data = b"\x5a" * CHUNK
    s = socket.create_connection((ip, port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while not answer.endswith(b"\n"):
        part = s.recv(64)
        if not part:
            break
        answer += part
    s.close()
    print(answer.decode().strip(), flush=True)


def main(argv):
    if len(argv) == 4 and argv[1] == "sink":
        sink(argv[2], int(argv[3]))
    elif len(argv) == 5 and argv[1] == "blast":
        blast(argv[2], int(argv[3]), float(argv[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
