CREATE TABLE metadata_geo (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_geo (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 0;

CREATE TABLE metadata_scene (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_scene (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 1;

CREATE TABLE metadata_face (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_face (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 2;

CREATE TABLE metadata_text (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_text (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 3;

CREATE TABLE metadata_human (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_human (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 4;

CREATE TABLE metadata_similarity (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_similarity (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 5;

CREATE TABLE metadata_tag (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_tag (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 6;

CREATE TABLE metadata_encrypt (
    source_device INTEGER NOT NULL,
    asset_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    model TEXT NOT NULL,
    version INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    last_modified_time INTEGER NOT NULL,
    UNIQUE (source_device, asset_id, name, model, version)
);

INSERT INTO metadata_encrypt (source_device, asset_id, name, value, model, version, create_time, last_modified_time)
    SELECT source_device, asset_id, name, value, model, version, create_time, last_modified_time
    FROM metadata WHERE category = 7;
