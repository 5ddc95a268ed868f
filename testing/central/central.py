"""The stand-in central service: the five requests the agent makes, answered from a per-test script.

    c = Central()
    c.on("/api/client/login", {"Error": "", "Username": "a@b", "AuthToken": "t1"})
    c.on(CONFIG, [Reply(status=500), Reply(json={...}, gzip=True)])   # by request number
    c.on(CONFIG, lambda req: Reply(json={"Error": "x"}) if req.n > 2 else {})  # by a function
    c.serve(loop, [(sock, None), (tls_sock, ssl_context)])
    c.wait_for(CONFIG, count=2)
    c.requests(CONFIG)[0].headers["User-Agent"]

Files for GET under the download base (installers and their ".ver" version files):
    c.publish(DOWNLOAD_BASE + "/windows/archive/LumarestInstaller-Windows_1.3.5.exe", data)

A reply is a Reply, a dict (a JSON body with status 200), a list (the n-th request of that endpoint gets
the n-th item, the last one repeats) or a function of the recorded request returning either. Every
request is recorded, whatever the answer.
"""

import asyncio
import copy
import datetime
import email.utils
import gzip as gzip_mod
import ipaddress
import json
import threading
import time

from aiohttp import web

CONFIG = "/api/client/get/config/"
LOGIN = "/api/client/login"
PING = "/api/ping"
COMMAND = "/api/client/command"
TERMINATE = "/api/client/terminate-accepted"
VDEV_ALLOCATE = "/api/vdev/allocate"
VDEV_UPDATE = "/api/vdev/update"
VDEV_DEALLOCATE = "/api/vdev/deallocate"
# The folder of the download server's files (the agent's "DownloadBaseURL" points here).
DOWNLOAD_BASE = "/download"
# The support drop server: uploads are PUT below this base (the agent reads the base from its
# machine key, value DropBaseURL); drops() lists them.
DROP = "/drop/"
# Where the virtual devices' overlay addresses come from unless a test sets Central.vdev_network.
VDEV_NETWORK = "10.77.200.0/24"

DEFAULT_REPLIES = {
    CONFIG: {"Error": ""},
    LOGIN: {"Error": "", "Username": "tester@example.test", "AuthToken": "token-tester"},
    PING: {"status": "ok", "service": "lumarest-config"},
    COMMAND: {"Success": True},
    TERMINATE: {"Success": True},
    DROP: lambda rec: _drop_reply(rec),
}


class Reply:
    def __init__(self, json=None, status=200, body=None, gzip=False, headers=None, date=None, delay=0.0):
        """json: the body as an object; body: raw bytes or text instead; date: the Date header (a
        datetime or a text; None: now; False: no Date header); delay: seconds before the answer."""
        self.json = json
        self.status = status
        self.body = body
        self.gzip = gzip
        self.headers = dict(headers or {})
        self.date = date
        self.delay = delay


class Request:
    def __init__(self, n, method, path, headers, body, remote, secure):
        self.n = n  # 1-based number of this request among the requests to the same endpoint
        self.method = method
        self.path = path
        self.headers = headers  # case-insensitive (multidict)
        self.header_list = list(headers.items())
        self.body = body
        self.time = time.time()
        self.remote = remote
        self.secure = secure
        try:
            self.json = json.loads(body) if body else None
        except (ValueError, UnicodeDecodeError):
            self.json = None

    @property
    def endpoint(self):
        return endpoint_of(self.path)

    def __repr__(self):
        return f"<Request #{self.n} {self.method} {self.path} {self.json!r}>"


def endpoint_of(path):
    if path.startswith(CONFIG):
        return CONFIG
    if path.startswith(DROP):
        return DROP
    return path


def _drop_reply(rec):
    if rec.method != "PUT":
        return Reply(status=405, body="PUT only")
    return Reply(body=f"received {rec.path[len(DROP):]} ({len(rec.body)} bytes)\n")


def _date_text(d):
    if isinstance(d, datetime.datetime):
        if d.tzinfo is None:
            d = d.replace(tzinfo=datetime.timezone.utc)
        return email.utils.format_datetime(d.astimezone(datetime.timezone.utc), usegmt=True)
    return str(d)


class _NoDateResponse(web.Response):
    # aiohttp always adds a Date header; this answer must go without one.
    async def _prepare_headers(self):
        await super()._prepare_headers()
        self._headers.popall("Date", None)


