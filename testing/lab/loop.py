"""A background asyncio loop, and sockets made inside a test namespace.

A socket keeps the network namespace it was created in. A short-lived thread enters the namespace
(setns affects only the calling thread), creates the socket and ends; the test process then serves on it
from its own loop, so in-process stand-ins listen inside the lab without a single packet in the machine's
own namespace.
"""

import asyncio
import ctypes
import os
import socket
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(netns, fn):
    """Runs fn() on a thread inside the named network namespace and returns its result."""
    box = {}

    def worker():
        fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns {netns}: {os.strerror(err)}")
            box["value"] = fn()
        except BaseException as e:  # handed to the caller
            box["error"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=worker, name=f"netns-{netns}")
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def listening_socket(netns, host, port, kind=socket.SOCK_STREAM):
    def make():
        s = socket.socket(socket.AF_INET, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        if kind == socket.SOCK_STREAM:
            s.listen(128)
        s.setblocking(False)
        return s
    if netns is None:
        return make()
    return in_netns(netns, make)


class LoopThread:
    """One event loop on its own thread; run() hands it a coroutine and waits for the result."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._main, name="lab-loop", daemon=True)
        self.thread.start()

    def _main(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def call(self, fn, *args):
        """Runs a plain function on the loop's thread."""
        async def wrap():
            return fn(*args)
        return self.run(wrap())

    def close(self):
        if not self.loop.is_running():
            return

        async def cancel_all():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        try:
            self.run(cancel_all(), timeout=10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            self.loop.close()


class TcpSink:
    """Listeners that accept a connection and close it: the stand-ins for public addresses."""

    def __init__(self, loop):
        self.loop = loop
        self.servers = []
        self.accepted = []

    def listen(self, netns, host, port):
        sock = listening_socket(netns, host, port)

        async def start():
            async def on_conn(reader, writer):
                self.accepted.append((host, port))
                writer.close()
            self.servers.append(await asyncio.start_server(on_conn, sock=sock))
        self.loop.run(start())

    def close(self):
        async def stop():
            for s in self.servers:
                s.close()
                await s.wait_closed()
            self.servers.clear()
        self.loop.run(stop())
