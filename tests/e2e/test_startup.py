"""Start-up as a user sees it: the command line, the folders and files of the base directory,
the environment overrides, the start-up log lines and the termination signals."""

import sqlite3
import json
import os
import re
import signal

import pytest

from conftest import START_LINE, fatal_lines, free_port, messages, mode, run_dirod

VERSION_RE = re.compile(r"^\d{4}-\d{2}-\d{2}\.\d{2}-\d{2}-\d{2}\.\d+\.[0-9A-Za-z]+\n$")

VISIBLE = ["backup-time", "base", "check-interval", "chromecast-poll-duration", "dir-perm",
           "file-perm", "mdns-domain", "mdns-name", "mdns-service", "mount-dir", "no-mdns",
           "port", "port-webdev", "preview-size", "preview-size-video", "replica-duration",
           "with-mount-mon"]
HIDDEN = ["exe-dir", "log-dir", "port-https", "max-upload", "max-fetch-preview", "max-file-size",
          "max-capture-duration", "debug", "use-jpg", "db-clean", "no-memdb", "no-stdout",
          "rizudevuz", "lets-staging", "admin-token", "samba-conf", "remote-ping",
          "acme-directory", "acme-ca"]


def argument_line(log):
    """The message of the one "Arguments: [...]" line."""
    lines = [m for m in messages(log, "info") if m.startswith("Arguments: [")]
    assert len(lines) == 1, log
    return lines[0]


def one_fatal(stderr):
    assert len(fatal_lines(stderr)) == 1, stderr
    return messages(stderr, "fatal")[0]


# --- options that end at once ---------------------------------------------

@pytest.mark.parametrize("flag", ["--version", "-version", "-v", "--v"])
def test_version_prints_version_and_creates_nothing(dirod_bin, tmp_path, flag):
    work = tmp_path / "work"
    work.mkdir()
    r = run_dirod(dirod_bin, [flag], cwd=work)
    assert r.returncode == 0
    assert VERSION_RE.match(r.stdout), repr(r.stdout)
    assert r.stderr == ""
    assert list(work.iterdir()) == []


@pytest.mark.parametrize("flag", ["-h", "--help", "-help"])
def test_help_lists_visible_options_sorted(dirod_bin, tmp_path, flag):
    r = run_dirod(dirod_bin, [flag], cwd=tmp_path)
    assert r.returncode == 0
    assert "personal photo backup solution backend daemon" in r.stdout
    listed = re.findall(r"--([a-z][a-z-]*)", r.stdout)
    options = [n for n in listed if n not in ("help", "version")]
    assert options == VISIBLE
    for name in HIDDEN:
        assert f"--{name}" not in r.stdout
    assert "--help" in r.stdout and "--version" in r.stdout
    assert "mdns search domain name" in r.stdout
    assert not (tmp_path / "etc").exists()


@pytest.mark.parametrize("args, message", [
    (["--port", "abc"], 'invalid value "abc" for flag -port: parse error'),
    (["-p", "-1"], 'invalid value "-1" for flag -p: parse error'),
    (["--check-interval=18446744073709551616"],
     'invalid value "18446744073709551616" for flag -check-interval: value out of range'),
    (["--max-capture-duration", "5x"],
     'invalid value "5x" for flag -max-capture-duration: parse error'),
    (["--debug=maybe"], 'invalid boolean value "maybe" for -debug: parse error'),
    (["--no-such-option"], "flag provided but not defined: -no-such-option"),
    (["--base"], "flag needs an argument: -base"),
    (["---base", "x"], "bad flag syntax: ---base"),
])
def test_unreadable_command_line(dirod_bin, tmp_path, args, message):
    r = run_dirod(dirod_bin, ["-b", str(tmp_path / "b"), *args], cwd=tmp_path)
    assert r.returncode == 1
    assert message in one_fatal(r.stderr)
    assert "Usage:" in r.stderr  # the parser's usage message
    assert not (tmp_path / "b").exists()


