"""GET /system/ccheck before any consistency check: the report's header alone, with the zero
start time in the daemon's zone, in full form; nothing in plain form; the stored failure for a
caller without a valid token."""

import re

import pytest

from conftest import add_user, basic_auth, http_request

INVALID_TOKEN = b'{"id": "4", "text": "Invalid Token"}\n'
# The zero time in Asia/Kolkata (the suite's TZ) is local mean time, +05:53:28.
EMPTY_REPORT = (b"Scan start at 0001-01-01 05:53:28 +0553 LMT\n"
                b"Total scan time: 0s\n"
                b"Total check time: 0s\n")


# A backup time of two parts: no maintenance loop, so no check runs before the test looks.
NO_LOOP = ("--backup-time", "02:00")


@pytest.fixture
def with_user(start_daemon, base_dir):
    d = start_daemon(*NO_LOOP)
    assert d.stop() == 0
    add_user(base_dir, "mia", "pw")
    return start_daemon(*NO_LOOP)


def login(port):
    r = http_request(port, "GET", "/login", headers={"Authorization": basic_auth("mia", "pw", "phone")})
    assert r.status == 200, r.body
    return re.fullmatch(rb'\{"Token":"([0-9a-f]{32})".*\n', r.body).group(1).decode()


@pytest.mark.parametrize("query, body", [
    ("", EMPTY_REPORT),
    ("?plain=1", b""),
    ("?plain=1&plain=0", b""),       # only the first value counts
    ("?plain=0&plain=1", EMPTY_REPORT),
    ("?plain=true", EMPTY_REPORT),
    ("?plain=01", EMPTY_REPORT),
    ("?plain=", EMPTY_REPORT),
])
def test_report_before_any_check(with_user, query, body):
    token = login(with_user.port)
    r = http_request(with_user.port, "GET", "/system/ccheck" + query,
                     headers={"Authorization": f"token={token}"})
    assert (r.status, r.body) == (200, body)


@pytest.mark.parametrize("headers", [{}, {"Authorization": "token=" + "0" * 32}])
def test_report_needs_a_valid_token(with_user, headers):
    r = http_request(with_user.port, "GET", "/system/ccheck", headers=headers)
    assert (r.status, r.body) == (401, INVALID_TOKEN)


def seed_tool(dirod_bin):
    """The seeding test binary beside the daemon's build (tests/unit/ccheck_library.h)."""
    from pathlib import Path
    tool = Path(dirod_bin).resolve().parents[2] / "handler" / "handler_ccheck_test"
    return tool if tool.exists() else None


def test_seeded_library_starts_and_reports_nothing_before_a_check(dirod_bin, base_dir,
                                                                  start_daemon):
    """The consistency check's seeded library (the maintenance loop's end-to-end test runs its
    check through POST and GET) is a base the daemon starts on as it is."""
    import os
    import subprocess
    tool = seed_tool(dirod_bin)
    if tool is None:
        pytest.skip("no handler_ccheck_test beside the daemon")
    env = dict(os.environ, DIROD_CCHECK_SEED_DIR=str(base_dir))
    subprocess.run([str(tool), "--gtest_filter=CcheckSeed.*"], env=env, check=True,
                   capture_output=True, timeout=120)
    expected = (base_dir / "ccheck_expected_plain.txt").read_text()
    assert expected.startswith("--------------- ann ---------------\n")
    d = start_daemon(*NO_LOOP)
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("ann", "pw", "phone")})
    assert r.status == 200, r.body
    token = re.fullmatch(rb'\{"Token":"([0-9a-f]{32})".*\n', r.body).group(1).decode()
    r = http_request(d.port, "GET", "/system/ccheck", headers={"Authorization": f"token={token}"})
    assert (r.status, r.body) == (200, EMPTY_REPORT)
