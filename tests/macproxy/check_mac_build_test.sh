#!/usr/bin/env bash
# The Mac proxy compile (scripts/check-mac-build) must be able to fail. Each case copies
# the real sources, checks that the file it names compiles as it is, then plants one
# fault of a kind the Mac compilers reject and expects the named pass to fail on that
# file with the compiler's message:
#   a std::jthread or std::stop_source  - the C++ pass (libc++ 16 has neither)
#   a Linux-only call, header or name   - the C++ pass (the Mac's C library lacks them)
#   a misspelled selector               - the Objective-C++ pass
#   an argument of the wrong type       - the Objective-C++ pass
#   a macOS 15 API outside @available   - the Objective-C++ pass (the target is macOS 14)
# and checks that the same API inside @available passes, and that libc++ headers whose
# package does not match its pinned checksum are refused.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-mac-build
src=$here/../../src
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# name % file % pass label (start) % message the compiler must give % perl substitution
cases=(
  "jthread%src/core/runtime.cpp%C++ pass%no (type|member) named 'jthread'%s/\A/#include <thread>\nnamespace quorvel { [[maybe_unused]] std::jthread planted; }\n/"
  "stop_token%src/platform/stop.cpp%C++ pass%'stop_token' file not found%s/\A/#include <stop_token>\nnamespace quorvel { [[maybe_unused]] std::stop_source planted; }\n/"
  "linux_call%src/platform/process.cpp%C++ pass%'pipe2'%s/::pipe\(fds\) != 0/::pipe2(fds, O_CLOEXEC) != 0/"
  "linux_header%src/platform/paths.cpp%C++ pass%exists on Linux only%s/#include <mach-o\/dyld.h>/#include <mach-o\/dyld.h>\n#include <sys\/prctl.h>/"
  "linux_flag%src/platform/http.cpp%C++ pass%a poisoned identifier%s/\A/#include <sys\/socket.h>\n[[maybe_unused]] static const int planted = MSG_NOSIGNAL;\n/"
  "linux_name%src/platform/http.cpp%C++ pass%undeclared identifier 'TCP_KEEPIDLE'%s/\A/#include <netinet\/tcp.h>\n[[maybe_unused]] static const int planted = TCP_KEEPIDLE;\n/"
  "selector%src/shell/cocoa/cocoa_shell.mm%Objective-C++ pass%selector 'setFrameAutoSaveName:'%s/setFrameAutosaveName:kFrameName/setFrameAutoSaveName:kFrameName/"
  "argument_type%src/shell/cocoa/cocoa_shell.mm%Objective-C++ pass%parameter of type 'NSData \*'%s/\[task didReceiveData:\[NSData dataWithBytes:body->data\(\) length:body->size\(\)\]\]/[task didReceiveData:ToNS(*body)]/"
  "availability%src/shell/cocoa/cocoa_shell.mm%Objective-C++ pass%only available on macOS 15.0 or newer%s/(- \(void\)webViewWebContentProcessDidTerminate:\(WKWebView\*\)webView \{\n)/\1  if (webView.writingToolsActive) return;\n/"
)

# Each case in a tree of its own, as many at a time as the machine has cores: a case is
# one compiler run before the fault and one after, and the unchanged file's run is
# usually a hit in the compile cache. Every case writes its verdict to a log, printed in
# the table's order.
plant() {  # plant NAME FILE PASS MESSAGE EDIT
  local name=$1 file=$2 pass=$3 message=$4 edit=$5 tree=$work/$1 output status
  mkdir -p "$tree"
  cp -rp "$src" "$tree/src"
  output=$(QUORVEL_MAC_BUILD_FILES=$file "$check" "$tree" 2>&1)
  status=$?
  if [ "$status" != 0 ]; then
    echo "FAIL $name: $file does not compile before the fault is planted (exit $status)"; echo "$output"
    return
  fi
  perl -0pi -e "$edit" "$tree/$file"
  if cmp -s "$src/$file" "$tree/$file"; then
    echo "FAIL $name: the fault could not be planted in $file (the source changed?)"; return
  fi
  output=$(QUORVEL_MAC_BUILD_FILES=$file "$check" "$tree" 2>&1)
  status=$?
  if [ "$status" != 1 ] || ! grep -q -- "^--- $pass.*: $file\$" <<<"$output" || ! grep -qE -- "$message" <<<"$output"; then
    echo "FAIL $name: expected the $pass to fail on $file with \"$message\" (exit $status)"; echo "$output"
    return
  fi
  echo "ok   $name"
}

