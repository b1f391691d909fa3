CREATE TABLE album_geo (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    level int DEFAULT 1,
    alias TEXT DEFAULT '',
    country TEXT DEFAULT '',
    state TEXT DEFAULT '',
    district TEXT DEFAULT '',
    city TEXT DEFAULT '',
    locality TEXT DEFAULT '',
    neighborhood TEXT DEFAULT '',
    street TEXT DEFAULT '',
    substreet TEXT DEFAULT '',
    poi TEXT DEFAULT '',
    longitude REAL DEFAULT 0,
    latitude REAL DEFAULT 0,
    create_time INTEGER NOT NULL
);

CREATE TABLE album_geo_lang (
    lang TEXT DEFAULT '',
    name TEXT DEFAULT '',
    name_en TEXT DEFAULT ''
);

CREATE TABLE asset_album_geo (
    asset_id INTEGER NOT NULL,
    album_id INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    UNIQUE (asset_id, album_id)
);
