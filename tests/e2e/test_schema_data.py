"""The data-carrying schema statements: the scene labels (15) and the country
and state reference tables (17), loaded into an in-memory SQLite database the
way the migrator runs them, plus the generators that write them."""

import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SQLS = ROOT / "migrations" / "sqls" / "dirod"
TOOLS = ROOT / "migrations" / "tools"
LABELS_SQL = SQLS / "15_labels.sql"
PLACES_SQL = SQLS / "17_places.sql"

TRANSLATION_KEYS = {"kr", "br", "pt", "nl", "hr", "fa", "de", "es", "fr", "ja", "it", "cn"}


def load(*paths):
    db = sqlite3.connect(":memory:")
    for path in paths:
        db.executescript(path.read_text(encoding="utf-8"))
    return db


@pytest.fixture(scope="module")
def db():
    conn = load(LABELS_SQL, PLACES_SQL)
    yield conn
    conn.close()


def columns(db, table):
    return [(r[1], r[2], r[3], r[4]) for r in db.execute(f"PRAGMA table_info({table})")]


# --- statement 15: labels -------------------------------------------------

def test_label_tables_have_the_schema_columns(db):
    assert columns(db, "label") == [
        ("id", "INTEGER", 0, None),
        ("label", "TEXT", 1, None),
        ("label_cn", "TEXT", 1, None),
        ("create_time", "INTEGER", 0, "current_timestamp"),
    ]
    assert columns(db, "asset_album_label") == [
        ("asset_id", "INTEGER", 1, None),
        ("label_id", "INTEGER", 1, None),
        ("confidence", "REAL", 1, None),
        ("create_time", "INTEGER", 0, "current_timestamp"),
    ]


def test_builtin_labels_are_numbered_by_sorted_name(db):
    rows = db.execute("SELECT id, label, label_cn, create_time FROM label ORDER BY id").fetchall()
    assert [r[0] for r in rows] == list(range(1, 400))
    names = [r[1] for r in rows]
    # The scene labelling numbers the same names in ascending byte order.
    assert names == sorted(names, key=lambda s: s.encode())
    assert len(set(names)) == 399
    for _, label, label_cn, create_time in rows:
        assert label and label == label.strip()
        assert label_cn and label_cn == label_cn.strip()
        assert create_time  # the column default, the migration's time
    known = {r[0]: (r[1], r[2]) for r in rows}
    assert known[1] == ("abacus", "算盘")
    assert known[4] == ("alligator", "鳄鱼")
    assert known[80] == ("cat", "猫")
    assert known[109] == ("crocodile", "鳄鱼")
    assert known[121][0] == "dog"
    assert known[268][0] == "potter wheel"
    assert known[399] == ("zebra", "斑马")
    assert known[178][1] == known[207][1]  # ignore and loup share one name


def test_new_labels_follow_the_builtin_ids():
    conn = load(LABELS_SQL)
    conn.execute("INSERT INTO label (label, label_cn) VALUES ('dog', '狗')")
    conn.execute("INSERT INTO label (label, label_cn) VALUES ('dog', '狗')")
    ids = [r[0] for r in conn.execute("SELECT id FROM label WHERE label = 'dog' ORDER BY id")]
    assert ids == [121, 400, 401]


def test_a_link_is_unique_per_asset_and_label():
    conn = load(LABELS_SQL)
    conn.execute("INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES (5, 47, 100.0)")
    conn.execute("INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES (5, 80, 0.5)")
    with pytest.raises(sqlite3.IntegrityError, match="UNIQUE"):
        conn.execute("INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES (5, 47, 1.0)")


@pytest.mark.parametrize("path", [LABELS_SQL, PLACES_SQL], ids=["labels", "places"])
def test_statement_fails_on_a_database_that_has_it(path):
    conn = load(path)
    with pytest.raises(sqlite3.OperationalError, match="already exists"):
        conn.executescript(path.read_text(encoding="utf-8"))


# --- statement 17: countries and states -----------------------------------

def test_place_tables_have_the_schema_columns(db):
    assert columns(db, "countries") == [
        ("id", "mediumint(8)", 1, None),
        ("name", "varchar(100)", 1, None),
        ("iso3", "char(3)", 0, None),
        ("numeric_code", "char(3)", 0, None),
        ("iso2", "char(2)", 0, None),
        ("translations", "TEXT", 0, None),
        ("latitude", "decimal(10,8)", 0, None),
        ("longitude", "decimal(11,8)", 0, None),
    ]
    assert columns(db, "states") == [
        ("id", "mediumint(8)", 1, None),
        ("name", "varchar(255)", 1, None),
        ("country_id", "mediumint(8)", 1, None),
        ("country_code", "char(2)", 1, None),
        ("fips_code", "varchar(255)", 0, None),
        ("iso2", "varchar(255)", 0, None),
        ("latitude", "decimal(10,8)", 0, None),
        ("longitude", "decimal(11,8)", 0, None),
    ]
    indexes = db.execute("SELECT name FROM sqlite_master WHERE type = 'index' "
                         "AND tbl_name IN ('countries', 'states')").fetchall()
    assert indexes == []


