#!/usr/bin/env bash
# Runs scripts/check-portability on small source trees: one the Mac can compile, and
# one per kind of fault it must catch, each expected to be named by file and line.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guard=$here/../../scripts/check-portability
fixtures=$here/fixtures
failed=0

# fixture | expected exit status | the file:line the guard must name ('' = none)
cases=(
  "portable|0|"
  "shared_call|1|src/platform/clipboard.cpp:6:"
  "glibc_or_apple|1|src/platform/process.cpp:5:"
  "linux_header|1|src/platform/watch.h:3:"
  "proc_path|1|src/platform/paths.cpp:4:"
  "core_includes_feature|1|src/core/runtime.cpp:3:"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name want_status want_line <<<"$entry"
  output=$("$guard" "$fixtures/$name" 2>&1)
  status=$?
  findings=$(grep -c '^src/' <<<"$output")
  if [ "$status" != "$want_status" ]; then
    echo "FAIL $name: exit $status, expected $want_status"; echo "$output"; failed=1; continue
  fi
  if [ -z "$want_line" ]; then
    if [ "$findings" != 0 ]; then echo "FAIL $name: unexpected findings"; echo "$output"; failed=1; continue; fi
  elif [ "$findings" != 1 ] || ! grep -q "^$want_line" <<<"$output"; then
    echo "FAIL $name: expected exactly one finding at $want_line"; echo "$output"; failed=1; continue
  fi
  echo "ok   $name"
done

# A tree without sources is an error of the guard's call, not a clean bill.
empty=$(mktemp -d)
mkdir "$empty/src"
"$guard" "$empty" >/dev/null 2>&1
status=$?
rm -rf "$empty"
if [ "$status" != 2 ]; then echo "FAIL empty tree: exit $status, expected 2"; failed=1; else echo "ok   empty tree"; fi
# The list is the one place that decides: a name added there is found, and a list
# the guard cannot use stops it with status 2 instead of passing everything.
lists=$(mktemp -d)
printf 'name move_all   # a function of the fixture, as if macOS lacked it\n' >"$lists/extra.txt"
printf 'name broken(\n' >"$lists/broken.txt"
output=$(QUORVEL_PORTABILITY_LIST="$lists/extra.txt" "$guard" "$fixtures/portable" 2>&1)
status=$?
if [ "$status" != 1 ] || ! grep -q '^src/platform/spawn.cpp:32:' <<<"$output"; then
  echo "FAIL listed name: exit $status"; echo "$output"; failed=1
else
  echo "ok   listed name"
fi
QUORVEL_PORTABILITY_LIST="$lists/broken.txt" "$guard" "$fixtures/portable" >/dev/null 2>&1
status=$?
rm -rf "$lists"
if [ "$status" != 2 ]; then echo "FAIL broken list: exit $status, expected 2"; failed=1; else echo "ok   broken list"; fi
exit $failed
