"""Helpers shared by the generators of the data-carrying schema statements.

The generated files are plain SQLite scripts: the migrator runs each file as
one text, so everything here produces literal SQL (no parameters). Every text
value goes through `text()`, which doubles single quotes; numbers go through
`number()`, which accepts only plain decimal literals.
"""

import re

ROWS_PER_INSERT = 500

_DECIMAL = re.compile(r"-?[0-9]+(\.[0-9]+)?")


def text(value):
    """A SQL text literal, or NULL for None."""
    if value is None:
        return "NULL"
    if not isinstance(value, str):
        raise TypeError(f"text value expected, got {value!r}")
    if "\x00" in value:
        raise ValueError(f"NUL byte in text value {value!r}")
    return "'" + value.replace("'", "''") + "'"


def integer(value):
    """A SQL integer literal; bool and non-integers are refused."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"integer expected, got {value!r}")
    return str(value)


def number(value):
    """A SQL decimal literal from a decimal text (kept digit for digit), or
    NULL for None and the empty text."""
    if value is None or value == "":
        return "NULL"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        value = repr(value)
    if not isinstance(value, str) or not _DECIMAL.fullmatch(value):
        raise ValueError(f"decimal number expected, got {value!r}")
    return value


def inserts(table, columns, rows):
    """INSERT statements for `rows` (tuples of ready literals), at most
    ROWS_PER_INSERT rows each, one row per line."""
    head = f"INSERT INTO {table} ({', '.join(columns)}) VALUES\n"
    out = []
    for start in range(0, len(rows), ROWS_PER_INSERT):
        chunk = rows[start:start + ROWS_PER_INSERT]
        for row in chunk:
            if len(row) != len(columns):
                raise ValueError(f"row {row!r} does not match columns {columns!r}")
        body = ",\n".join("(" + ",".join(row) + ")" for row in chunk)
        out.append(head + body + ";\n")
    return "".join(out)


def write(path, content):
    """Writes the file with LF line ends in UTF-8, whatever the platform."""
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(content)
