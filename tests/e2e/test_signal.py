"""The stand-in signal hub on its own, over ws and wss on 127.0.0.1 (loopback only).

The agents' side of the channel waits for the WebSocket client of the netwk layer; until it is in the
build the agent's dial answers "not built", so only the hub that those tests will use is checked here.
"""

import asyncio
import json

import aiohttp
import pytest

from testing.central.central import Central
from testing.central.hub import SIGNAL, Hub
from testing.lab.loop import LoopThread, listening_socket


@pytest.fixture
def served(test_ca):
    loop = LoopThread()
    hub = Hub(hub_id="hub.node")
    c = Central(hub=hub)
    c.serve(loop, [(listening_socket(None, "127.0.0.1", 0), None),
                   (listening_socket(None, "127.0.0.1", 0), test_ca.server_context())])
    yield loop, c, hub
    c.close()
    loop.close()


def auth(node):
    return json.dumps({"from": node, "to": "hub.node",
                       "payload": {"auth": True, "username": "u", "authToken": "t"}})


async def next_json(ws, timeout=5):
    msg = await asyncio.wait_for(ws.receive(), timeout)
    assert msg.type == aiohttp.WSMsgType.TEXT, msg
    return json.loads(msg.data)


def test_auth_ping_relay_and_sends_in_any_name(served, test_ca):
    loop, c, hub = served

    async def run():
        async with aiohttp.ClientSession() as s:
            a = await s.ws_connect(c.urls[1] + SIGNAL, ssl=test_ca.client_context(),
                                   headers={"User-Agent": "Lumarest-Client/1.2.3"})
            b = await s.ws_connect(c.urls[0] + SIGNAL)
            await a.send_str(auth("a.x"))
            assert (await next_json(a))["payload"] == {"auth": "ok"}
            await b.send_str(auth("b.x"))
            await next_json(b)
            await a.send_str(json.dumps({"from": "a.x", "to": "hub.node", "payload": {"cmd": "ping"}}))
            assert (await next_json(a))["payload"] == {"cmd": "pong", "peers": 2}
            relayed = json.dumps({"from": "a.x", "to": "b.x", "payload": {"type": "request", "guid": "g"}})
            await a.send_str(relayed)
            assert await next_json(b) == json.loads(relayed)
            await a.send_str(json.dumps({"type": "hub_connect", "from": "a.x", "to": "hub.node", "payload": {}}))
            got = await next_json(a)
            assert got["type"] == "hub_ready" and got["payload"]["success"] is True
            await loop.loop.run_in_executor(None, lambda: hub.send("b.x", {"event": "sync"}, sender="hub.system"))
            got = await next_json(b)
            assert got["from"] == "hub.system" and got["payload"] == {"event": "sync"}
            await loop.loop.run_in_executor(None, lambda: hub.close("b.x", 1001))
            msg = await asyncio.wait_for(b.receive(), 5)
            assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 1001
            await a.close()

    loop.run(run())
    up = hub.upgrades[0]
    assert up.secure and up.headers["User-Agent"] == "Lumarest-Client/1.2.3"
    assert not hub.upgrades[1].secure
    first = hub.wait_for(lambda f: f.node == "a.x")
    assert first.payload == {"auth": True, "username": "u", "authToken": "t"}
    hub.wait_for(lambda f: f.payload.get("cmd") == "ping", what="ping")


def test_scripted_auth_reply_and_silence(served):
    loop, c, hub = served
    hub.auth_reply = {"error": "bad token"}

    async def run():
        async with aiohttp.ClientSession() as s:
            a = await s.ws_connect(c.urls[0] + SIGNAL, autoping=False)
            await a.send_str(auth("a.x"))
            assert (await next_json(a))["payload"] == {"error": "bad token"}
            await loop.loop.run_in_executor(None, lambda: hub.silence("a.x"))
            await a.ping(b"")
            await a.send_str(json.dumps({"from": "a.x", "to": "hub.node", "payload": {"cmd": "ping"}}))
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(a.receive(), 0.5)
            await a.close()

    loop.run(run())
