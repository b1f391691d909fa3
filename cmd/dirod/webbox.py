#!/usr/bin/env python3
"""Builds the daemon's two file boxes of web files.

  webbox.py assemble SRC NODE_MODULES SALT_HEADER OUT
      Lays out the static tree in OUT: our own files from SRC (cmd/dirod/static), the published
      libraries from NODE_MODULES (installed by `npm ci` from the lock file), the CryptoJS
      roll-ups the import page loads (made from the 3.1.2 modules), and our changes to six
      library files applied as patches from SRC/../webpatches. A patch that does not apply
      fails the build. The browser sign-in's salt suffix is written into argon2/calc.js from
      the header that the daemon's password check reads.

  webbox.py generate NAME DIR SYMBOL OUT.cpp
      Writes the C++ source that registers the box NAME with every file of DIR: the bytes are
      pulled in with the assembler's .incbin into read-only data, so nothing is copied at start.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

# (destination in the static box, source below node_modules)
LIBRARY_FILES = [
    ("argon2/argon2.js", "argon2-browser/dist/argon2.js"),
    ("argon2/argon2.wasm", "argon2-browser/dist/argon2.wasm"),
    ("heic2any/heic2any.js", "heic2any/dist/heic2any.js"),
    ("heic2any/heic2any.min.js", "heic2any/dist/heic2any.min.js"),
    ("jquery/jquery.min.js", "jquery/dist/jquery.min.js"),
    ("jquery/jquery.ui.widget.js", "blueimp-file-upload/js/vendor/jquery.ui.widget.js"),
    ("jquery/jquery.lazy.js", "jquery-lazy/jquery.lazy.js"),
    ("jquery/jquery.lazy.min.js", "jquery-lazy/jquery.lazy.min.js"),
    # The gallery's confirm dialog, served from here rather than from another host.
    ("jquery/jquery-confirm.min.js", "jquery-confirm/dist/jquery-confirm.min.js"),
    ("jquery/jquery-confirm.min.css", "jquery-confirm/dist/jquery-confirm.min.css"),
    ("laphs/laphs.js", "laphs/dist/laphs.js"),
    ("polyglot/polyglot.min.js", "node-polyglot/build/polyglot.min.js"),
    ("zip/zip.js", "zip-js/WebContent/zip.js"),
    ("zip/zip-ext.js", "zip-js/WebContent/zip-ext.js"),
    ("zip/zip-fs.js", "zip-js/WebContent/zip-fs.js"),
    ("zip/z-worker.js", "zip-js/WebContent/z-worker.js"),
    ("zip/inflate.js", "zip-js/WebContent/inflate.js"),
    ("zip/deflate.js", "zip-js/WebContent/deflate.js"),
    ("zip/zlib-asm/codecs.js", "zip-js/WebContent/zlib-asm/codecs.js"),
    ("fileupload/js/tmpl.js", "blueimp-tmpl/js/tmpl.js"),
    ("fileupload/js/tmpl.min.js", "blueimp-tmpl/js/tmpl.min.js"),
    ("load-image/canvas-to-blob.min.js", "blueimp-canvas-to-blob/js/canvas-to-blob.min.js"),
    ("load-image/canvas-to-blob.js", "blueimp-canvas-to-blob/js/canvas-to-blob.js"),
]

# (destination folder, source folder below node_modules, file name pattern)
LIBRARY_FOLDERS = [
    ("bootstrap-3.3.7/css", "bootstrap3/dist/css", r".*"),
    ("bootstrap-3.3.7/fonts", "bootstrap3/dist/fonts", r".*"),
    ("bootstrap-3.3.7/js", "bootstrap3/dist/js", r".*"),
    # Font Awesome 4.4.0 beside Bootstrap 3: its style refers to ../fonts/.
    ("bootstrap-3.3.7/css", "font-awesome/css", r"font-awesome\.min\.css"),
    ("bootstrap-3.3.7/fonts", "font-awesome/fonts", r".*"),
    ("bootstrap-4.3.1/css", "bootstrap4/dist/css", r".*"),
    ("bootstrap-4.3.1/js", "bootstrap4/dist/js", r".*"),
    ("blueimp-gallery/css", "blueimp-gallery/css", r".*"),
    ("blueimp-gallery/img", "blueimp-gallery/img", r".*"),
    ("blueimp-gallery/js", "blueimp-gallery/js",
     r"blueimp-(helper|gallery|gallery-fullscreen|gallery-indicator|gallery-video)\.js|"
     r"jquery\.blueimp-gallery\.js"),
    ("fileupload/css", "blueimp-file-upload/css", r".*\.css"),
    ("fileupload/img", "blueimp-file-upload/img", r".*"),
    ("fileupload/js", "blueimp-file-upload/js",
     r"jquery\.(fileupload|fileupload-process|fileupload-image|fileupload-audio|"
     r"fileupload-video|fileupload-validate|fileupload-ui|iframe-transport)\.js"),
    ("fileupload/js/cors", "blueimp-file-upload/js/cors", r".*\.js"),
    ("load-image", "blueimp-load-image/js", r".*\.js"),
]

# CryptoJS 3.1.2 on npm holds only its modules: the four files the import page loads are made
# from them. Every piece keeps an existing CryptoJS, so that the later roll-up does not drop the
# parts loaded before it.
CRYPTO_FILES = [
    ("crypto-js-3.1.2/rollups/sha1.js", ["core", "sha1"]),
    ("crypto-js-3.1.2/components/sha1-min.js", ["sha1"]),
    ("crypto-js-3.1.2/components/lib-typedarrays-min.js", ["lib-typedarrays"]),
    ("crypto-js-3.1.2/rollups/aes.js",
     ["core", "enc-base64", "md5", "evpkdf", "cipher-core", "aes"]),
]

SALT_PLACEHOLDER = "@@WEB_SALT_SUFFIX@@"


def fail(msg):
    sys.stderr.write("webbox: " + msg + "\n")
    sys.exit(1)


def salt_suffix(header):
    text = Path(header).read_text()
    m = re.search(r'kWebSaltSuffix\s*=\s*"([^"\\]*)"', text)
    if not m:
        fail(f"no kWebSaltSuffix in {header}")
    return m.group(1)


def copy(src, dst):
    if not src.is_file():
        fail(f"missing {src} (run scripts/install-deps.sh, which runs npm ci)")
    dst.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(src, dst)


def crypto_module(node, name):
    text = (node / "crypto-js" / f"{name}.js").read_text()
    if name == "core":
        # Keep a CryptoJS loaded before: the module's global assignment, minified or not.
        kept = text.replace("e.CryptoJS=r()", "e.CryptoJS=e.CryptoJS||r()")
        kept = kept.replace("root.CryptoJS = factory();", "root.CryptoJS = root.CryptoJS || factory();")
        if kept == text:
            fail("crypto-js core: no global CryptoJS assignment found")
        text = kept
    return text


def assemble(src, node, header, out):
    src, node, out = Path(src), Path(node), Path(out)
    tmp = out.with_name(out.name + ".tmp")
    if tmp.exists():
        shutil.rmtree(tmp)
    for dst, rel in LIBRARY_FILES:
        copy(node / rel, tmp / dst)
    for dst, rel, pattern in LIBRARY_FOLDERS:
        folder = node / rel
        if not folder.is_dir():
            fail(f"missing {folder} (run scripts/install-deps.sh, which runs npm ci)")
        for f in sorted(folder.iterdir()):
            if f.is_file() and re.fullmatch(pattern, f.name):
                copy(f, tmp / dst / f.name)
    for dst, parts in CRYPTO_FILES:
        target = tmp / dst
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("".join(crypto_module(node, p) + "\n" for p in parts))
    # Our own files, over the libraries.
    for f in sorted(src.rglob("*")):
        if f.is_file():
            copy(f, tmp / f.relative_to(src))
    # Our changes to published library files.
    patches = src.parent / "webpatches"
    for p in sorted(patches.glob("*.patch")) if patches.is_dir() else []:
        r = subprocess.run(["patch", "--batch", "--forward", "--no-backup-if-mismatch", "-r", "-",
                            "-p1", "-d", str(tmp), "-i", str(p)], capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"patch {p.name} does not apply:\n{r.stdout}{r.stderr}")
    calc = tmp / "argon2" / "calc.js"
    if calc.is_file():
        text = calc.read_text()
        if SALT_PLACEHOLDER not in text:
            fail("argon2/calc.js has no salt placeholder")
        calc.write_text(text.replace(SALT_PLACEHOLDER, salt_suffix(header)))
    if out.exists():
        shutil.rmtree(out)
    tmp.rename(out)


def asm_string(path):
    return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'


def cpp_string(text):
    out = []
    for b in text.encode():
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7f:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def generate(name, folder, symbol, out):
    folder = Path(folder).resolve()
    files = sorted((p for p in folder.rglob("*") if p.is_file()),
                   key=lambda p: p.relative_to(folder).as_posix().encode())
    dirs = [folder] + sorted((p for p in folder.rglob("*") if p.is_dir()),
                             key=lambda p: p.relative_to(folder).as_posix().encode())
    lines = [
        "// Generated by cmd/dirod/webbox.py: do not edit.",
        f"// The file box {name}: {len(files)} files, {len(dirs)} folders.",
        "#include <memory>",
        "#include <vector>",
        '#include "common/filebox/filebox.h"',
        "",
        "// The files' bytes, in read-only data. The hashes below make this source change with",
        "// them, so that a compiler cache never keeps stale bytes.",
        "__asm__(",
        '    ".pushsection .rodata\\n"',
    ]
    for i, f in enumerate(files):
        digest = hashlib.sha1(f.read_bytes()).hexdigest()
        lines.append(f"    // {digest}")
        lines.append(f'    ".balign 16\\n{symbol}_{i}:\\n"')
        lines.append(f'    ".incbin " {cpp_string(asm_string(f))} "\\n"')
        lines.append(f'    "{symbol}_{i}_end:\\n"')
    lines.append('    ".popsection\\n");')
    lines.append("")
    for i in range(len(files)):
        lines.append(f'extern "C" const char {symbol}_{i}[] __asm__("{symbol}_{i}");')
    lines += ["", "namespace {", "", "using dirod::filebox::Clock;", "",
              "Clock::time_point at(long long seconds) {",
              "  return Clock::time_point(std::chrono::seconds(seconds));", "}", "",
              f"struct Register{symbol} {{", f"  Register{symbol}() {{",
              "    std::vector<dirod::filebox::File> files = {"]
    for i, f in enumerate(files):
        rel = f.relative_to(folder).as_posix()
        size = f.stat().st_size
        lines.append(f"        {{{cpp_string(rel)}, at({int(f.stat().st_mtime)}), "
                     f"{{{symbol}_{i}, {size}}}}},")
    lines += ["    };", "    std::vector<dirod::filebox::Dir> dirs = {"]
    for d in dirs:
        rel = "" if d == folder else d.relative_to(folder).as_posix()
        lines.append(f"        {{{cpp_string(rel)}, at({int(d.stat().st_mtime)}), {{}}, {{}}}},")
    lines += ["    };",
              f"    dirod::filebox::Register(std::make_unique<dirod::filebox::Box>(",
              f"        {cpp_string(name)}, at({int(folder.stat().st_mtime)}), std::move(files),"
              " std::move(dirs)));",
              "  }", "};", "", f"const Register{symbol} register{symbol};", "",
              "}  // namespace", "",
              "// Called by the code that serves the box, so that the linker keeps this file.",
              f"void {symbol}Link() {{}}", ""]
    text = "\n".join(lines)
    Path(out).write_text(text)


def main(argv):
    if len(argv) == 6 and argv[1] == "assemble":
        assemble(*argv[2:])
    elif len(argv) == 6 and argv[1] == "generate":
        generate(*argv[2:])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