@pytest.mark.parametrize("args, message, creates", [
    (["--file-perm", "9"], 'strconv.ParseUint: parsing "9": invalid syntax', False),
    (["--dir-perm", "8"], 'strconv.ParseUint: parsing "8": invalid syntax', False),
    (["--backup-time", "2:x:0"], 'strconv.Atoi: parsing "x": invalid syntax', True),
    (["--samba-conf", "missing.conf"], "no such file or directory", True),
])
def test_start_up_failure_is_one_fatal_line(dirod_bin, tmp_path, args, message, creates):
    base = tmp_path / "b"
    r = run_dirod(dirod_bin, ["-b", str(base), "--port", str(free_port()), "--no-mdns", *args],
                  cwd=tmp_path)
    assert r.returncode == 1
    assert message in one_fatal(r.stderr)
    assert START_LINE not in r.stderr
    # A bad permission ends start-up before any folder is made.
    assert (base / "etc").exists() == creates


# --- the base directory -----------------------------------------------------

def test_base_directory_layout(start_daemon, base_dir):
    d = start_daemon("--dir-perm", "700", "--file-perm", "600")
    for sub in ["etc", "etc/cert", "var", "var/log"]:
        assert (base_dir / sub).is_dir(), sub
        assert mode(base_dir / sub) == 0o750, sub  # whatever dir-perm says
    admin = base_dir / "etc" / "admin.json"
    assert mode(admin) == 0o600
    token = json.loads(admin.read_bytes())["admin-token"]
    assert re.fullmatch(r"[a-z0-9]{12}", token)
    assert admin.read_text() == '{"admin-token":"%s"}' % token
    db = base_dir / "var" / "assets.db"
    assert db.is_file()
    assert "using file permision: -rw-------, folder permission: -rwx------" in d.log()
    assert d.stop() == 0
    assert token not in d.log()  # the secret is never logged


def test_working_directory_is_the_default_base(start_daemon, tmp_path):
    work = tmp_path / "cwd"
    work.mkdir()
    d = start_daemon(base=False, cwd=work)
    assert (work / "etc" / "admin.json").is_file()
    assert (work / "var" / "assets.db").is_file()
    assert "using file permision: -rw-r--r--, folder permission: -rwxr-x---" in d.log()
    assert d.stop() == 0


def test_admin_token_given_kept_and_tightened(start_daemon, base_dir):
    admin = base_dir / "etc" / "admin.json"
    d = start_daemon("--admin-token", "Given-Secret")
    assert d.stop() == 0
    assert json.loads(admin.read_text()) == {"admin-token": "Given-Secret"}

    # Without the option the stored token stays; looser bits on the file are taken away.
    os.chmod(admin, 0o644)
    d = start_daemon()
    assert d.stop() == 0
    assert json.loads(admin.read_text()) == {"admin-token": "Given-Secret"}
    assert mode(admin) == 0o600


def test_database_file_moves_into_var(start_daemon, base_dir):
    base_dir.mkdir()
    old = sqlite3.connect(base_dir / "assets.db")
    old.execute("create table older_version (v text)")
    old.execute("insert into older_version values ('kept')")
    old.commit()
    old.close()
    d = start_daemon()
    assert d.stop() == 0
    assert not (base_dir / "assets.db").exists()
    moved = sqlite3.connect(base_dir / "var" / "assets.db")
    assert moved.execute("select v from older_version").fetchall() == [("kept",)]
    moved.close()


def test_samba_conf_read_from_etc(start_daemon, base_dir):
    (base_dir / "etc").mkdir(parents=True)
    (base_dir / "etc" / "smb.conf").write_text("[global]\n")
    d = start_daemon("--samba-conf", "smb.conf")
    assert d.stop() == 0


def test_backup_time_of_two_parts_starts(start_daemon):
    d = start_daemon("--backup-time", "02:00")
    assert d.stop() == 0


# --- command-line forms ---------------------------------------------------------

