"""The stand-in central service on its own, served on 127.0.0.1 (loopback only)."""

import datetime
import gzip
import http.client
import json

import pytest

from testing.central.central import COMMAND, CONFIG, LOGIN, PING, TERMINATE, Central, Reply
from testing.lab.loop import LoopThread, listening_socket

GUID = "0b9f4c1e-7d2a-4e55-9d7e-3f1a2b3c4d5e"


@pytest.fixture
def served(test_ca):
    loop = LoopThread()
    c = Central()
    c.serve(loop, [(listening_socket(None, "127.0.0.1", 0), None),
                   (listening_socket(None, "127.0.0.1", 0), test_ca.server_context())])
    yield c
    c.close()
    loop.close()


def post(central, path, body, headers=None, secure=False, ca=None):
    url = central.urls[1 if secure else 0]
    host, port = url.split("://")[1].rsplit(":", 1)
    if secure:
        conn = http.client.HTTPSConnection(host, int(port), timeout=10, context=ca.client_context())
    else:
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    conn.request("POST", path, body=data, headers=headers or {"Content-Type": "application/json, charset=UTF-8"})
    r = conn.getresponse()
    raw = r.read()
    conn.close()
    return r, raw


def test_records_headers_and_json_body_and_answers_the_script(served):
    served.on(CONFIG, {"Error": "", "Peers": [{"NodeID": "n1"}]})
    body = {"Username": "u@x", "AuthToken": "tok", "GUID": GUID, "Error": ""}
    r, raw = post(served, CONFIG + GUID, body, headers={
        "Content-Type": "application/json, charset=UTF-8", "User-Agent": "Lumrest-Client/1.2",
        "Accept-Encoding": "gzip"})
    assert r.status == 200
    assert json.loads(raw) == {"Error": "", "Peers": [{"NodeID": "n1"}]}
    assert r.getheader("Date")  # the clock check needs one on every answer

    (req,) = served.requests(CONFIG)
    assert req.method == "POST" and req.path == CONFIG + GUID and req.n == 1
    assert req.headers["user-agent"] == "Lumrest-Client/1.2"
    assert req.headers["Content-Type"] == "application/json, charset=UTF-8"
    assert req.headers["Accept-Encoding"] == "gzip"
    assert "Authorization" not in req.headers
    assert req.json == body


def test_gzip_reply_and_scripted_date(served):
    behind = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
    served.on(CONFIG, Reply(json={"Error": "", "SyncInterval": 30}, gzip=True, date=behind))
    r, raw = post(served, CONFIG + GUID, {"GUID": GUID})
    assert r.getheader("Content-Encoding") == "gzip"
    assert json.loads(gzip.decompress(raw)) == {"Error": "", "SyncInterval": 30}
    got = datetime.datetime.strptime(r.getheader("Date"), "%a, %d %b %Y %H:%M:%S GMT")
    assert abs((got.replace(tzinfo=datetime.timezone.utc) - behind).total_seconds()) < 2

    served.on(CONFIG, {"Error": ""})
    r, _ = post(served, CONFIG + GUID, {"GUID": GUID})
    assert r.getheader("Content-Encoding") is None

    served.on(CONFIG, Reply(status=500, date=False))
    r, _ = post(served, CONFIG + GUID, {"GUID": GUID})
    assert r.status == 500 and r.getheader("Date") is None


def test_replies_by_request_number_and_by_function(served):
    served.on(CONFIG, [Reply(status=500, body="boom"), {"Error": "first"}, {"Error": "later"}])
    got = [post(served, CONFIG + GUID, {})[0].status for _ in range(2)]
    assert got == [500, 200]
    for _ in range(2):  # past the list the last reply repeats
        assert json.loads(post(served, CONFIG + GUID, {})[1]) == {"Error": "later"}

    served.on(LOGIN, lambda req: {"Error": "", "Username": req.json["Username"],
                                  "AuthToken": f"tok-{req.n}"} if req.json.get("Password") == "pw"
              else {"Error": "bad password"})
    assert json.loads(post(served, LOGIN, {"Username": "a@b", "Password": "pw"})[1])["AuthToken"] == "tok-1"
    assert json.loads(post(served, LOGIN, {"Username": "a@b", "Password": "no"})[1]) == {"Error": "bad password"}
    assert [r.n for r in served.requests(LOGIN)] == [1, 2]


def test_default_answers_of_the_five_requests_over_https(served, test_ca):
    cases = [
        (PING, {"type": "client", "guid": GUID}, {"status": "ok", "service": "lumarest-config"}),
        (LOGIN, {"Invite": "inv-1", "GUID": GUID}, None),
        (COMMAND, {"command": "update_fields", "nodeId": "n1", "fields": {"a": 1}}, None),
        (TERMINATE, {"Username": "u", "AuthToken": "t", "GUID": GUID}, {"Success": True}),
        (CONFIG + GUID, {"GUID": GUID}, {"Error": ""}),
    ]
    for path, body, want in cases:
        r, raw = post(served, path, body, secure=True, ca=test_ca)
        assert r.status == 200, path
        if want is not None:
            assert json.loads(raw) == want
    reqs = served.requests()
    assert [r.path for r in reqs] == [c[0] for c in cases]
    assert all(r.secure for r in reqs)
    assert served.requests(COMMAND)[0].json["fields"] == {"a": 1}


def test_unknown_path_is_recorded_and_gets_404(served):
    r, _ = post(served, "/api/nope", {})
    assert r.status == 404
    assert served.wait_for("/api/nope", timeout=1)[0].method == "POST"
    with pytest.raises(TimeoutError):
        served.wait_for(LOGIN, timeout=0.2)
