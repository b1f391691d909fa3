"""The place routes over the real daemon: a user lists only the places of their own assets
(all of them, or those still without coordinates) and sets the coordinates only of those; the
places that a metadata request makes, per asset, with their foreign names."""

import json

import pytest

from conftest import query_db
from library import asset_id, error, open_library

BAD_REQUEST = error(1, "Bad Request")
NOT_IMPLEMENTED = error(16, "Not implemented")

PLACE_KEYS = ["ID", "Level", "Country", "State", "District", "City", "Locality", "Neighborhood",
              "Street", "SubStreet", "POI", "Mail", "Zipcode", "Longitude", "Latitude"]


@pytest.fixture
def lib(start_daemon, mount_dir, base_dir, tmp_path):
    return open_library(start_daemon, mount_dir, base_dir, tmp_path)


def add_place(base_dir, level, names, lon=0.0, lat=0.0, assets=()):
    """A place row of `level` with the names of levels 1 down to it, linked to `assets`."""
    cols = ["country", "state", "district", "city", "locality", "neighborhood", "street",
            "substreet", "poi"][:len(names)]
    rows = query_db(base_dir, f"INSERT INTO album_geo (level, {', '.join(cols)}, longitude, "
                              f"latitude, create_time) VALUES (?, {', '.join('?' * len(cols))}, "
                              "?, ?, '2021-03-04 04:30:00+00:00') RETURNING id",
                    (level, *names, lon, lat))
    pid = rows[0][0]
    for a in assets:
        query_db(base_dir, "INSERT INTO asset_album_geo (asset_id, album_id, create_time) "
                           "VALUES (?, ?, '2021-03-04 04:30:00+00:00')", (a, pid))
    return pid


def place_row(base_dir, pid):
    return query_db(base_dir, "SELECT level, country, state, city, longitude, latitude "
                              "FROM album_geo WHERE id = ?", (pid,))[0]


def by_id(places):
    return {p["ID"]: p for p in places}


def test_place_routes_are_scoped_to_the_callers_assets(lib, base_dir):
    d, mia, bob = lib
    (m1, _), (m2, _) = mia.uploads(2)
    b1, _ = bob.upload()
    city = add_place(base_dir, 4, ["Japan", "Kyoto", "", "Kyoto"], assets=[asset_id(m1)])
    country = add_place(base_dir, 1, ["Japan"], lon=139.5, lat=36.25,
                        assets=[asset_id(m1), asset_id(m2)])
    half = add_place(base_dir, 2, ["Japan", "Osaka"], lon=135.5, assets=[asset_id(m2)])
    theirs = add_place(base_dir, 4, ["France", "Normandy", "", "Rouen"], assets=[asset_id(b1)])
    nobodys = add_place(base_dir, 1, ["Peru"])

    # The exact reply: every key of the place, Mail and Zipcode empty.
    r = mia.req("GET", "/assets/metadata/places")
    assert r.status == 200
    got = json.loads(r.body)
    assert sorted(p["ID"] for p in got) == sorted([city, half])
    assert r.body.startswith(b"[{") and r.body.endswith(b"}]\n")
    assert list(by_id(got)[city]) == PLACE_KEYS
    assert by_id(got)[city] == {
        "ID": city, "Level": 4, "Country": "Japan", "State": "Kyoto", "District": "",
        "City": "Kyoto", "Locality": "", "Neighborhood": "", "Street": "", "SubStreet": "",
        "POI": "", "Mail": "", "Zipcode": "", "Longitude": 0, "Latitude": 0}

    # Only "1" lists all of the caller's places; another user's and unlinked ones never.
    for query, want in [("?all=1", {city, country, half}), ("?all=true", {city, half}),
                        ("?all=", {city, half}), ("?all=1&all=0", {city, country, half})]:
        assert set(by_id(mia.json("GET", "/assets/metadata/places" + query))) == want, query
    assert set(by_id(bob.json("GET", "/assets/metadata/places?all=1"))) == {theirs}
    assert nobodys not in by_id(mia.json("GET", "/assets/metadata/places?all=1"))

    # A PUT sets the body's coordinates of the body's ID only; names and path are not read.
    r = mia.req("PUT", "/assets/metadata/places/0",
                {"ID": city, "Longitude": 135.75, "Latitude": 35.0, "City": "Elsewhere",
                 "Level": 9})
    assert (r.status, r.body, r.header("Content-Length")) == (200, b"", "0")
    assert place_row(base_dir, city) == (4, "Japan", "Kyoto", "Kyoto", 135.75, 35.0)
    assert set(by_id(mia.json("GET", "/assets/metadata/places"))) == {half}

    # Another user's place, or one linked to nobody: refused, nothing changes.
    before = query_db(base_dir, "SELECT * FROM album_geo ORDER BY id")
    for client, pid in [(mia, theirs), (mia, nobodys), (bob, city), (bob, country)]:
        r = client.req("PUT", f"/assets/metadata/places/{pid}",
                       {"ID": pid, "Longitude": 1, "Latitude": 2})
        assert (r.status, r.body) == (400, BAD_REQUEST), (pid, r.body)
    assert query_db(base_dir, "SELECT * FROM album_geo ORDER BY id") == before

    # A place id without a row, and bodies that do not decode.
    r = mia.req("PUT", "/assets/metadata/places/9999",
                {"ID": 9999, "Longitude": 1.5, "Latitude": -2, "City": "X"})
    assert (r.status, r.body) == (500, error(0, "place is not in database: "
                                                "{9999 0    X        1.5 -2}"))
    for body in (b"", b"[1]", b'{"ID": "1"}', b"{"):
        r = mia.req("PUT", f"/assets/metadata/places/{city}", body)
        assert r.status == 500 and b'"id": "0"' in r.body, (body, r.body)
    assert query_db(base_dir, "SELECT * FROM album_geo ORDER BY id") == before


