"""Fixtures for the black-box tests: test hosts in network namespaces, the stand-in central service and
the agent binary. Every host, process and namespace a test makes is removed when it ends, pass or fail."""

import os
import signal
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "testing", "winsim"))

from testing.lab import netns  # noqa: E402
from testing.lab.certs import TestCA  # noqa: E402

_missing = None


def pytest_configure(config):
    global _missing
    config.addinivalue_line("markers", "needs_hosts: makes test hosts without the lab fixture")
    config.addinivalue_line("markers", "time_limit(seconds): overrides the per-test limit")
    _missing = netns.missing_prerequisites()
    if _missing is None:
        netns.become_subreaper()
        netns.sweep_stale()
        # A time-out's SIGTERM unwinds like Ctrl-C, so that fixtures still remove their hosts.
        signal.signal(signal.SIGTERM, _interrupt)


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_terminal_summary(terminalreporter):
    if _missing:
        terminalreporter.write_line(f"lumarest e2e: tests that need test hosts were skipped: {_missing}")


def pytest_report_header(config):
    if _missing:
        return f"lumarest e2e: skipped: {_missing}"
    return f"lumarest e2e: agent from {os.environ.get('LUMAREST_BIN_DIR') or '(LUMAREST_BIN_DIR not set)'}"


def pytest_collection_modifyitems(config, items):
    if _missing:
        skip = pytest.mark.skip(reason=f"test hosts unavailable: {_missing}")
        for item in items:
            if "needs_hosts" in item.keywords or "lab" in getattr(item, "fixturenames", ()):
                item.add_marker(skip)


DEFAULT_TIME_LIMIT = 120


class TimeLimitExceeded(Exception):
    pass


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    # Every wait has its own deadline; this bounds a test that hangs anyway. Fixtures still clean up.
    mark = item.get_closest_marker("time_limit")
    limit = mark.args[0] if mark else DEFAULT_TIME_LIMIT

    def expired(signum, frame):
        raise TimeLimitExceeded(f"test ran past its limit of {limit}s")
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(int(limit))
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def pytest_sessionfinish(session, exitstatus):
    if _missing is None:
        left = netns.our_namespaces()
        if left:
            # Never leave a namespace behind, whatever a test did; but a leak is a failure.
            for name in left:
                netns.stop_pids(netns._netns_pids(name), grace=1)
                netns.sh(netns.IP, "netns", "del", name, check=False)
            print(f"\nlumarest e2e: FAILED: namespaces left behind by the tests: {left}")
            session.exitstatus = 1
        netns.reap_orphans()


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return TestCA(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture
def lab(tmp_path, test_ca):
    """A fresh lab: the sink with the public stand-ins; add hosts with lab.add_host(name)."""
    with netns.Lab(str(tmp_path / "lab"), ca=test_ca) as lb:
        yield lb


@pytest.fixture
def host(lab):
    return lab.add_host("host1")


@pytest.fixture
def central(lab):
    return lab.start_central()


@pytest.fixture
def agent_bin():
    d = os.environ.get("LUMAREST_BIN_DIR", "")
    path = os.path.join(d, "lumarest")
    if not d or not os.access(path, os.X_OK):
        # A missing binary is a broken build, not a reason to skip.
        pytest.fail(f"the lumarest binary is not built (LUMAREST_BIN_DIR={d!r})")
    return path