def test_countries(db):
    rows = db.execute("SELECT id, name, iso3, numeric_code, iso2, translations, latitude, "
                      "longitude FROM countries ORDER BY id").fetchall()
    assert len(rows) == 250
    assert len({r[0] for r in rows}) == 250
    assert len({r[1] for r in rows}) == 250
    assert len({r[4] for r in rows}) == 250
    with_translations = 0
    for ident, name, iso3, numeric, iso2, translations, lat, lon in rows:
        assert name and name == name.strip(), ident
        assert isinstance(iso2, str) and len(iso2) == 2 and iso2.isupper(), ident
        assert isinstance(iso3, str) and len(iso3) == 3 and iso3.isupper(), ident
        # Numeric codes are text: leading zeros stay.
        assert isinstance(numeric, str) and len(numeric) == 3 and numeric.isdigit(), ident
        assert isinstance(lat, (int, float)) and -90 <= lat <= 90, ident
        assert isinstance(lon, (int, float)) and -180 <= lon <= 180, ident
        if translations is not None:
            names = json.loads(translations)
            assert names and set(names) <= TRANSLATION_KEYS, ident
            assert all(isinstance(v, str) and v for v in names.values()), ident
            with_translations += 1
    assert with_translations >= 229
    afghanistan = db.execute("SELECT iso3, numeric_code, iso2, latitude, longitude, translations "
                             "FROM countries WHERE name = 'Afghanistan'").fetchone()
    assert afghanistan[:5] == ("AFG", "004", "AF", 33, 65)
    assert json.loads(afghanistan[5])["cn"] == "阿富汗"


def test_states(db):
    assert db.execute("SELECT count(*) FROM states").fetchone()[0] >= 4961
    assert db.execute("SELECT count(DISTINCT id) = count(*) FROM states").fetchone()[0] == 1
    orphans = db.execute("SELECT s.id FROM states s LEFT JOIN countries c ON c.id = s.country_id "
                         "WHERE c.id IS NULL OR c.iso2 != s.country_code").fetchall()
    assert orphans == []
    blank = db.execute("SELECT id FROM states WHERE name = '' OR name != trim(name, ' ' || char(9)) "
                       "OR iso2 IS NULL OR iso2 = '' OR country_code = ''").fetchall()
    assert blank == []
    out_of_range = db.execute("SELECT id FROM states WHERE typeof(latitude) NOT IN "
                              "('integer', 'real', 'null') OR abs(latitude) > 90 "
                              "OR abs(longitude) > 180").fetchall()
    assert out_of_range == []
    # Most subdivisions carry coordinates; a handful in the data set have none.
    assert db.execute("SELECT count(*) FROM states WHERE latitude IS NULL").fetchone()[0] < 20
    # Names with apostrophes survive the quoting.
    assert db.execute("SELECT count(*) FROM states WHERE name LIKE '%''%'").fetchone()[0] > 0


@pytest.mark.parametrize("country,state,expected", [
    ("India", "AP", "Andhra Pradesh"),           # a subdivision code becomes its name
    ("India", "Andhra Pradesh", "Andhra Pradesh"),
    ("United States", "CA", "California"),
    ("Germany", "BY", "Bavaria"),
])
def test_state_lookup_by_name_or_code(db, country, state, expected):
    row = db.execute(
        "SELECT s.name, s.latitude, s.longitude FROM states s "
        "WHERE (s.name = ? OR s.iso2 = ?) "
        "AND s.country_id = (SELECT id FROM countries WHERE name = ?)",
        (state, state, country)).fetchone()
    assert row is not None and row[0] == expected
    assert row[1] is not None and row[2] is not None


# --- the generators ---------------------------------------------------------

def run_tool(*args):
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True)


def test_labels_sql_is_what_the_generator_writes(tmp_path):
    out = tmp_path / "15.sql"
    result = run_tool(TOOLS / "gen_labels.py", TOOLS / "labels.tsv", out)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == LABELS_SQL.read_bytes()