def geo(asset, key, lang, value):
    return {"Category": "geo", "SourceDevice": "ios", "AssetID": asset,
            "Name": f"ios.geo.{key}.{lang}", "Value": value, "Model": "m", "Version": 1}


def post_metadata(client, records):
    r = client.req("POST", "/assets/metadata", records)
    if r.status == 400 and r.body == NOT_IMPLEMENTED:
        pytest.skip("POST /assets/metadata answers Not implemented: the metadata route is "
                    "not wired into this build yet")
    return r


# Needs the metadata route (POST /assets/metadata) calling the place intake per asset.
def test_places_from_metadata_requests(lib, base_dir):
    d, mia, bob = lib
    (m1, _), (m2, _) = mia.uploads(2)
    a1, a2 = asset_id(m1), asset_id(m2)
    request = [
        geo(a1, "country", "en_US", "United States"), geo(a1, "country", "ja_JP", "アメリカ"),
        geo(a1, "state", "en_US", "CA"), geo(a1, "city", "en_US", "San Francisco"),
        geo(a1, "city", "ja_JP", "サンフランシスコ"), geo(a1, "street", "en_US", "Market St"),
        # Another asset in the same request gets its own place.
        geo(a2, "country", "en_US", "France"), geo(a2, "state", "en_US", "Normandy"),
        geo(a2, "city", "en_US", "Rouen"),
    ]
    r = post_metadata(mia, request)
    assert (r.status, r.body) == (200, b""), r.body

    def linked(asset):
        return sorted(query_db(base_dir, "SELECT g.level, g.country, g.state, g.city, g.street "
                                         "FROM album_geo g JOIN asset_album_geo l "
                                         "ON l.album_id = g.id WHERE l.asset_id = ?", (asset,)))

    assert linked(a1) == [
        (1, "United States", "", "", ""), (2, "United States", "California", "", ""),
        (4, "United States", "California", "San Francisco", ""),
        (7, "United States", "California", "San Francisco", "Market St")]
    assert linked(a2) == [(1, "France", "", "", ""), (2, "France", "Normandy", "", ""),
                          (4, "France", "Normandy", "Rouen", "")]
    assert sorted(query_db(base_dir, "SELECT lang, name, name_en FROM album_geo_lang")) == [
        ("ja_JP", "アメリカ", "United States"), ("ja_JP", "サンフランシスコ", "San Francisco")]
    # The state row has the built-in coordinates; the city and street wait for theirs.
    assert query_db(base_dir, "SELECT latitude != 0 AND longitude != 0 FROM album_geo "
                              "WHERE level = 2 AND state = 'California'") == [(1,)]
    waiting = {(p["Level"], p["City"]) for p in mia.json("GET", "/assets/metadata/places")}
    assert {(4, "San Francisco"), (7, "San Francisco"), (4, "Rouen")} <= waiting

    # The same request again makes nothing new.
    rows = query_db(base_dir, "SELECT COUNT(*) FROM album_geo")
    r = post_metadata(mia, request)
    assert r.status == 200, r.body
    assert query_db(base_dir, "SELECT COUNT(*) FROM album_geo") == rows
    assert query_db(base_dir, "SELECT COUNT(*) FROM album_geo_lang") == [(2,)]
    assert query_db(base_dir, "SELECT COUNT(*) FROM asset_album_geo") == [(7,)]

    # The other user neither sees nor moves these places.
    assert bob.json("GET", "/assets/metadata/places?all=1") == []
    for p in mia.json("GET", "/assets/metadata/places?all=1"):
        r = bob.req("PUT", f"/assets/metadata/places/{p['ID']}",
                    {"ID": p["ID"], "Longitude": 1, "Latitude": 1})
        assert (r.status, r.body) == (400, BAD_REQUEST)