class Central:
    def __init__(self, hub=None):
        self.hub = hub  # a testing.central.hub.Hub served at its path, or None
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._replies = dict(DEFAULT_REPLIES)
        self._requests = []
        self._counts = {}
        self._runner = None
        self._loop = None
        self.urls = []
        self._files = {}
        self._init_vdevs()

    # ---- scripting
    def on(self, endpoint, reply):
        with self._lock:
            self._replies[endpoint_of(endpoint)] = reply

    def publish(self, path, data):
        """Serves data (bytes) at path for GET; None removes it (404 again)."""
        with self._lock:
            if data is None:
                self._files.pop(path, None)
            else:
                self._files[path] = bytes(data)

    # ---- observing
    def requests(self, endpoint=None):
        with self._lock:
            if endpoint is None:
                return list(self._requests)
            ep = endpoint_of(endpoint)
            return [r for r in self._requests if r.endpoint == ep]

    def drops(self):
        """The uploads received: (name, body gunzipped), in arrival order."""
        return [(r.path[len(DROP):], gzip_mod.decompress(r.body)) for r in self.requests(DROP) if r.method == "PUT"]

    def wait_for(self, endpoint=None, count=1, timeout=15.0):
        """Waits until count requests to the endpoint (any endpoint: None) arrived; returns them."""
        deadline = time.monotonic() + timeout
        ep = endpoint_of(endpoint) if endpoint else None
        with self._cond:
            while True:
                got = [r for r in self._requests if ep is None or r.endpoint == ep]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [f"{r.method} {r.path}" for r in self._requests]
                    raise TimeoutError(f"{count} request(s) to {endpoint or 'the service'} not seen within "
                                       f"{timeout}s; seen: {seen}")
                self._cond.wait(left)

    # ---- serving
    def app(self):
        app = web.Application(client_max_size=16 * 1024 * 1024)
        if self.hub is not None:
            self.hub.route(app)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        return app

    async def _handle(self, request):
        body = await request.read()
        if request.headers.get("Content-Encoding", "").lower() == "gzip":
            try:
                body = gzip_mod.decompress(body)
            except OSError:
                pass
        ep = endpoint_of(request.path)
        with self._cond:
            n = self._counts.get(ep, 0) + 1
            self._counts[ep] = n
            peer = request.transport.get_extra_info("peername") if request.transport else None
            rec = Request(n, request.method, request.path, request.headers.copy(), body,
                          peer[0] if peer else "", request.secure)
            self._requests.append(rec)
            script = self._replies.get(ep)
            file = self._files.get(request.path) if request.method == "GET" else None
            self._cond.notify_all()
        if file is not None:
            return web.Response(body=file, content_type="application/octet-stream")
        reply = self._resolve(script, rec)
        reply = self._with_vdevs(ep, rec, reply)
        if reply is None:
            return web.Response(status=404, text="404: Not Found")
        if reply.delay:
            await asyncio.sleep(reply.delay)
        return self._response(reply)

    @staticmethod
    def _resolve(script, rec):
        if callable(script) and not isinstance(script, Reply):
            script = script(rec)
        if isinstance(script, list):
            script = script[min(rec.n, len(script)) - 1] if script else None
            if callable(script) and not isinstance(script, Reply):
                script = script(rec)
        if script is None:
            return None
        if isinstance(script, Reply):
            return script
        return Reply(json=script)

    @staticmethod
    def _response(reply):
        if reply.body is not None:
            data = reply.body.encode() if isinstance(reply.body, str) else reply.body
            ctype = "text/plain; charset=utf-8"
        else:
            data = json.dumps(reply.json if reply.json is not None else {}).encode()
            ctype = "application/json; charset=utf-8"
        headers = {"Content-Type": ctype}
        if reply.gzip:
            data = gzip_mod.compress(data)
            headers["Content-Encoding"] = "gzip"
        if reply.date is not None and reply.date is not False:
            headers["Date"] = _date_text(reply.date)
        headers.update(reply.headers)
        cls = _NoDateResponse if reply.date is False else web.Response
        return cls(status=reply.status, body=data, headers=headers)

    # ---- virtual devices
    # The service's side of the virtual devices: the three requests (bearer token checked against the
    # AuthToken that the device last sent in a configuration request, or Central.vdev_tokens[GUID]),
    # addresses allocated from vdev_network, and the devices listed as "VirtualDevices" of the device's
    # own "Wireguard.Self" (and of any "Wireguard.Peers" entry with its "GUID") in later configuration
    # replies, once the device has allocated one. Requests are recorded as all others are:
    # requests(VDEV_ALLOCATE)[0].json == {"GUID": ..., "Name": ..., "Description": ...}.
    def _init_vdevs(self):
        self.vdev_network = VDEV_NETWORK
        self.vdev_tokens = {}  # GUID: token; a test may set one before the device syncs
        self._vdevs = {}  # GUID: {SecureIP: {"SecureIP", "Name", "Description"}}, in allocation order
        self._replies[VDEV_ALLOCATE] = self._vdev_allocate
        self._replies[VDEV_UPDATE] = self._vdev_update
        self._replies[VDEV_DEALLOCATE] = self._vdev_deallocate

    def vdevs(self, guid):
        """The devices the service holds for the device, as its configuration replies list them."""
        with self._lock:
            return [dict(v) for v in self._vdevs.get(guid, {}).values()]

    def _vdev_caller(self, rec):
        body = rec.json if isinstance(rec.json, dict) else {}
        guid = body.get("GUID")
        if not isinstance(guid, str) or not guid:
            return None, Reply(status=400, json={"Error": "missing GUID"})
        with self._lock:
            token = self.vdev_tokens.get(guid)
            if token is None:
                for r in reversed(self._requests):
                    if r.endpoint == CONFIG and r.path.endswith("/" + guid) and isinstance(r.json, dict):
                        token = r.json.get("AuthToken")
                        break
        if not token or rec.headers.get("Authorization", "") != f"Bearer {token}":
            return None, Reply(status=401, body="unauthorized")
        return body, None

    def _vdev_allocate(self, rec):
        body, refused = self._vdev_caller(rec)
        if refused:
            return refused
        guid = body["GUID"]
        with self._lock:
            taken = {ip for devices in self._vdevs.values() for ip in devices}
            free = next((str(a) for a in ipaddress.ip_network(self.vdev_network).hosts() if str(a) not in taken), None)
            if free is None:
                return {"Error": "no free address"}
            entry = {"SecureIP": free, "Name": str(body.get("Name", "")), "Description": str(body.get("Description", ""))}
            self._vdevs.setdefault(guid, {})[free] = entry
            return dict(entry, Error="")

    def _vdev_update(self, rec):
        body, refused = self._vdev_caller(rec)
        if refused:
            return refused
        with self._lock:
            entry = self._vdevs.get(body["GUID"], {}).get(body.get("SecureIP"))
            if entry is None:
                return Reply(status=404, body="vdev not found")
            entry["Name"] = str(body.get("Name", ""))
            entry["Description"] = str(body.get("Description", ""))
            return {"Success": True}

    def _vdev_deallocate(self, rec):
        body, refused = self._vdev_caller(rec)
        if refused:
            return refused
        with self._lock:
            if self._vdevs.get(body["GUID"], {}).pop(body.get("SecureIP"), None) is None:
                return Reply(status=404, body="vdev not found")
            return {"Success": True}

    def _with_vdevs(self, ep, rec, reply):
        if ep != CONFIG or reply is None or not isinstance(reply.json, dict):
            return reply
        guid = rec.path.rsplit("/", 1)[-1]
        with self._lock:
            held = {g: [dict(v) for v in d.values()] for g, d in self._vdevs.items()}
        if not held:
            return reply
        out = copy.copy(reply)
        out.json = copy.deepcopy(reply.json)
        self_entry = out.json.get("Wireguard.Self")
        if isinstance(self_entry, dict) and guid in held:
            self_entry["VirtualDevices"] = held[guid]
        for peer in out.json.get("Wireguard.Peers") or []:
            if isinstance(peer, dict) and peer.get("GUID") in held:
                peer["VirtualDevices"] = held[peer["GUID"]]
        return out

    def serve(self, loop, sockets):
        """Serves on ready listening sockets: a list of (socket, ssl context or None)."""
        self._loop = loop

        async def start():
            self._runner = web.AppRunner(self.app(), access_log=None)
            await self._runner.setup()
            for sock, ctx in sockets:
                site = web.SockSite(self._runner, sock, ssl_context=ctx)
                await site.start()
                host, port = sock.getsockname()[:2]
                self.urls.append(f"{'https' if ctx else 'http'}://{host}:{port}")
        loop.run(start())
        return self

    def close(self):
        if self._runner is not None:
            runner, self._runner = self._runner, None
            self._loop.run(runner.cleanup())
