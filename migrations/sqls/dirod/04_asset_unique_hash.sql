CREATE TABLE asset_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    year INTEGER NOT NULL,
    month INTEGER NOT NULL,
    day INTEGER NOT NULL,
    ext_id INTEGER NOT NULL,
    hash TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    upload_time INTEGER NOT NULL,
    UNIQUE (user_id, hash)
);

INSERT INTO asset_new SELECT * FROM asset;

DELETE FROM sqlite_sequence WHERE name = 'asset_new';
INSERT INTO sqlite_sequence (name, seq) SELECT 'asset_new', seq FROM sqlite_sequence WHERE name = 'asset';

DROP TABLE asset;

ALTER TABLE asset_new RENAME TO asset;

ALTER TABLE asset ADD COLUMN latitude REAL DEFAULT 0.0;
ALTER TABLE asset ADD COLUMN longitude REAL DEFAULT 0.0;
