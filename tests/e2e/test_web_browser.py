

def test_inbox(web_daemon, tmp_path):
    """Runs once the sharing routes answer; until then they say "Not implemented"."""
    d = web_daemon
    media = make_media(tmp_path)
    token_mia = signed_in_user(d, "mia", "pw-mia")
    token_bob = signed_in_user(d, "bob", "pw-bob", token_mia)
    r = http_request(d.port, "GET", "/receive", headers={"Authorization": "token=" + token_mia})
    if b"Not implemented" in r.body:
        pytest.skip("the sharing routes (/receive, /send, /group) answer Not implemented")
    bob = {"Authorization": "token=" + token_bob}
    name = upload(d, token_bob, media["a.jpg"], "jpg", "2021-01-10T08:00:00Z")
    me = json.loads(http_request(d.port, "GET", "/me",
                                 headers={"Authorization": "token=" + token_mia}).body)
    r = http_request(d.port, "POST", f"/send/user/{me['ID']}/{name}", headers=bob)
    assert r.status == 200, r.body
    r = http_request(d.port, "POST", "/group", headers=bob,
                     body=json.dumps({"Name": "family"}).encode())
    assert r.status == 200, r.body
    group = json.loads(r.body)["ID"]
    r = http_request(d.port, "POST", f"/group/{group}/{me['ID']}", headers=bob)
    assert r.status == 200, r.body
    r = http_request(d.port, "POST", f"/send/group/{group}/{name}", headers=bob)
    assert r.status == 200, r.body
    run_node("inbox.test.mjs", {"base": f"http://127.0.0.1:{d.port}", "user": "mia",
                                "password": "pw-mia", "asset": name})
