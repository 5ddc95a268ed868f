"""The stand-in signal hub: a WebSocket at /api/client/signal beside the stand-in central service.

    hub = Hub(hub_id="hub.node")
    c = Central(hub=hub); c.serve(loop, ...)
    hub.wait_for(lambda f: f.payload.get("event") == "online")
    hub.send("office-pc.a1b2", {"event": "sync"}, sender="hub.system")
    hub.close("office-pc.a1b2", 1001); hub.drop(...); hub.silence(...)

Every upgrade (headers, peer address, tls) and every frame is recorded. The first frame of a connection
is the authentication: it names the connection's node and is answered with auth_reply. Then frames to
the hub are answered (ping with the connected count, hub_connect with the hub_connect script), frames to
another connected node are relayed unchanged.
"""

import asyncio
import json
import threading
import time

from aiohttp import WSMsgType, web

SIGNAL = "/api/client/signal"


class Upgrade:
    def __init__(self, headers, remote, secure):
        self.headers, self.remote, self.secure = headers, remote, secure
        self.time = time.monotonic()


class Frame:
    def __init__(self, node, text):
        self.node, self.text = node, text
        self.time = time.monotonic()
        try:
            env = json.loads(text)
        except ValueError:
            env = {}
        env = env if isinstance(env, dict) else {}
        self.type, self.sender, self.to = env.get("type", ""), env.get("from", ""), env.get("to", "")
        p = env.get("payload")
        self.payload = p if isinstance(p, dict) else {}

    def __repr__(self):
        return f"Frame({self.node}: {self.text[:120]})"


class Hub:
    def __init__(self, hub_id="hub.node", max_connections=16):
        self.hub_id = hub_id
        self.max_connections = max_connections
        self.auth_reply = {"auth": "ok"}
        # A function of the hub_connect Frame returning (type, payload), or None for no answer.
        self.hub_connect = lambda f: ("hub_ready", {"success": True, "nodeID": f.sender})
        self._cond = threading.Condition()
        self.upgrades, self.frames = [], []
        self._conns = {}    # node -> (ws, request)
        self._silent = set()
        self._close_wanted = {}
        self.closes = []    # (node, code, monotonic time) of each close the hub sent
        self._loop = None

    # ---- serving (on the central service's loop)
    def route(self, app):
        app.router.add_get(SIGNAL, self._handle)

    async def _handle(self, request):
        self._loop = asyncio.get_running_loop()
        with self._cond:
            if len(self._conns) >= self.max_connections:
                return web.Response(status=503, text="busy")
            peer = request.transport.get_extra_info("peername") if request.transport else None
            self.upgrades.append(Upgrade(request.headers.copy(), peer[0] if peer else "", request.secure))
            self._cond.notify_all()
        ws = web.WebSocketResponse(max_msg_size=1 << 20, autoping=False)
        await ws.prepare(request)
        node = None
        try:
            while True:
                # Polled, so that a close asked for by the test is sent from this task (a close from
                # another task races the reader and goes out as 1000).
                with self._cond:
                    code = self._close_wanted.pop(node, None) if node is not None else None
                if code is not None:
                    await ws.close(code=code)
                    with self._cond:
                        self.closes.append((node, code, time.monotonic()))
                        self._cond.notify_all()
                    break
                try:
                    msg = await ws.receive(timeout=0.05)
                except asyncio.TimeoutError:
                    continue
                if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                    break
                if msg.type == WSMsgType.PING:
                    if node not in self._silent:
                        await ws.pong(msg.data)
                    continue
                if msg.type != WSMsgType.TEXT:
                    continue
                f = Frame(node, msg.data)
                with self._cond:
                    self.frames.append(f)
                    self._cond.notify_all()
                if node is None:
                    node = f.sender
                    f.node = node
                    with self._cond:
                        self._conns[node] = ws
                    await self._send(ws, {"from": self.hub_id, "to": node, "payload": self.auth_reply})
                    continue
                if node in self._silent:
                    continue
                await self._answer(ws, node, f)
        finally:
            with self._cond:
                if node is not None and self._conns.get(node) is ws:
                    del self._conns[node]
                self._cond.notify_all()
        return ws

    async def _answer(self, ws, node, f):
        if f.type == "hub_connect":
            ans = self.hub_connect(f)
            if ans:
                await self._send(ws, {"type": ans[0], "from": self.hub_id, "to": node, "payload": ans[1]})
            return
        if f.to == self.hub_id:
            if f.payload.get("cmd") == "ping":
                with self._cond:
                    n = len(self._conns)
                await self._send(ws, {"from": self.hub_id, "to": node, "payload": {"cmd": "pong", "peers": n}})
            return
        with self._cond:
            target = self._conns.get(f.to)
        if target is not None:
            await target.send_str(f.text)

    @staticmethod
    async def _send(ws, env):
        await ws.send_str(json.dumps(env))

    # ---- scripting (from the test's thread)
    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def _ws(self, node):
        with self._cond:
            return self._conns[node]

    def connected(self):
        with self._cond:
            return sorted(self._conns)

    def send(self, node, payload, sender=None, type=""):
        """Sends a payload to a connected node, in any sender's name (the hub's by default)."""
        env = {"from": sender or self.hub_id, "to": node, "payload": payload}
        if type:
            env = {"type": type, **env}
        self._run(self._send(self._ws(node), env))

    def close(self, node, code=1000):
        """Closes the node's connection with a close frame of that code."""
        with self._cond:
            self._close_wanted[node] = code

    def drop(self, node):
        """Ends the TCP connection without a close frame."""
        ws = self._ws(node)
        self._loop.call_soon_threadsafe(lambda: ws._req.transport.abort() if ws._req and ws._req.transport else None)

    def silence(self, node, on=True):
        """No answers, no pongs: the connection looks dead from the agent's side."""
        with self._cond:
            (self._silent.add if on else self._silent.discard)(node)

    def wait_for(self, pred, timeout=15.0, what="frame"):
        """The first recorded Frame for which pred holds, waiting up to timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for f in self.frames:
                    if pred(f):
                        return f
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout}s; seen: {self.frames[-10:]}")
                self._cond.wait(left)

    def wait_connected(self, node, timeout=15.0, count=1):
        """Waits until node is connected, after at least count upgrades in all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not (node in self._conns and len(self.upgrades) >= count):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{node} not connected within {timeout}s ({len(self.upgrades)} upgrades)")
                self._cond.wait(left)