# The same macOS 15 API inside @available is what the Mac accepts: the proxy must too.
guarded() {
  local tree=$work/guarded output
  mkdir -p "$tree"
  cp -rp "$src" "$tree/src"
  perl -0pi -e 's/(- \(void\)webViewWebContentProcessDidTerminate:\(WKWebView\*\)webView \{\n)/$1  if (\@available(macOS 15.0, *)) {\n    if (webView.writingToolsActive) return;\n  }\n/' "$tree/src/shell/cocoa/cocoa_shell.mm"
  if ! grep -q '@available(macOS 15.0' "$tree/src/shell/cocoa/cocoa_shell.mm"; then
    echo "FAIL guarded_availability: could not plant the guarded call"
  elif ! output=$(QUORVEL_MAC_BUILD_FILES=src/shell/cocoa/cocoa_shell.mm "$check" "$tree" 2>&1); then
    echo "FAIL guarded_availability: a macOS 15 call inside @available is rejected"; echo "$output"
  else
    echo "ok   guarded_availability"
  fi
}

jobs=${QUORVEL_MAC_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
names=()
for entry in "${cases[@]}"; do
  IFS='%' read -r name file pass message edit <<<"$entry"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  # One compiler at a time inside a case: the cases themselves run side by side.
  QUORVEL_MAC_BUILD_JOBS=1 plant "$name" "$file" "$pass" "$message" "$edit" >"$work/$name.verdict" 2>&1 &
  names+=("$name")
done
while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
QUORVEL_MAC_BUILD_JOBS=1 guarded >"$work/guarded_availability.verdict" 2>&1 &
names+=(guarded_availability)
wait
for name in "${names[@]}"; do
  cat "$work/$name.verdict"
  grep -q "^ok   $name\$" "$work/$name.verdict" || failed=1
done

# The libc++ headers are used only as pinned: a package from the archive whose checksum
# differs (here a tampered one, from a stand-in archive) is refused and nothing is kept.
archive=$work/archive
deb=$(sed -n 's/^libcxx_deb=//p' "$here/../../scripts/mac-libcxx.lock")
mkdir -p "$archive/$(dirname "$deb")"
printf 'not the package\n' >"$archive/$deb"
output=$(QUORVEL_DEBIAN_ARCHIVE=file://$archive QUORVEL_MAC_LIBCXX_CACHE=$work/libcxx-cache \
  "$here/../../scripts/mac-libcxx" path 2>&1)
status=$?
if [ "$status" = 0 ] || ! grep -q "checksum mismatch" <<<"$output" ||
   [ -n "$(find "$work/libcxx-cache" -name version 2>/dev/null)" ]; then
  echo "FAIL tampered_libcxx: exit $status"; echo "$output"; failed=1
else
  echo "ok   tampered_libcxx"
fi

# A source the Mac build does not compile cannot be asked for, and without a src/ the
# check cannot run: both are errors of the call (2), not a clean bill.
QUORVEL_MAC_BUILD_FILES=src/shell/gtk/gtk_shell.cpp "$check" "$(cd "$src/.." && pwd)" >/dev/null 2>&1
status=$?
if [ "$status" != 2 ]; then echo "FAIL linux_only_source: exit $status, expected 2"; failed=1; else echo "ok   linux_only_source"; fi
mkdir -p "$work/empty"
"$check" "$work/empty" >/dev/null 2>&1
status=$?
if [ "$status" != 2 ]; then echo "FAIL no_sources: exit $status, expected 2"; failed=1; else echo "ok   no_sources"; fi
exit $failed
