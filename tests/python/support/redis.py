"""A redis-server of the tests' own and a minimal client to look at what the stores wrote."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


class RedisReplyError(Exception):
    """An error reply from the server."""


def _read_reply(stream):
    line = stream.readline()
    if not line.endswith(b"\r\n"):
        raise ConnectionError("the server closed the connection")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RedisReplyError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        return None if size < 0 else stream.read(size + 2)[:-2]
    if kind == b"*":
        size = int(rest)
        return None if size < 0 else [_read_reply(stream) for _ in range(size)]
    raise ConnectionError(f"unexpected reply {line!r}")


def redis_commands(socket_path, *commands):
    """Sends each command (a tuple of arguments) on one connection; returns the replies."""
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(10)
        connection.connect(socket_path)
        stream = connection.makefile("rb")
        replies = []
        for command in commands:
            parts = [a if isinstance(a, bytes) else str(a).encode() for a in command]
            payload = b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)
            connection.sendall(payload)
            replies.append(_read_reply(stream))
        return replies


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RedisServer:
    """A redis-server on a UNIX socket in a temporary folder (and on a loopback port when asked),
    which the test starts, stops and starts again. Nothing else ever talks to it."""

    def __init__(self, *options, tcp=False, socket_path=None):
        """A server to start on a socket in a new folder, or, given socket_path, one already running
        there that the test only talks to."""
        self.folder = None if socket_path else tempfile.mkdtemp(prefix="vorl-redis-")
        self.socket = socket_path or os.path.join(self.folder, "redis.sock")
        self.port = free_loopback_port() if tcp else 0
        self.options = options
        self.process = None

    @property
    def url(self):
        return "unix:" + self.socket

    def command(self, *arguments, password=None):
        login = [("AUTH", password)] if password else []
        return redis_commands(self.socket, *login, arguments)[-1]

    def start(self):
        executable = shutil.which("redis-server")
        self.process = subprocess.Popen(
            [executable, "--port", str(self.port), "--bind", "127.0.0.1", "--unixsocket", self.socket,
             "--unixsocketperm", "700", "--dir", self.folder, "--save", "", "--appendonly", "no",
             "--logfile", os.path.join(self.folder, "redis.log"), *self.options, "--daemonize", "no"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # The sanitizer runtime preloaded into the tests' interpreter is not for the server.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        self.wait_until_ready()

    def wait_until_ready(self, deadline_seconds=60):
        """Returns once the server answers PING with PONG. While it starts, the socket may be absent
        or refuse connections, and while it loads its data it answers -LOADING: those mean "not yet",
        and PING is sent again (a short pause between tries only spares the CPU)."""
        deadline = time.monotonic() + deadline_seconds
        # A server that wants a password answers NOAUTH to everything else, loading or not.
        login = [("AUTH", self.options[self.options.index("--requirepass") + 1])] \
            if "--requirepass" in self.options else []
        last = "no answer"
        while True:
            try:
                if redis_commands(self.socket, *login, ("PING",))[-1] == "PONG":
                    return
            except (OSError, ConnectionError, RedisReplyError) as error:
                last = f"{type(error).__name__}: {error}"
            if self.process.poll() is not None:
                raise RuntimeError(f"redis-server exited while starting: see {self.folder}/redis.log")
            if time.monotonic() > deadline:
                raise RuntimeError(f"redis-server did not answer PONG within {deadline_seconds} s "
                                   f"(last: {last}): see {self.folder}/redis.log")
            time.sleep(0.02)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)  # a paused server must be able to shut down
            self.process.terminate()
            self.process.wait(timeout=20)
        self.process = None

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def remove(self):
        self.stop()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
