#!/usr/bin/python3
# A fuzzing client for the classic dialect: from a seed, a run of random
# commands (words of the command table and others, in any case, with spaces,
# TABs, LFs, NULs and binary bytes, arguments of other commands, long lines,
# lines sent in pieces), transfers (PORT, then LIST, RETR or STOR with the
# data connection read, read slowly, fed, closed at once, reset, accepted and
# held, never accepted, or refused; sometimes with the next command sent
# right after the 150), runs of MKD, logins and reconnections. Every
# command's reply is timed; a command that gets no reply within the bound is
# a stall, and the run fails.
#
# It starts the real server itself, on a temporary root with real settings:
#
#   classic_fuzz_client.py --server build/kavlune-ftpd --seed 7 --steps 2000
#   classic_fuzz_client.py --server ... --seed 7 --dump steps.json    the steps, for a replay
#   classic_fuzz_client.py --server ... --replay steps.json           the same steps again
#   classic_fuzz_client.py --server ... --seed 7 --bisect min.json    the shortest run of steps
#                                                                      that still stalls
#   classic_fuzz_client.py --server ... --entries 40000 ...           a root of long listings
#
# The same seed gives the same steps. Everything goes to loopback only.
import argparse
import json
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

USER = "fuzz"
PASSWORD = "fuzz-Pa55"
REPLY_END = b"\n\r"
# The names the commands work on, so that MKD, CWD, STOR and RETR meet real
# files and directories.
NAMES = ["a.txt", "b.bin", "sub", "sub/inner", "sub\\inner", "v4.txt", "big.bin", "..", ".", "\\", "\\sub",
         "..\\x", "..\\....", "sub\\..\\..\\x", "nowhere", "tab\there", "d\x7fel"]
WORDS = ["user", "pass", "port", "pwd", "cwd", "mkd", "rmd", "list", "stor", "retr", "dele", "quit",
         "type", "noop", "syst", "feat", "pasv", "eprt", "abor", "rest", "size", ""]
SEPARATORS = [" ", " ", " ", "  ", "\t", "", "\n", " \t"]
# Entries made in the root before a run (names of ENTRY_NAME_LENGTH bytes).
ENTRIES = 0
ENTRY_NAME_LENGTH = 120
# Session limits beside data_timeout: no login or idle limit within a run,
# failed logins answered at once and never closing the session.
LIMITS = "login_timeout = 600\nidle_timeout = 600\nlogin_failure_delay = 0\nmax_login_failures = 0\n"


# ---------------------------------------------------------------- the steps

def random_bytes(rng, count, allow_lf=True):
    # Anything but CR, which ends a classic command line.
    out = bytearray()
    while len(out) < count:
        byte = rng.randrange(256)
        if byte == 13 or (byte == 10 and not allow_lf):
            continue
        out.append(byte)
    return bytes(out)


