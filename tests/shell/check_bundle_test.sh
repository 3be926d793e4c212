#!/usr/bin/env bash
# The bundle check (src/shell/cocoa/check_bundle.cmake) with stand-ins for macOS's
# otool (each fixture "executable" holds the dependency list otool -L would print) and
# xattr (xattr-standin: the quarantine as a real extended attribute of the file, in
# Linux's user namespace).
#   check_bundle_test.sh CMAKE CHECK_SCRIPT
set -uo pipefail
cmake=$1
check=$2
xattr=$(cd "$(dirname "$0")" && pwd)/xattr-standin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/otool" <<'TOOL'
#!/bin/sh
[ "$1" = -L ] || { echo "usage: otool -L file" >&2; exit 2; }
if [ "$(head -c 4 "$2")" = "$(printf '\177ELF')" ]; then echo "$2: is not an object file"; exit 1; fi
echo "$2:"
cat "$2"
TOOL
chmod +x "$work/otool"

main_ok=$'\t/System/Library/Frameworks/Cocoa.framework/Versions/A/Cocoa (compatibility version 1.0.0, current version 24.0.0)
\t/System/Library/Frameworks/WebKit.framework/Versions/A/WebKit (compatibility version 1.0.0, current version 619.1.26)
\t/usr/lib/libcurl.4.dylib (compatibility version 7.0.0, current version 9.0.0)
\t/usr/lib/libcompression.dylib (compatibility version 1.0.0, current version 1.0.0)
\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1800.101.0)'
fat_ok=$'/x/ffmpeg (architecture x86_64):
\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1345.100.2)
/x/ffmpeg (architecture arm64):
\t/System/Library/Frameworks/VideoToolbox.framework/Versions/A/VideoToolbox (compatibility version 1.0.0, current version 1.0.0)
\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1345.100.2)'

# bundle name | expected exit (0 ok, 1 fails) | text the output must hold | files as name=content
# QUARANTINED="names" marks those files as a download would; XATTR overrides the stand-in.
failed=0
run_case() {
  local name=$1 want=$2 must=$3
  shift 3
  local app="$work/$name/Quorvel Bridge.app"
  mkdir -p "$app/Contents/MacOS"
  for entry in "$@"; do printf '%s\n' "${entry#*=}" >"$app/Contents/MacOS/${entry%%=*}"; done
  local file
  for file in ${QUARANTINED:-}; do
    if ! "$xattr" -w com.apple.quarantine "0083;676a1b2c;Safari;" "$app/Contents/MacOS/$file"; then
      echo "FAIL $name: cannot set an extended attribute in $work (setfattr; user attributes on this file system?)"
      failed=1
      return
    fi
  done
  # The step that clears it (the bundle step's xattr -d), for the case that tests it.
  for file in ${CLEARED:-}; do "$xattr" -d com.apple.quarantine "$app/Contents/MacOS/$file"; done
  local output status
  output=$("$cmake" "-DBUNDLE=$app" "-DOTOOL=$work/otool" "-DXATTR=${XATTR:-$xattr}" -P "$check" 2>&1)
  status=$?
  if { [ "$want" = 0 ] && [ "$status" != 0 ]; } || { [ "$want" != 0 ] && [ "$status" = 0 ]; } ||
     ! grep -qF -- "$must" <<<"$output"; then
    echo "FAIL $name: exit $status, expected $( [ "$want" = 0 ] && echo 0 || echo non-zero ), output must hold '$must'"
    echo "$output"
    failed=1
    return
  fi
  echo "ok   $name"
}

run_case system_only 0 "2 executable(s) use only the system's libraries" \
  "Quorvel Bridge=$main_ok" "ffmpeg=$fat_ok"
run_case homebrew_curl 1 "Quorvel Bridge: /opt/homebrew/opt/curl/lib/libcurl.4.dylib" \
  "Quorvel Bridge=$main_ok"$'\n\t/opt/homebrew/opt/curl/lib/libcurl.4.dylib (compatibility version 13.0.0, current version 13.0.0)'
run_case sidecar_rpath 1 "ffmpeg: @rpath/libavcodec.61.dylib" \
  "Quorvel Bridge=$main_ok" "ffmpeg=$fat_ok"$'\n\t@rpath/libavcodec.61.dylib (compatibility version 61.0.0, current version 61.19.100)'
run_case usr_local_fmt 1 "Quorvel Bridge: /usr/local/lib/libfmt.11.dylib" \
  "Quorvel Bridge=$main_ok"$'\n\t/usr/local/lib/libfmt.11.dylib (compatibility version 11.0.0, current version 11.0.2)'
run_case linux_sidecar 1 "mediamtx is not a macOS executable" \
  "Quorvel Bridge=$main_ok" "mediamtx="$'\177ELF\002\001\001'
run_case empty_bundle 1 "nothing in"
QUARANTINED=ffmpeg run_case quarantined_sidecar 1 "xattr -r -d com.apple.quarantine" \
  "Quorvel Bridge=$main_ok" "ffmpeg=$fat_ok"
QUARANTINED="ffmpeg mediamtx" run_case quarantined_both 1 $'quarantined (com.apple.quarantine): Gatekeeper may refuse to start them inside the bundle:\n  ffmpeg\n  mediamtx' \
  "Quorvel Bridge=$main_ok" "ffmpeg=$fat_ok" "mediamtx=$fat_ok"
QUARANTINED=ffmpeg CLEARED=ffmpeg run_case quarantine_removed 0 "3 executable(s) use only the system's libraries" \
  "Quorvel Bridge=$main_ok" "ffmpeg=$fat_ok" "mediamtx=$fat_ok"
XATTR=$work/no-such-xattr run_case attributes_unreadable 1 "cannot read the extended attributes" \
  "Quorvel Bridge=$main_ok"
exit $failed