@pytest.mark.parametrize("mutate,reason", [
    (lambda rows: rows[:-1], "398 labels"),
    (lambda rows: [rows[1], rows[0]] + rows[2:], "ids out of order"),
    (lambda rows: [rows[0].replace("算盘", "")] + rows[1:], "empty Chinese name"),
    (lambda rows: [rows[0], rows[1].replace("acorn", "abacus")] + rows[2:], "name not ascending"),
])
def test_label_generator_refuses_a_broken_table(tmp_path, mutate, reason):
    lines = (TOOLS / "labels.tsv").read_text(encoding="utf-8").splitlines()
    broken = tmp_path / "labels.tsv"
    broken.write_text("\n".join([lines[0]] + mutate(lines[1:])) + "\n", encoding="utf-8")
    result = run_tool(TOOLS / "gen_labels.py", broken, tmp_path / "out.sql")
    assert result.returncode == 1, reason
    assert not (tmp_path / "out.sql").exists()


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, ensure_ascii=False), encoding="utf-8")


@pytest.fixture
def tiny_package(tmp_path):
    """A two-country stand-in for the npm package, with the awkward cases:
    quotes in names, a stray tab, missing coordinates, a country without a
    folder (so without translations), rows out of id order."""
    root = tmp_path / "package"
    write_json(root / "package.json", {"name": "@countrystatecity/countries", "version": "0.0.1"})
    data = root / "dist" / "data"
    write_json(data / "countries.json", [
        {"id": 7, "name": "Côte d'Ivoire", "iso2": "CI", "iso3": "CIV", "numeric_code": "384",
         "latitude": "8.00000000", "longitude": "-5.00000000"},
        {"id": 3, "name": "Nowhere", "iso2": "NW", "iso3": "NWH", "numeric_code": "004",
         "latitude": "-1.50000000", "longitude": "2.25000000"},
    ])
    write_json(data / "Ivory_Coast-CI" / "meta.json", {
        "id": 7, "name": "Côte d'Ivoire", "iso2": "CI",
        "translations": {"ko": "코트디부아르", "pt-BR": "Costa do Marfim", "br": "Aod an Olifant",
                         "zh-CN": "科特迪瓦", "fr": "Côte d'Ivoire", "ru": "Кот-д’Ивуар"}})
    write_json(data / "Ivory_Coast-CI" / "states.json", [
        {"id": 20, "name": "Lagunes\t", "country_id": 7, "country_code": "CI", "fips_code": None,
         "iso2": "LG", "latitude": None, "longitude": None},
        {"id": 10, "name": "Zanzan 'Est'", "country_id": 7, "country_code": "CI",
         "fips_code": "CI09", "iso2": "ZZ", "latitude": "8.08", "longitude": "-3.0"},
    ])
    return root


def test_place_generator_quotes_maps_and_sorts(tmp_path, tiny_package):
    out = tmp_path / "17.sql"
    result = run_tool(TOOLS / "gen_places.py", tiny_package, out)
    assert result.returncode == 0, result.stderr
    conn = load(out)
    countries = conn.execute("SELECT id, name, numeric_code, translations, latitude, longitude "
                             "FROM countries").fetchall()
    assert [c[:3] for c in countries] == [(3, "Nowhere", "004"), (7, "Côte d'Ivoire", "384")]
    assert countries[0][3] is None
    assert countries[0][4:] == (-1.5, 2.25)
    assert json.loads(countries[1][3]) == {"kr": "코트디부아르", "br": "Costa do Marfim",
                                           "fr": "Côte d'Ivoire", "cn": "科特迪瓦"}
    states = conn.execute("SELECT id, name, country_id, country_code, fips_code, iso2, latitude, "
                          "longitude FROM states").fetchall()
    assert states == [(10, "Zanzan 'Est'", 7, "CI", "CI09", "ZZ", 8.08, -3),
                      (20, "Lagunes", 7, "CI", None, "LG", None, None)]
    again = tmp_path / "17-again.sql"
    assert run_tool(TOOLS / "gen_places.py", tiny_package, again).returncode == 0
    assert again.read_bytes() == out.read_bytes()


def test_place_generator_refuses_a_state_of_another_country(tmp_path, tiny_package):
    path = tiny_package / "dist" / "data" / "Ivory_Coast-CI" / "states.json"
    states = json.loads(path.read_text(encoding="utf-8"))
    states[0]["country_code"] = "NW"
    write_json(path, states)
    result = run_tool(TOOLS / "gen_places.py", tiny_package, tmp_path / "out.sql")
    assert result.returncode == 1
    assert not (tmp_path / "out.sql").exists()