def random_argument(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.choice(NAMES)
    if kind == 1:
        fields = [str(rng.choice([127, 0, 1, 255, 256, 300, 138, 455, -1])) for _ in range(rng.choice([4, 5, 6, 7]))]
        return ",".join(fields)
    if kind == 2:
        return random_bytes(rng, rng.randrange(1, 40)).decode("latin-1")
    if kind == 3:
        return rng.choice(NAMES) + rng.choice(["/", "\\", ""]) + rng.choice(NAMES)
    if kind == 4:
        return "x" * rng.choice([10, 500, 1023, 1024, 2000, 70000])
    if kind == 5:
        return ""
    if kind == 6:
        return rng.choice(WORDS) + rng.choice(SEPARATORS) + rng.choice(NAMES)
    return USER if rng.randrange(2) else PASSWORD


def random_line(rng):
    word = rng.choice(WORDS)
    if rng.randrange(4) == 0:
        word = "".join(c.upper() if rng.randrange(2) else c for c in word)
    if rng.randrange(10) == 0:
        word = random_bytes(rng, rng.randrange(1, 8)).decode("latin-1")
    return (word + rng.choice(SEPARATORS) + random_argument(rng)).encode("latin-1")


def random_step(rng):
    kind = rng.randrange(100)
    if kind < 55:
        step = {"op": "line", "text": random_line(rng).hex()}
        # Some lines come in two pieces, a pause of 1 to 5 ms between them.
        if rng.randrange(8) == 0:
            step["pause"] = rng.randrange(1, 6)
        return step
    if kind < 85:
        command = rng.choice(["LIST", "RETR " + rng.choice(NAMES), "STOR " + rng.choice(NAMES)])
        data = rng.choice(["read", "read", "send", "close", "reset", "ignore", "refuse", "slow", "hold"])
        step = {"op": "transfer", "command": command, "data": data, "size": rng.choice([0, 10, 70000, 3000000])}
        if rng.randrange(3) == 0:
            step["small"] = True
        if rng.randrange(4) == 0:
            step["pipeline"] = True
        return step
    if kind < 88:
        # Many entries for LIST.
        return {"op": "mkd", "count": rng.randrange(20, 300), "base": rng.randrange(1 << 30)}
    if kind < 93:
        return {"op": "login"}
    return {"op": "reconnect", "how": rng.choice(["quit", "close", "reset"])}


def make_steps(seed, count):
    rng = random.Random(seed)
    # A session starts logged in, and the files the names stand for exist.
    steps = [{"op": "login"}]
    steps += [random_step(rng) for _ in range(count)]
    return steps


# ---------------------------------------------------------------- the server

class Server:
    def __init__(self, binary, data_timeout, keep):
        self.dir = tempfile.mkdtemp(prefix="kavlune-fuzz-")
        self.keep = keep
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "sub", "inner"))
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"alpha\r\n")
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        for i in range(ENTRIES):
            name = ("e%06d-" % i).ljust(ENTRY_NAME_LENGTH, "n")
            open(os.path.join(self.root, name), "wb").close()
        digest = subprocess.run([binary, "--hash-password"], input=PASSWORD + "\n", capture_output=True,
                                text=True, timeout=60, check=True).stdout.strip()
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        settings = os.path.join(self.dir, "kavlune-ftpd.toml")
        with open(settings, "w") as f:
            f.write(f'port = {self.port}\nlisten_address = "127.0.0.1"\nroot = "{self.root}"\n'
                    f"data_timeout = {data_timeout}\n{LIMITS}\n"
                    f'[[account]]\nname = "{USER}"\npassword_hash = "{digest}"\n')
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.process = subprocess.Popen([binary, "--config", settings, "--headless"], stdout=self.log,
                                        stderr=subprocess.PIPE)
        # The start line on standard error says it listens.
        line = self.process.stderr.readline()
        if b"listening on" not in line:
            raise RuntimeError("the server did not start: " + line.decode("latin-1"))
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- the client

class Stall(Exception):
    pass


class Client:
    def __init__(self, port, bound, trace):
        self.port = port
        self.bound = bound
        self.trace = trace
        self.sock = None
        self.pending = b""
        self.extra_replies = []
        self.kept = None
        self.slowest = []
        self.owed = 0
        self.held = []
        self.connect()

    def connect(self):
        self.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.pending = b""
        self.owed = 0
        for held in self.held:
            held.finish()
        self.held = []
        self.reply("banner")

    def close(self, reset=False):
        if self.sock is None:
            return
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()
        self.sock = None

    def reply(self, what):
        # One reply, up to its LF CR, within the bound; None when the server
        # closed the connection first.
        deadline = time.monotonic() + self.bound
        while REPLY_END not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Stall(what)
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, TimeoutError):
                chunk = b""
            if not chunk:
                return None
            self.pending += chunk
        at = self.pending.index(REPLY_END) + len(REPLY_END)
        text, self.pending = self.pending[:at], self.pending[at:]
        return text

    def send(self, data, pause=0):
        # In one piece, or in two with pause milliseconds between them.
        try:
            if pause <= 0:
                self.sock.sendall(data)
                return
            cut = max(1, len(data) // 2)
            self.sock.sendall(data[:cut])
            time.sleep(pause / 1000.0)
            self.sock.sendall(data[cut:])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def resync(self):
        # Replies that came before their command was sent (one line taken as
        # two commands): counted, then read until the connection is quiet.
        extra = self.pending
        self.pending = b""
        while select.select([self.sock], [], [], 0.3)[0]:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, TimeoutError):
                chunk = b""
            if not chunk:
                break
            extra += chunk
        if extra:
            self.extra_replies.append(extra)
            if self.trace:
                print(f"  extra replies: {extra!r}", file=sys.stderr)

    def command(self, line, what, pause=0, data_side=None, pipeline=False):
        # Sends one line and reads its replies: a 150 first, then the final.
        # With pipeline, a transfer's final reply is not waited for: the next
        # command is sent at once, and that reply is read before its own.
        if self.owed == 0 and (self.pending or select.select([self.sock], [], [], 0)[0]):
            self.resync()
        self.send(line + b"\r\n", pause)
        started = time.monotonic()
        while self.owed > 0:
            owed = self.reply(what + " (behind a transfer)")
            self.owed = 0 if owed is None else self.owed - 1
        for held in self.held:
            held.finish()
        self.held = []
        first = self.reply(what)
        if first is not None and first.startswith(b"150 ") and data_side is not None:
            data_side.start()
            if pipeline:
                self.owed = 1
                self.held.append(data_side)
                return first, time.monotonic() - started
        final = first
        while final is not None and final.startswith(b"150 "):
            final = self.reply(what)
        took = time.monotonic() - started
        self.slowest = sorted(self.slowest + [(took, line[:60])], reverse=True)[:5]
        if self.trace:
            shown = line[:60].decode("latin-1").encode("unicode_escape").decode()
            print(f"  {took:6.2f}s {shown!r} -> {final!r}", file=sys.stderr)
        return final, took


