"""A stand-in network camera: ONVIF device and media services (SOAP 1.2 over HTTP, aiohttp) and RTSP
DESCRIBE (asyncio), scripted by the test.

The camera checks what a real one checks: WS-Security password digests on every ONVIF call but the
clock probe, and Digest (RFC 2069 form) or Basic logins on DESCRIBE. It records every request.

    cam = FakeCamera(user="admin", password="secret")
    cam.serve(loop, http_sockets=[s80, s8080], rtsp_sockets=[s554])   # loop: testing.lab.loop.LoopThread
    ...
    cam.close()
"""

import asyncio
import base64
import datetime
import hashlib
import html
import re
import secrets

from aiohttp import web

SOAP_TYPE = "application/soap+xml; charset=utf-8"


def _envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
            'xmlns:tt="http://www.onvif.org/ver10/schema" '
            'xmlns:ter="http://www.onvif.org/ver10/error"><env:Body>' + body + '</env:Body></env:Envelope>')


NOT_AUTHORIZED = _envelope('<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode>'
                           '<env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Code>'
                           '<env:Reason><env:Text xml:lang="en">Sender not Authorized</env:Text></env:Reason></env:Fault>')


class Profile:
    def __init__(self, token, name, width, height, path):
        self.token, self.name, self.width, self.height, self.path = token, name, width, height, path


def _md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def _tag(body, name):
    m = re.search(r"<(?:\w+:)?%s\b[^>]*>([^<]*)</" % name, body)
    return html.unescape(m.group(1)) if m else None


