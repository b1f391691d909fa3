"""The label routes over the real daemon: the built-in labels and their counts over all users,
labels of a user's own, manual links by name and hash, and the refusals that store nothing."""

import json

import pytest

from conftest import query_db
from library import asset_id, error, open_library

BAD_REQUEST = error(1, "Bad Request")


@pytest.fixture
def lib(start_daemon, mount_dir, base_dir, tmp_path):
    return open_library(start_daemon, mount_dir, base_dir, tmp_path)


def links(base_dir):
    return sorted(query_db(base_dir, "SELECT asset_id, label_id, confidence "
                                     "FROM asset_album_label"))


def test_labels_and_manual_links(lib, base_dir):
    d, mia, bob = lib
    labels = mia.json("GET", "/assets/label")
    assert len(labels) == 399
    assert [l["ID"] for l in labels] == list(range(1, 400))
    assert {l["AssetsCount"] for l in labels} == {0}
    assert labels[0] == {"ID": 1, "Label": "abacus", "LabelCN": "算盘", "AssetsCount": 0}
    assert labels[267]["Label"] == "potter wheel" and labels[398]["Label"] == "zebra"

    # New labels get ids from 400 on, the same name twice included.
    for want in (400, 401):
        r = mia.req("POST", "/assets/label", {"Label": "mine", "LabelCN": "我的", "ID": 7})
        assert (r.status, r.body) == (200, f"{want}\n".encode())
    for body, status in [(b"", 500), (b"null", 400), (b"[1]", 500)]:
        r = mia.req("POST", "/assets/label", body)
        assert r.status == status, (body, r.body)
    assert len(mia.json("GET", "/assets/label")) == 401

    (n1, h1), (n2, h2) = mia.uploads(2)
    theirs, their_hash = bob.upload()
    bob.json("POST", "/assets/label/5", [theirs])

    # A manual link by name and hash of the same asset is one link with confidence 100.
    r = mia.req("POST", "/assets/label/5", [n1, h1])
    assert (r.status, r.body, r.header("Content-Length")) == (200, b"", "0")
    r = mia.req("GET", "/assets/label/5")
    assert r.body == ('[{"Name":"%s","Hash":"%s","Confidence":100}]\n' % (n1, h1)).encode()
    assert bob.json("GET", "/assets/label/5") == [
        {"Name": theirs, "Hash": their_hash, "Confidence": 100}]
    assert mia.json("GET", "/assets/label")[4]["AssetsCount"] == 2  # counted over all users
    mia.json("POST", "/assets/label/400", [n1])
    assert mia.json("GET", f"/asset/label/{asset_id(n1)}") == [
        {"ID": 400, "Confidence": 100}, {"ID": 5, "Confidence": 100}]

    # Refusals store nothing.
    before = links(base_dir)
    for body, label, status, reply in [
            ([n2, theirs], 5, 500, error(0, f"assets [{asset_id(theirs)}] not exist")),
            ([n2, "77.jpg"], 5, 500, error(0, "assets [77] not exist")),
            ([n2, n1], 5, 500, None),               # n1 is linked already
            ([n2], 9999, 400, BAD_REQUEST),         # no such label
            ([], 5, 500, None),
            (b"null", 5, 500, None),
            (b"", 5, 500, error(0, "EOF"))]:
        r = mia.req("POST", f"/assets/label/{label}", body)
        assert r.status == status, (body, label, r.body)
        if reply:
            assert r.body == reply, body
        if status == 500:
            assert b'"id": "0"' in r.body
    r = mia.req("POST", "/assets/label/x", [n2])
    assert r.status == 500 and b"invalid syntax" in r.body
    assert links(base_dir) == before

    for body in ([n1, theirs], [theirs], []):
        r = mia.req("DELETE", "/assets/label/5", body)
        assert r.status == (500 if body == [] else 400), (body, r.body)
    assert links(base_dir) == before

    # Deleting a link that is not there is no error; label -1 is every label.
    r = mia.req("DELETE", "/assets/label/5", [n2])
    assert (r.status, r.body) == (200, b"")
    mia.json("POST", "/assets/label/7", [n2])
    mia.json("DELETE", "/assets/label/5", [h1])
    assert mia.json("GET", f"/asset/label/{asset_id(n1)}") == [{"ID": 400, "Confidence": 100}]
    mia.json("DELETE", "/assets/label/-1", [n1, n2])
    assert mia.json("GET", f"/asset/label/{asset_id(n1)}") == []
    assert mia.json("GET", f"/asset/label/{asset_id(n2)}") == []

    # The labels of one asset: only the caller's, by bare id.
    assert mia.json("GET", f"/asset/label/{asset_id(theirs)}") == []
    assert bob.json("GET", f"/asset/label/{asset_id(theirs)}") == [{"ID": 5, "Confidence": 100}]
    r = mia.req("GET", f"/asset/label/{n1}")
    assert r.status == 500 and b"invalid syntax" in r.body

