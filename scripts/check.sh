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

# Files the format check skips (none: every C++ file of the tree is formatted).
FORMAT_PENDING=(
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
