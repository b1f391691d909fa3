#!/usr/bin/env python3
"""Writes migrations/sqls/dirod/17_places.sql, the country and state reference
tables, from an unpacked copy of the npm package @countrystatecity/countries.

Get the package once by hand (the build never downloads it):

    cd "$(mktemp -d)" && npm pack @countrystatecity/countries && tar xzf *.tgz
    python3 migrations/tools/gen_places.py "$PWD/package"

and update the version named in migrations/sqls/dirod/PLACES-LICENSE.md.

Package layout read here:
  package.json                      name and version (written into the header)
  dist/data/countries.json          every country (id, name, iso2, iso3,
                                    numeric_code, latitude, longitude, ...)
  dist/data/<Country>-<CC>/meta.json    the country again, with "translations"
  dist/data/<Country>-<CC>/states.json  its first-level subdivisions

Countries without a folder have no translations in the package: their
`translations` stays NULL. Rows are written sorted by id.

Usage: gen_places.py PACKAGE_DIR [17_places.sql]
"""

import json
import os
import sys

import sqlgen

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.normpath(os.path.join(HERE, "..", "sqls", "dirod", "17_places.sql"))

PACKAGE_NAME = "@countrystatecity/countries"

# Keys of the `translations` object, in the order written, each with the
# package's key for the same language.
TRANSLATION_KEYS = [
    ("kr", "ko"),
    ("br", "pt-BR"),
    ("pt", "pt"),
    ("nl", "nl"),
    ("hr", "hr"),
    ("fa", "fa"),
    ("de", "de"),
    ("es", "es"),
    ("fr", "fr"),
    ("ja", "ja"),
    ("it", "it"),
    ("cn", "zh-CN"),
]

CREATE = """\
CREATE TABLE countries (
  id mediumint(8) NOT NULL,
  name varchar(100) NOT NULL,
  iso3 char(3),
  numeric_code char(3),
  iso2 char(2),
  translations text,
  latitude decimal(10,8),
  longitude decimal(11,8)
);
CREATE TABLE states (
  id mediumint(8) NOT NULL,
  name varchar(255) NOT NULL,
  country_id mediumint(8) NOT NULL,
  country_code char(2) NOT NULL,
  fips_code varchar(255),
  iso2 varchar(255),
  latitude decimal(10,8),
  longitude decimal(11,8)
);
"""

COUNTRY_COLUMNS = ["id", "name", "iso3", "numeric_code", "iso2", "translations",
                   "latitude", "longitude"]
STATE_COLUMNS = ["id", "name", "country_id", "country_code", "fips_code", "iso2",
                 "latitude", "longitude"]


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def name_of(value, where):
    """A required name: blanks around it (the package has a stray tab or two)
    are dropped, an empty name is a fault."""
    if not isinstance(value, str) or value.strip() == "":
        raise ValueError(f"{where}: empty name {value!r}")
    return value.strip()


def code_of(value):
    """An optional code: None and blank texts become NULL."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise ValueError(f"code text expected, got {value!r}")
    value = value.strip()
    return value or None


def translations_of(meta):
    source = meta.get("translations") or {}
    picked = {}
    for key, source_key in TRANSLATION_KEYS:
        value = source.get(source_key)
        if isinstance(value, str) and value.strip():
            picked[key] = value.strip()
    if not picked:
        return None
    return json.dumps(picked, ensure_ascii=False, separators=(",", ":"))


def read_package(root):
    """Returns (version, countries, states) as lists of dicts sorted by id."""
    package = load_json(os.path.join(root, "package.json"))
    if package.get("name") != PACKAGE_NAME:
        raise ValueError(f"{root}: not the package {PACKAGE_NAME}")
    data = os.path.join(root, "dist", "data")
    countries = {c["id"]: dict(c) for c in load_json(os.path.join(data, "countries.json"))}
    states = {}
    for entry in sorted(os.listdir(data)):
        folder = os.path.join(data, entry)
        if not os.path.isdir(folder):
            continue
        meta = load_json(os.path.join(folder, "meta.json"))
        country = countries.get(meta["id"])
        if country is None or country["iso2"] != meta["iso2"]:
            raise ValueError(f"{folder}: meta.json names no country of countries.json")
        country["translations"] = translations_of(meta)
        path = os.path.join(folder, "states.json")
        if not os.path.exists(path):
            continue
        for state in load_json(path):
            if state["id"] in states:
                raise ValueError(f"{path}: state id {state['id']} listed twice")
            if state["country_id"] != country["id"] or state["country_code"] != country["iso2"]:
                raise ValueError(f"{path}: state {state['id']} names another country")
            states[state["id"]] = state
    return (package["version"],
            [countries[k] for k in sorted(countries)],
            [states[k] for k in sorted(states)])


def render(version, countries, states):
    country_rows = []
    for c in countries:
        where = f"country {c['id']}"
        country_rows.append((
            sqlgen.integer(c["id"]),
            sqlgen.text(name_of(c["name"], where)),
            sqlgen.text(code_of(c.get("iso3"))),
            sqlgen.text(code_of(c.get("numeric_code"))),
            sqlgen.text(code_of(c.get("iso2"))),
            sqlgen.text(c.get("translations")),
            sqlgen.number(c.get("latitude")),
            sqlgen.number(c.get("longitude")),
        ))
    state_rows = []
    for s in states:
        where = f"state {s['id']}"
        state_rows.append((
            sqlgen.integer(s["id"]),
            sqlgen.text(name_of(s["name"], where)),
            sqlgen.integer(s["country_id"]),
            sqlgen.text(code_of(s["country_code"])),
            sqlgen.text(code_of(s.get("fips_code"))),
            sqlgen.text(code_of(s.get("iso2"))),
            sqlgen.number(s.get("latitude")),
            sqlgen.number(s.get("longitude")),
        ))
    return (f"-- Countries and their first-level subdivisions.\n"
            f"-- Data: {PACKAGE_NAME} {version}, licensed under the Open Database License\n"
            f"-- (ODbL-1.0); see PLACES-LICENSE.md beside this file.\n"
            f"-- Generated by migrations/tools/gen_places.py; do not edit.\n"
            + CREATE
            + sqlgen.inserts("countries", COUNTRY_COLUMNS, country_rows)
            + sqlgen.inserts("states", STATE_COLUMNS, state_rows))


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    dst = argv[2] if len(argv) > 2 else DEFAULT_OUT
    try:
        version, countries, states = read_package(argv[1])
        content = render(version, countries, states)
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"gen_places: {e!r}", file=sys.stderr)
        return 1
    sqlgen.write(dst, content)
    print(f"gen_places: {PACKAGE_NAME} {version}: {len(countries)} countries, "
          f"{len(states)} states -> {dst}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