class DataSide:
    # The client's end of one active data connection.
    def __init__(self, behaviour, size, small=False):
        self.behaviour = behaviour
        self.size = size
        self.listener = socket.socket()
        if small:
            # A small receive buffer, inherited by the accepted connection:
            # a reader that the server fills quickly.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.thread = None
        self.done = threading.Event()
        if behaviour == "refuse":
            self.listener.close()

    def port_argument(self):
        port = self.listener.getsockname()[1] if self.behaviour != "refuse" else self.refused_port()
        return "127,0,0,1,%d,%d" % (port // 256, port % 256)

    @staticmethod
    def refused_port():
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        return port

    def start(self):
        if self.behaviour in ("refuse", "ignore"):
            return
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.listener.settimeout(20)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(20)
        try:
            if self.behaviour == "read":
                while conn.recv(1 << 20) and not self.done.is_set():
                    pass
            elif self.behaviour == "slow":
                while not self.done.is_set():
                    if not conn.recv(65536):
                        break
                    time.sleep(0.02)
            elif self.behaviour == "hold":
                self.done.wait(60)
            elif self.behaviour == "send":
                conn.sendall(b"u" * self.size)
            elif self.behaviour == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        conn.close()

    def finish(self, keep=False):
        self.done.set()
        if self.behaviour != "refuse" and not keep:
            self.listener.close()
        if self.thread is not None:
            self.thread.join(30)


def run_steps(server_binary, steps, bound, data_timeout, trace, keep):
    # Runs the steps against a fresh server; the index of the first step
    # that stalled and what stalled, or None.
    server = Server(server_binary, data_timeout, keep)
    client = None
    try:
        client = Client(server.port, bound, trace)
        for index, step in enumerate(steps):
            if trace:
                print(f"step {index}: {json.dumps(step)[:100]}", file=sys.stderr)
            try:
                run_step(client, step)
            except Stall as stall:
                return index, str(stall)
        return None
    finally:
        if client is not None:
            if client.extra_replies:
                print(f"{len(client.extra_replies)} times replies came that no command asked for, first:",
                      client.extra_replies[0][:200], file=sys.stderr)
            print("slowest replies:", ", ".join(f"{t:.2f}s {l!r}" for t, l in client.slowest), file=sys.stderr)
            client.close()
        server.stop()
        if keep:
            print("server folder kept:", server.dir, file=sys.stderr)


def run_step(client, step):
    op = step["op"]
    if op == "login":
        for line in (b"USER " + USER.encode(), b"PASS " + PASSWORD.encode()):
            final, _ = client.command(line, line.decode())
            if final is None or final.startswith(b"221") or final.startswith(b"421"):
                client.connect()
                return
        return
    if op == "reconnect":
        if step["how"] == "quit":
            client.command(b"QUIT", "QUIT")
        client.close(reset=step["how"] == "reset")
        client.connect()
        return
    if op == "mkd":
        for i in range(step["count"]):
            final, _ = client.command(b"MKD m%d-%d" % (step["base"], i), "MKD")
            if final is None or final.startswith(b"221") or final.startswith(b"421"):
                client.connect()
                return
        return
    if op == "line":
        line = bytes.fromhex(step["text"])
        final, _ = client.command(line, line[:60].decode("latin-1"), step.get("pause", 0))
    else:
        # A listener that was never served stays open until the next
        # transfer: the commands between may still connect to it.
        if client.kept is not None:
            client.kept.finish()
            client.kept = None
        data = DataSide(step["data"], step["size"], step.get("small", False))
        pipeline = step.get("pipeline", False)
        try:
            final, _ = client.command(("PORT " + data.port_argument()).encode(), "PORT")
            if final is not None and not final.startswith(b"221"):
                final, _ = client.command(step["command"].encode(), step["command"], data_side=data,
                                          pipeline=pipeline)
        finally:
            keep = step["data"] == "ignore"
            if data not in client.held:
                data.finish(keep)
                if keep:
                    client.kept = data
    if final is None or final.startswith(b"221") or final.startswith(b"421"):
        client.connect()


def bisect(server_binary, steps, bound, data_timeout):
    # Delta debugging over the steps: the shortest run found that still
    # stalls. Every try starts a fresh server.
    def stalls(candidate):
        result = run_steps(server_binary, candidate, bound, data_timeout, False, False)
        print(f"  {len(candidate)} steps: {'stall at ' + str(result[0]) if result else 'no stall'}",
              file=sys.stderr)
        return result

    result = stalls(steps)
    if result is None:
        return None
    steps = steps[:result[0] + 1]
    chunk = max(1, len(steps) // 2)
    while chunk >= 1:
        at = 0
        removed = False
        while at < len(steps) - 1:
            candidate = steps[:at] + steps[at + chunk:]
            if candidate and stalls(candidate):
                steps = candidate
                removed = True
            else:
                at += chunk
        if not removed:
            chunk //= 2
    return steps


def main():
    parser = argparse.ArgumentParser(description="A seeded fuzzing client for the classic dialect.")
    parser.add_argument("--server", required=True, help="the kavlune-ftpd binary")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--bound", type=float, default=40.0, help="seconds a reply may take")
    parser.add_argument("--data-timeout", type=int, default=10)
    parser.add_argument("--dump", help="write the steps to this file")
    parser.add_argument("--replay", help="run the steps of this file instead of a seed's")
    parser.add_argument("--bisect", help="write the shortest stalling run of steps to this file")
    parser.add_argument("--trace", action="store_true", help="every step and reply on standard error")
    parser.add_argument("--keep", action="store_true", help="keep the server's folder and log")
    parser.add_argument("--default-limits", action="store_true",
                        help="the server's own login and idle limits (only data_timeout set)")
    parser.add_argument("--entries", type=int, default=0,
                        help="entries made in the root before the run, for long listings")
    args = parser.parse_args()
    global ENTRIES
    ENTRIES = args.entries
    if args.default_limits:
        global LIMITS
        LIMITS = ""

    if args.replay:
        with open(args.replay) as f:
            steps = json.load(f)
    else:
        steps = make_steps(args.seed, args.steps)
    if args.dump:
        with open(args.dump, "w") as f:
            json.dump(steps, f, indent=1)
    if args.bisect:
        shortest = bisect(args.server, steps, args.bound, args.data_timeout)
        if shortest is None:
            print("no stall to bisect")
            return 0
        with open(args.bisect, "w") as f:
            json.dump(shortest, f, indent=1)
        print(f"{len(shortest)} steps still stall: {args.bisect}")
        return 1
    started = time.monotonic()
    result = run_steps(args.server, steps, args.bound, args.data_timeout, args.trace, args.keep)
    took = time.monotonic() - started
    if result is None:
        print(f"{len(steps)} steps, every reply within {args.bound:g} s ({took:.0f} s in all)")
        return 0
    print(f"stall: step {result[0]} ({result[1]!r}) got no reply within {args.bound:g} s")
    return 1


if __name__ == "__main__":
    sys.exit(main())
