"""A webhook destination for the agents' alert posts: records every POST and answers as scripted.

    r = Receiver()
    r.answer([200, 204, STALL])          # by request number, the last repeats; STALL holds the answer
    r.serve_in_lab(lab, http_port=8080, https_port=8443)   # on central.lumarest.test, test CA for https
    r.wait_for(count=1, timeout=30)
    r.requests()[0].json["Event"]
    r.close()

It listens only inside the lab (the sink namespace) or on loopback: serve() refuses any other address.
A stalled answer is held until release() or close(), and never longer than STALL_LIMIT seconds.
"""

import asyncio
import ipaddress
import json
import threading
import time

from aiohttp import web

from testing.lab.loop import listening_socket

STALL = "stall"
STALL_LIMIT = 30.0
# The lab's own range: it exists only inside the lab's namespaces.
LAB_NET = ipaddress.ip_network("10.99.0.0/16")
LAB_ADDR = "10.99.0.1"


class Post:
    def __init__(self, n, path, headers, body, secure):
        self.n = n  # 1-based
        self.path = path
        self.headers = headers  # case-insensitive (multidict)
        self.body = body
        self.secure = secure
        self.time = time.time()
        try:
            self.json = json.loads(body) if body else None
        except (ValueError, UnicodeDecodeError):
            self.json = None

    def __repr__(self):
        return f"<Post #{self.n} {self.path} {self.json!r}>"


class Receiver:
    def __init__(self):
        self._cond = threading.Condition()
        self._posts = []
        self._script = [200]
        self._runner = None
        self._loop = None
        self._release = None
        self.urls = []

    # ---- scripting
    def answer(self, script):
        """A status, STALL, or a list of them by request number (the last repeats)."""
        with self._cond:
            self._script = list(script) if isinstance(script, (list, tuple)) else [script]

    def release(self):
        """Ends every stalled answer (with 200)."""
        if self._loop is not None and self._release is not None:
            self._loop.call(self._release.set)

    # ---- observing
    def requests(self):
        with self._cond:
            return list(self._posts)

    def wait_for(self, count=1, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._posts) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{count} webhook post(s) not seen within {timeout}s; seen {self._posts}")
                self._cond.wait(left)
            return list(self._posts)

    # ---- serving
    async def _handle(self, request):
        body = await request.read()
        with self._cond:
            n = len(self._posts) + 1
            self._posts.append(Post(n, request.path_qs, request.headers.copy(), body, request.secure))
            script = self._script[min(n, len(self._script)) - 1] if self._script else 200
            self._cond.notify_all()
        if script == STALL:
            try:
                await asyncio.wait_for(self._release.wait(), STALL_LIMIT)
            except asyncio.TimeoutError:
                pass
            script = 200
        return web.Response(status=int(script), text="ok" if int(script) == 200 else "")

    def serve(self, loop, sockets):
        """Serves on ready listening sockets: a list of (socket, ssl context or None)."""
        for sock, _ in sockets:
            host = ipaddress.ip_address(sock.getsockname()[0])
            if not (host.is_loopback or host in LAB_NET):
                raise ValueError(f"the webhook receiver listens only on loopback or in the lab, not on {host}")
        self._loop = loop

        async def start():
            self._release = asyncio.Event()
            app = web.Application(client_max_size=64 * 1024)
            app.router.add_route("POST", "/{tail:.*}", self._handle)
            self._runner = web.AppRunner(app, access_log=None)
            await self._runner.setup()
            for sock, ctx in sockets:
                await web.SockSite(self._runner, sock, ssl_context=ctx).start()
        loop.run(start())
        return self

    def serve_in_lab(self, lab, http_port=8080, https_port=8443, name="central.lumarest.test"):
        """http and (with the lab's test CA) https on the lab's central address."""
        socks = [(listening_socket(lab.sink, LAB_ADDR, http_port), None)]
        self.urls.append(f"http://{name}:{http_port}")
        if lab.ca is not None and https_port:
            socks.append((listening_socket(lab.sink, LAB_ADDR, https_port), lab.ca.server_context()))
            self.urls.append(f"https://{name}:{https_port}")
        return self.serve(lab.loop, socks)

    def close(self):
        if self._runner is not None:
            runner, self._runner = self._runner, None
            self.release()
            self._loop.run(runner.cleanup())
