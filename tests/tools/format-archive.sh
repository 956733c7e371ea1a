#!/usr/bin/env bash
# tools/format --check in a copy of the tree made with git archive and
# unpacked below the build folder, that is inside the checkout but in a
# folder git does not track: it checks every source of the copy, fails on a
# misformatted one, and fails when the copy holds no source at all.
# Usage: format-archive.sh SOURCE_DIR WORK_DIR
set -u
src=$1
work=$2/format-archive
if ! git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  echo "the source tree is no git checkout: nothing to archive"
  exit 77
fi
status=0
fail() { echo "FAIL: $*"; status=1; }
rm -rf "$work"
mkdir -p "$work/copy" "$work/empty"
# A part of the tree keeps the run short: the script, the style and one layer.
git -C "$src" archive HEAD tools .clang-format der | tar -x -C "$work/copy"
# The script under test is the working tree's, committed or not.
cp "$src/tools/format" "$work/copy/tools/format"
expected=$(find "$work/copy" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | wc -l)
[ "$expected" -gt 0 ] || fail "the archive holds no source"

out=$("$work/copy/tools/format" --check 2>&1) || fail "a clean copy fails the check: $out"
echo "$out" | grep -qx "tools/format: $expected files formatted" || fail "the clean copy's check did not cover its $expected files: $out"

victim=$(find "$work/copy/der" -name '*.cpp' | sort | head -1)
printf 'int   misformatted ( ) {return 0 ;}\n' >>"$victim"
if "$work/copy/tools/format" --check >/dev/null 2>&1; then
  fail "a misformatted ${victim#$work/copy/} passes the check"
fi

mkdir -p "$work/empty/tools"
cp "$src/tools/format" "$work/empty/tools/format"
if out=$("$work/empty/tools/format" --check 2>&1); then
  fail "a copy without sources passes the check: $out"
fi
echo "$out" | grep -q "no C++ source found" || fail "a copy without sources is not named as such: $out"
rm -rf "$work"
exit $status
