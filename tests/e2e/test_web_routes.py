"""The browser interface's routes: the static box under /static/, the configuration script and
the four pages with their translations and footer."""

import re
import threading

import pytest

from conftest import http_request

PAGES = ["/", "/gallery", "/inbox", "/import"]
FOLDERS = ["argon2", "blueimp-gallery", "bootstrap-3.3.7", "bootstrap-4.3.1", "crypto-js-3.1.2",
           "fileupload", "heic2any", "jquery", "laphs", "load-image", "polyglot", "zip", "zuvi"]
FOOT = '<a href="https://example.org/about">About &amp; <b>us</b></a>'


@pytest.fixture
def daemon(start_daemon):
    return start_daemon(env={"REZID_FOOT_HTML": FOOT})


def test_static_files(daemon):
    r = http_request(daemon.port, "GET", "/static/zuvi/js/login.js")
    assert r.status == 200
    assert r.header("Content-Type") == "text/javascript; charset=utf-8"
    assert b"function login(" in r.body
    last_modified = r.header("Last-Modified")
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", last_modified)

    r = http_request(daemon.port, "GET", "/static/zuvi/js/login.js",
                     headers={"If-Modified-Since": last_modified})
    assert r.status == 304 and r.body == b""

    r = http_request(daemon.port, "GET", "/static/zuvi/js/login.js",
                     headers={"Range": "bytes=0-9"})
    assert r.status == 206 and len(r.body) == 10
    assert r.header("Content-Range").startswith("bytes 0-9/")

    r = http_request(daemon.port, "GET", "/static/zuvi")
    assert r.status == 301 and r.header("Location") == "zuvi/"

    r = http_request(daemon.port, "GET", "/static/")
    assert r.status == 200 and r.header("Content-Type") == "text/html; charset=utf-8"
    listed = re.findall(r'<a href="([^"]*)">', r.body.decode())
    assert listed == [f + "/" for f in FOLDERS]

    r = http_request(daemon.port, "GET", "/static/zuvi/js/nothing.js")
    assert r.status == 404 and r.body == b"404 page not found\n"

    # The salt suffix is the daemon's own, written in at build time.
    r = http_request(daemon.port, "GET", "/static/argon2/calc.js")
    assert b'"@dirodweb.photobox"' in r.body
    r = http_request(daemon.port, "GET", "/static/argon2/argon2.wasm")
    assert r.status == 200 and r.header("Content-Type") == "application/wasm"
    assert r.body[:4] == b"\0asm"


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_conf_js(daemon, method):
    r = http_request(daemon.port, method, "/static/zuvi/js/conf.js")
    assert r.status == 200
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") is None
    assert r.body.startswith(b"\n\n") and b"\nvar CONFIG = {" in r.body
    for member in [b'LOGIN_URI: "login"', b'ASSERT_URI: "asset"', b"getInboxPreviewUrl"]:
        assert member in r.body


@pytest.mark.parametrize("header,texts", [
    ("zh-CN,zh;q=0.9,en;q=0.8", ["<title>登陆</title>", 'value="提交"', "登陆表单", "用户名"]),
    ("fr", ["<title>Login</title>", 'value="Submit"', "Login form", "Username"]),
    ("en;q=0.5,zh;q=0.8", ["<title>登陆</title>"]),
    ("zh;q=x", ["<title>Login</title>", 'value="Submit"']),
    (None, ["<title>Login</title>", 'value="Submit"']),
])
def test_login_page_language(daemon, header, texts):
    headers = {"Accept-Language": header} if header is not None else {}
    r = http_request(daemon.port, "GET", "/", headers=headers)
    assert r.status == 200
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    page = r.body.decode()
    for t in texts:
        assert t in page


def test_pages(daemon):
    for path in PAGES:
        r = http_request(daemon.port, "GET", path)
        assert r.status == 200, path
        page = r.body.decode()
        assert "<!--" not in page and "{{" not in page, path
        assert page.rstrip().endswith(
            f'<div style="text-align:center;padding:0;margin:0"><br>{FOOT}</div>\n</body>\n</html>'), path
        # No page loads anything from another host: every script, style and icon is ours.
        for src in re.findall(r'<script src="([^"]*)"', page) + re.findall(
                r'<link rel="[^"]*" (?:type="[^"]*" )?href="([^"]*)"', page):
            assert not src.startswith(("http", "//")), (path, src)
            if src.endswith("conf.js"):
                continue
            f = http_request(daemon.port, "GET", "/" + src)
            assert f.status == 200, (path, src)

    r = http_request(daemon.port, "HEAD", "/import")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert http_request(daemon.port, "HEAD", "/gallery").status == 405


def test_pages_without_footer(start_daemon):
    d = start_daemon()
    page = http_request(d.port, "GET", "/inbox").body.decode()
    assert '<div style="text-align:center;padding:0;margin:0"><br></div>' in page


def test_concurrent_languages(daemon):
    results = {}

    def fetch(i):
        header = "zh-CN,zh;q=0.9" if i % 2 else "en-US"
        results[i] = http_request(daemon.port, "GET", "/", headers={"Accept-Language": header})

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in results.items():
        want = "<title>登陆</title>" if i % 2 else "<title>Login</title>"
        assert want in r.body.decode(), i
    assert len(results) == 50
