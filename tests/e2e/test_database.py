"""The database file as other programs see it: one assets.db in WAL mode with its -wal and -shm
beside it while the daemon runs, readable (and writable) from outside meanwhile, folded back
into the one file at shutdown; an old file moved into var takes its WAL along."""

import contextlib
import gc
import json
import shutil
import sqlite3

from conftest import add_user, basic_auth, http_request


def query(base_dir, sql, args=()):
    """Like conftest's query_db, but the connection is closed at once: a connection left open
    would be the last one to close, and the WAL would stay beside the file."""
    with contextlib.closing(sqlite3.connect(base_dir / "var" / "assets.db", timeout=10)) as db:
        with db:
            return db.execute(sql, args).fetchall()


def test_outside_programs_see_commits_while_the_daemon_runs(start_daemon, base_dir):
    d = start_daemon()
    assert d.stop() == 0
    add_user(base_dir, "ann", "pw")
    d = start_daemon()
    var = base_dir / "var"
    assert (var / "assets.db-wal").is_file() and (var / "assets.db-shm").is_file()
    assert query(base_dir, "PRAGMA journal_mode") == [("wal",)]

    r = http_request(d.port, "GET", "/login",
                     headers={"Authorization": basic_auth("ann", "pw", "phone")})
    assert r.status == 200, r.body
    token = json.loads(r.body)["Token"]
    # The login's commit is there for another process at once.
    assert query(base_dir, "SELECT count(*) FROM token WHERE token = ?", (token,)) == [(1,)]

    # A change made from outside shows in the daemon's next read.
    moved = str(base_dir / "users" / "ann-moved")
    query(base_dir, "UPDATE user SET home_dir = ? WHERE user_name = 'ann'", (moved,))
    r = http_request(d.port, "GET", "/me", headers={"Authorization": f"token={token}"})
    assert r.status == 200, r.body
    assert json.loads(r.body)["HomeDir"] == moved

    gc.collect()  # conftest's helpers leave their connections to the collector
    assert d.stop() == 0
    assert not (var / "assets.db-wal").exists(), "the WAL is folded back at shutdown"
    assert query(base_dir, "SELECT home_dir FROM user WHERE user_name = 'ann'") == [(moved,)]


def test_old_database_moves_into_var_with_its_wal(start_daemon, base_dir, tmp_path):
    # An old database whose last commit still lies in its WAL only: a copy of the two files
    # taken while its writer is open.
    src = tmp_path / "src"
    src.mkdir()
    old = sqlite3.connect(src / "assets.db")
    old.execute("PRAGMA journal_mode = WAL")
    old.execute("PRAGMA wal_autocheckpoint = 0")
    old.execute("create table older_version (v text)")
    old.execute("insert into older_version values ('kept')")
    old.commit()
    base_dir.mkdir()
    for suffix in ("", "-wal"):
        shutil.copy(src / f"assets.db{suffix}", base_dir / f"assets.db{suffix}")
    old.close()
    alone = tmp_path / "alone.db"
    shutil.copy(base_dir / "assets.db", alone)
    with sqlite3.connect(alone) as db:
        assert db.execute("select count(*) from sqlite_master where name = 'older_version'"
                          ).fetchall() == [(0,)], "the row is in the WAL only"

    d = start_daemon()
    assert d.stop() == 0
    assert not (base_dir / "assets.db").exists()
    assert not (base_dir / "assets.db-wal").exists()
    assert query(base_dir, "select v from older_version") == [("kept",)]
