#!/usr/bin/env bash
# The checks a GCC build does not make, run by scripts/test.sh after the tests:
#  - clang 14's thread-safety analysis: the libraries and the daemon are compiled with
#    clang++-14 -Wthread-safety -Werror in their own build folder ($CLANG_BUILD_DIR,
#    build-clang by default; a Debug build, so that the debug-only lock-order checks compile
#    too). Nothing is run there.
#  - clang-format-14 --dry-run -Werror over the tree's C++ files (.clang-format at the root).
# Usage: scripts/check.sh [threads|format]   (both when no argument is given)
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_BUILD_DIR=${CLANG_BUILD_DIR:-build-clang}

# Files written before the format check and not yet reformatted; the check skips them. They
# are reformatted in one commit of their own (clang-format-14 -i), and the list then emptied.
FORMAT_PENDING=(
  bench/json_bench.cpp
  bench/memdb_bench.cpp
  cmd/dirod/main.cpp
  common/accesslog/accesslog.cpp
  common/accesslog/accesslog.h
  common/asset/datetree.cpp
  common/asset/labels.cpp
  common/asset/listing.cpp
  common/asset/lookup.cpp
  common/asset/lookup.h
  common/asset/memdb.cpp
  common/asset/metadata.cpp
  common/asset/metadata.h
  common/asset/metasearch.h
  common/context.cpp
  common/httpd/header.cpp
  common/json/binder.cpp
  common/json/binder.h
  common/json/json.h
  common/json/writer.cpp
  common/json/writer.h
  common/timefmt.cpp
  common/types/asset.cpp
  common/types/asset.h
  common/types/records.h
  handler/asset_upload.cpp
  handler/handler.cpp
  handler/handler.h
  handler/log.cpp
  handler/router.cpp
  handler/tools.cpp
  tests/unit/asset_datetree_test.cpp
  tests/unit/asset_lookup_test.cpp
  tests/unit/asset_memdb_test.cpp
  tests/unit/asset_metadata_test.cpp
  tests/unit/json_test.cpp
  tests/unit/types_test.cpp
)

# The C++ files the format check reads: every .h and .cpp of the tree but those above.
formatFiles() {
  local all
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    all=$(git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp')
  else
    all=$(find . -path ./build\* -prune -o \( -name '*.h' -o -name '*.cpp' \) -print |
          sed 's|^\./||')
  fi
  local skip
  skip=$(printf '%s\n' "${FORMAT_PENDING[@]}")
  grep -vxF -f <(printf '%s\n' "$skip") <<< "$all" | sort
}

checkThreads() {
  echo "check: clang-14 -Wthread-safety -Werror build in $CLANG_BUILD_DIR"
  local launcher=()
  if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$CLANG_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" "${launcher[@]}" > /dev/null
  # The daemon and every package library (not the tests, not the sanitizer build).
  local targets
  targets=$(cmake --build "$CLANG_BUILD_DIR" --target help |
            sed -n 's/^\(dirod[a-z0-9_]*\): .*/\1/p' | grep -v '_asan$')
  # shellcheck disable=SC2086
  cmake --build "$CLANG_BUILD_DIR" -j "$(nproc)" --target $targets
}

checkFormat() {
  local files
  mapfile -t files < <(formatFiles)
  echo "check: clang-format-14 over ${#files[@]} files (${#FORMAT_PENDING[@]} pending a reformat)"
  clang-format-14 --dry-run -Werror "${files[@]}"
}

case "${1:-all}" in
  threads) checkThreads ;;
  format) checkFormat ;;
  all)
    checkFormat
    checkThreads
    ;;
  *)
    echo "usage: $0 [threads|format]" >&2
    exit 2
    ;;
esac
echo "check: passed"
