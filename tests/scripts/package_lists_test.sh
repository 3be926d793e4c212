#!/usr/bin/env bash
# scripts/check-package-lists must be able to fail: a list of planted names, checked
# against the same Debian 12 and 13 indexes as the real lists, and what it must say of
# each (apt installs a package by its name, or a name exactly one package provides;
# a name several provide, apt refuses).
#   package_lists_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-package-lists
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# name % reported on Debian 12 % reported on Debian 13
cases=(
  "hello%no%no"                          # a package on both
  "acl-dev%no%no"                        # provided by one package only (libacl1-dev)
  "quorvel-planted-missing-name%yes%yes" # on neither
  "awk%yes%yes"                          # provided by gawk, mawk and original-awk
  "libc++-16-dev%no%yes"                 # Debian 12 only
)
for entry in "${cases[@]}"; do
  IFS='%' read -r name _ _ <<<"$entry"
  echo "$name"
done >"$work/planted.txt"

"$check" "$work/planted.txt" >"$work/out" 2>&1
rc=$?
if ((rc != 1)); then
  echo "FAIL: the check exited $rc on planted missing names, not 1"
  failed=1
fi
for entry in "${cases[@]}"; do
  IFS='%' read -r name on12 on13 <<<"$entry"
  for release in "12 (bookworm)%$on12" "13 (trixie)%$on13"; do
    IFS='%' read -r which expected <<<"$release"
    if grep -qF "package lists: $name" "$work/out" &&
       grep -F "package lists: $name" "$work/out" | grep -qF "missing on Debian $which"; then
      said=yes
    else
      said=no
    fi
    if [ "$said" != "$expected" ]; then
      echo "FAIL: $name on Debian $which: reported $said, expected $expected"
      failed=1
    fi
  done
done
if ((failed)); then
  echo "--- the check said:"
  cat "$work/out"
  exit 1
fi
echo "package lists: the planted names are reported where they are missing, and only there"
