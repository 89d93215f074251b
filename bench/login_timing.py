#!/usr/bin/env python3
"""How long a wrong password takes to be refused, by the kind of name.

Starts kavlune-ftpd on a free port of 127.0.0.1 with two accounts whose
hashes differ in cost: "cheap" at the cost --hash-password makes (19 MiB,
two passes) and "costly" at 64 MiB and three passes. Then, over one control
connection each, it sends USER and a wrong PASS for a name without an
account, for "cheap" and for "costly", in turns, and prints the median and
the 10th and 90th percentile of the time from sending PASS to its reply.
Where the figures for "cheap" and the unknown name differ, the time of a
refusal tells which names exist.

    bench/login_timing.py [SERVER_BINARY] [--rounds N]

The failure delay and every failure limit are off, so that only the
verification is timed. The costly hash is made here through libsodium
(the library the server links), since --hash-password makes only its own cost.
"""
import argparse
import ctypes
import ctypes.util
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

COSTLY_MEMORY = 64 * 1024 * 1024
COSTLY_PASSES = 3
NAMES = ("nobody", "cheap", "costly")


def costly_hash(password):
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if sodium.sodium_init() < 0:
        sys.exit("libsodium could not start")
    out = ctypes.create_string_buffer(128)
    sodium.crypto_pwhash_str_alg.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong,
                                             ctypes.c_ulonglong, ctypes.c_size_t, ctypes.c_int]
    # 2: crypto_pwhash_ALG_ARGON2ID13
    if sodium.crypto_pwhash_str_alg(out, password, len(password), COSTLY_PASSES, COSTLY_MEMORY, 2) != 0:
        sys.exit("out of memory while hashing")
    return out.value.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_reply(sock):
    data = b""
    while not (data.endswith(b"\n\r") or data.endswith(b"\r\n")):
        piece = sock.recv(4096)
        if not piece:
            raise RuntimeError("the server closed the connection")
        data += piece
    return data


def wait_ready(port, seconds=10):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.settimeout(5)
                read_reply(s)
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("the server did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server", nargs="?", default="build/kavlune-ftpd")
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="login-timing-") as work:
        os.mkdir(os.path.join(work, "root"))
        cheap = subprocess.run([args.server, "--hash-password"], input=b"cheap-password\n",
                               capture_output=True, check=True).stdout.decode().strip()
        port = free_port()
        settings = os.path.join(work, "kavlune-ftpd.toml")
        limits = "login_failure_delay = 0\nmax_login_failures = 0\n"
        # The per-address limit, where the server knows it.
        probe = limits + "max_login_failures_per_address = 0\n"
        with open(settings, "w") as f:
            f.write(f'root = "root"\nlisten_address = "127.0.0.1"\nport = {port}\n{probe}')
        if subprocess.run([args.server, "--check-config", "--config", settings],
                          capture_output=True).returncode == 0:
            limits = probe
        with open(settings, "w") as f:
            f.write(f'root = "root"\nlisten_address = "127.0.0.1"\nport = {port}\n{limits}'
                    f'[[account]]\nname = "cheap"\npassword_hash = "{cheap}"\n'
                    f'[[account]]\nname = "costly"\npassword_hash = "{costly_hash(b"costly-password")}"\n')
        server = subprocess.Popen([args.server, "--headless", "--config", settings],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_ready(port)
            connections = {}
            for name in NAMES:
                s = socket.create_connection(("127.0.0.1", port))
                s.settimeout(10)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                read_reply(s)
                connections[name] = s
            times = {name: [] for name in NAMES}
            for _ in range(args.rounds):
                for name in NAMES:
                    s = connections[name]
                    s.sendall(f"USER {name}\r\n".encode())
                    read_reply(s)
                    began = time.perf_counter()
                    s.sendall(b"PASS wrong-password\r\n")
                    reply = read_reply(s)
                    times[name].append((time.perf_counter() - began) * 1000)
                    if not reply.startswith(b"530"):
                        sys.exit(f"unexpected reply {reply!r}")
            print(f"failed PASS, {args.rounds} rounds, ms: median (10th - 90th percentile)")
            for name in NAMES:
                t = sorted(times[name])
                deciles = statistics.quantiles(t, n=10)
                print(f"  {name:7} {statistics.median(t):7.1f}  ({deciles[0]:.1f} - {deciles[-1]:.1f})")
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