@pytest.mark.parametrize("form", [
    ["-base", "{}"], ["--base", "{}"], ["-base={}"], ["--base={}"], ["-b", "{}"], ["-b={}"],
])
def test_go_flag_forms(start_daemon, tmp_path, form):
    target = tmp_path / "chosen"
    args = [a.format(target) for a in form]
    d = start_daemon(*args, "-debug", "--use-jpg=false", "-max-upload=4",
                     "--replica-duration", "1h30m", base=False)
    assert (target / "etc" / "admin.json").is_file()
    assert d.stop() == 0


def test_options_end_at_first_argument(start_daemon, tmp_path):
    # After "extra" nothing is read as an option, so the bad port does no harm.
    d = start_daemon("extra", "--port", "abc")
    line = argument_line(d.log())
    assert line.endswith("--no-mdns extra --port abc]")
    assert d.stop() == 0


@pytest.mark.parametrize("form", [
    ["--admin-token", "S3cr3tValue"], ["-admin-token", "S3cr3tValue"],
    ["--admin-token=S3cr3tValue"], ["-admin-token=S3cr3tValue"],
])
def test_arguments_line_masks_the_admin_token(start_daemon, form):
    d = start_daemon(*form)
    line = argument_line(d.log())
    masked = "***" if len(form) == 2 else form[0].split("=")[0] + "=***"
    assert masked in line
    assert d.stop() == 0
    assert "S3cr3tValue" not in d.log()


def test_token_typed_after_the_options_is_masked_too(start_daemon):
    d = start_daemon("extra", "-admin-token", "S3cr3tValue", "--admin-token=S3cr3tValue")
    assert argument_line(d.log()).endswith("extra -admin-token *** --admin-token=***]")
    assert d.stop() == 0
    assert "S3cr3tValue" not in d.log()


def test_start_lines(start_daemon, dirod_bin, tmp_path):
    version = run_dirod(dirod_bin, ["--version"], cwd=tmp_path).stdout.strip()
    d = start_daemon("--debug")
    log = d.log()
    line = argument_line(log)
    assert re.fullmatch(r"Arguments: \[-b \S+ --mount-dir \S+ --port \d+ .* --debug\]", line)
    assert f'Start serving at ::{d.port} (Version: {version})' in log
    assert log.index("Arguments: [") < log.index(START_LINE)
    assert d.stop() == 0


# --- the environment --------------------------------------------------------------

def test_environment_overrides_options(start_daemon, tmp_path):
    env_base = tmp_path / "env-base"
    port = free_port()
    d = start_daemon(env={"DIROD_BASE_DIR": str(env_base), "DIROD_PORT_HTTP": str(port),
                          "DIROD_PORT_HTTPS": "+8443"})
    assert (env_base / "etc" / "admin.json").is_file()
    assert not (tmp_path / "base").exists()
    assert f"Start serving at ::{port} " in d.log()
    assert "warning" not in d.log()
    assert d.stop() == 0


def test_invalid_port_environment_warns(start_daemon):
    d = start_daemon(env={"DIROD_PORT_HTTP": "abc", "DIROD_PORT_HTTPS": "1x"})
    log = d.log()
    assert messages(log, "warning") == ["invalid DIROD_PORT_HTTP environment variable: abc",
                                        "invalid DIROD_PORT_HTTPS environment variable: 1x"]
    assert f"Start serving at ::{d.port} " in log  # the option's value stays
    assert d.stop() == 0


def test_empty_environment_changes_nothing(start_daemon, base_dir):
    d = start_daemon(env={"DIROD_BASE_DIR": "", "DIROD_PORT_HTTP": ""})
    assert (base_dir / "etc" / "admin.json").is_file()
    assert f"Start serving at ::{d.port} " in d.log()
    assert d.stop() == 0


# --- signals ---------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGUSR1])
def test_termination_signals(start_daemon, sig):
    d = start_daemon()
    assert d.stop(sig) == 0
    assert messages(d.log())[-1] == "Handler is closed"
    assert 'level=info msg="Handler is closed"' in d.log()