class FakeCamera:
    def __init__(self, user="admin", password="secret", profiles=None, lan_address="192.168.1.20",
                 skew=datetime.timedelta(0), rtsp_challenges=("digest", "basic")):
        self.user, self.password = user, password
        self.profiles = profiles if profiles is not None else [
            Profile("Profile_1", "mainStream", 1920, 1080, "/live/main"),
            Profile("Profile_2", "subStream", 640, 480, "/live/sub"),
        ]
        # The address the camera believes it has: a real camera names its LAN address in answers.
        self.lan_address = lan_address
        self.skew = skew
        self.rtsp_challenges = rtsp_challenges
        self.realm = "FakeCamera"
        self.requests = []  # dicts: kind ("onvif"/"rtsp"), port, op or method, path, ok
        self._loop = None
        self._runner = None
        self._rtsp_servers = []

    # ---- ONVIF

    def _authorized(self, body):
        user, digest = _tag(body, "Username"), _tag(body, "Password")
        nonce, created = _tag(body, "Nonce"), _tag(body, "Created")
        if None in (user, digest, nonce, created) or user != self.user:
            return False
        try:
            raw = base64.b64decode(nonce, validate=True)
        except ValueError:
            return False
        want = base64.b64encode(hashlib.sha1(raw + created.encode() + self.password.encode()).digest()).decode()
        return secrets.compare_digest(want, digest)

    def _clock(self):
        t = datetime.datetime.now(datetime.timezone.utc) + self.skew
        return _envelope(
            "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
            "<tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>"
            "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"
            % (t.hour, t.minute, t.second, t.year, t.month, t.day))

    def _profiles(self):
        out = []
        for p in self.profiles:
            out.append(
                '<trt:Profiles token="%s" fixed="true"><tt:Name>%s</tt:Name>'
                '<tt:VideoSourceConfiguration token="VS_1"><tt:Name>VS_1</tt:Name><tt:SourceToken>VS_1</tt:SourceToken>'
                '<tt:Bounds x="0" y="0" width="%d" height="%d"/></tt:VideoSourceConfiguration>'
                '<tt:VideoEncoderConfiguration token="VE_%s"><tt:Name>VE</tt:Name><tt:Encoding>H264</tt:Encoding>'
                '<tt:Resolution><tt:Width>%d</tt:Width><tt:Height>%d</tt:Height></tt:Resolution>'
                '<tt:Quality>5</tt:Quality></tt:VideoEncoderConfiguration></trt:Profiles>'
                % (html.escape(p.token), html.escape(p.name), p.width, p.height, html.escape(p.token), p.width, p.height))
        return _envelope("<trt:GetProfilesResponse>" + "".join(out) + "</trt:GetProfilesResponse>")

    async def _onvif(self, request):
        body = (await request.read()).decode("utf-8", "replace")
        port = request.transport.get_extra_info("sockname")[1]
        op = next((o for o in ("GetSystemDateAndTime", "GetCapabilities", "GetProfiles", "GetStreamUri")
                   if re.search(r"<(?:\w+:)?%s\b" % o, body)), "?")
        entry = {"kind": "onvif", "port": port, "op": op, "path": request.path, "ok": True}
        self.requests.append(entry)

        def soap(text, status=200):
            return web.Response(status=status, text=text, content_type="application/soap+xml", charset="utf-8")

        if op == "GetSystemDateAndTime":
            return soap(self._clock())
        if not self._authorized(body):
            entry["ok"] = False
            return soap(NOT_AUTHORIZED, status=400)
        media = "http://%s/onvif/media_service" % self.lan_address
        if op == "GetCapabilities" and request.path == "/onvif/device_service":
            return soap(_envelope("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>%s</tt:XAddr>"
                                  "<tt:StreamingCapabilities><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
                                  "</tt:StreamingCapabilities></tt:Media></tds:Capabilities>"
                                  "</tds:GetCapabilitiesResponse>" % media))
        if op == "GetProfiles" and request.path == "/onvif/media_service":
            return soap(self._profiles())
        if op == "GetStreamUri" and request.path == "/onvif/media_service":
            token = _tag(body, "ProfileToken")
            p = next((p for p in self.profiles if p.token == token), None)
            if p is None:
                return soap(_envelope("<env:Fault><env:Reason><env:Text>no profile</env:Text></env:Reason></env:Fault>"), 400)
            uri = html.escape("rtsp://%s:554%s" % (self.lan_address, p.path))
            return soap(_envelope("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri>"
                                  "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect></trt:MediaUri>"
                                  "</trt:GetStreamUriResponse>" % uri))
        entry["ok"] = False
        return soap(_envelope("<env:Fault><env:Reason><env:Text>unknown call</env:Text></env:Reason></env:Fault>"), 400)

    # ---- RTSP

    def _rtsp_login_ok(self, headers, url):
        auth = headers.get("authorization", "")
        if auth.startswith("Basic ") and "basic" in self.rtsp_challenges:
            return auth[6:] == base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
        if auth.startswith("Digest ") and "digest" in self.rtsp_challenges:
            p = dict(re.findall(r'(\w+)="([^"]*)"', auth))
            ha1 = _md5("%s:%s:%s" % (self.user, self.realm, self.password))
            ha2 = _md5("DESCRIBE:%s" % p.get("uri", ""))
            return (p.get("username") == self.user and p.get("uri") == url and
                    p.get("response") == _md5("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2)))
        return False

    async def _rtsp_client(self, reader, writer):
        port = writer.get_extra_info("sockname")[1]
        try:
            while True:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                lines = head.decode("utf-8", "replace").split("\r\n")
                method, url = (lines[0].split(" ") + ["", ""])[:2]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                cseq = headers.get("cseq", "0")
                path = "/" + url.split("/", 3)[3] if url.count("/") >= 3 else "/"
                entry = {"kind": "rtsp", "port": port, "method": method, "url": url,
                         "authorization": headers.get("authorization", "").split(" ")[0], "ok": False}
                self.requests.append(entry)
                if method != "DESCRIBE":
                    reply = "RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\n\r\n" % cseq
                elif not self._rtsp_login_ok(headers, url):
                    offers = []
                    if "digest" in self.rtsp_challenges:
                        offers.append('WWW-Authenticate: Digest realm="%s", nonce="%s"\r\n'
                                      % (self.realm, secrets.token_hex(16)))
                    if "basic" in self.rtsp_challenges:
                        offers.append('WWW-Authenticate: Basic realm="%s"\r\n' % self.realm)
                    reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\n%s\r\n" % (cseq, "".join(offers))
                elif not any(p.path == path for p in self.profiles):
                    reply = "RTSP/1.0 404 Not Found\r\nCSeq: %s\r\n\r\n" % cseq
                else:
                    entry["ok"] = True
                    sdp = "v=0\r\no=- 0 0 IN IP4 %s\r\ns=FakeCamera\r\nm=video 0 RTP/AVP 96\r\n" % self.lan_address
                    reply = ("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s"
                             % (cseq, len(sdp), sdp))
                writer.write(reply.encode())
                await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    # ---- life cycle

    def app(self):
        app = web.Application(client_max_size=1024 * 1024)
        app.router.add_post("/onvif/device_service", self._onvif)
        app.router.add_post("/onvif/media_service", self._onvif)
        return app

    def serve(self, loop, http_sockets=(), rtsp_sockets=()):
        """Serves on ready listening sockets (made inside the camera's namespace)."""
        self._loop = loop

        async def start():
            self._runner = web.AppRunner(self.app(), access_log=None)
            await self._runner.setup()
            for sock in http_sockets:
                await web.SockSite(self._runner, sock).start()
            for sock in rtsp_sockets:
                self._rtsp_servers.append(await asyncio.start_server(self._rtsp_client, sock=sock))
        loop.run(start())
        return self

    def seen(self, kind, **match):
        return [r for r in list(self.requests) if r["kind"] == kind and all(r.get(k) == v for k, v in match.items())]

    def close(self):
        if self._loop is None:
            return

        async def stop():
            for s in self._rtsp_servers:
                s.close()
                await s.wait_closed()
            if self._runner is not None:
                await self._runner.cleanup()
        self._loop.run(stop())
        self._loop = None
