#!/usr/bin/env bash
# scripts/page-node's choice of the page's Node.js, with stand-in `node` and `npm`
# programs and stand-ins for apt-get, sudo, id and curl: for each machine, what it
# installs, whether it fetches the pinned Node.js, and which Node the page's build gets.
# Then its version rule against every engines range of the page's toolchain.
#   page_node_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Real tools the script needs, and nothing else: /usr/bin holds the machine's own node.
mkdir -p "$work/tools"
for t in bash env sh sed grep tar gzip base64 od tr sha512sum cut mktemp ln mv rm mkdir cat cp chmod dirname uname; do
  ln -s "$(command -v "$t")" "$work/tools/$t"
done

# A pinned "Node.js" and "npm" of the test's own, served by the stand-in curl.
pin_version=24.99.0
mkdir -p "$work/pkg/node/package/bin" "$work/pkg/npm/package/bin" "$work/registry"
printf '#!/bin/sh\necho v%s\n' "$pin_version" >"$work/pkg/node/package/bin/node"
printf '#!/bin/sh\necho "pinned npm $*"\n' >"$work/pkg/npm/package/bin/npm-cli.js"
printf '#!/bin/sh\n' >"$work/pkg/npm/package/bin/npx-cli.js"
chmod +x "$work/pkg/node/package/bin/node" "$work/pkg/npm/package/bin/"*
tar -czf "$work/registry/node-linux-test-$pin_version.tgz" -C "$work/pkg/node" package
tar -czf "$work/registry/npm-test.tgz" -C "$work/pkg/npm" package
integrity() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }
case $(uname -m) in x86_64) a=x64 ;; aarch64) a=arm64 ;; *) echo "SKIP: no pinned Node for $(uname -m)"; exit 0 ;; esac
cat >"$work/pin.lock" <<PIN
node_version=$pin_version
node_${a}_tarball=https://registry.example/node-linux-test-$pin_version.tgz
node_${a}_integrity=$(integrity "$work/registry/node-linux-test-$pin_version.tgz")
npm_version=0.0.1
npm_tarball=https://registry.example/npm-test.tgz
npm_integrity=$(integrity "$work/registry/npm-test.tgz")
PIN

# Stand-ins. apt-get "installs" the distribution's node ($DISTRO_NODE) and npm.
make_stubs() {  # DIR
  mkdir -p "$1"
  cat >"$1/apt-get" <<'S'
#!/bin/sh
echo "apt-get $*" >>"$LOG"
[ "$1" = install ] || exit 0
for p in "$@"; do
  case $p in
    nodejs) printf '#!/bin/sh\necho v%s\n' "$DISTRO_NODE" >"$STUBS/node"; chmod +x "$STUBS/node" ;;
    npm) printf '#!/bin/sh\necho "system npm $*"\n' >"$STUBS/npm"; chmod +x "$STUBS/npm" ;;
  esac
done
S
  cat >"$1/sudo" <<'S'
#!/bin/sh
echo "sudo $1" >>"$LOG"
exec "$@"
S
  printf '#!/bin/sh\necho "$UID_AS"\n' >"$1/id"
  cat >"$1/curl" <<'S'
#!/bin/sh
out= url=
while [ $# -gt 0 ]; do case $1 in -o) out=$2; shift 2 ;; -*) shift ;; *) url=$1; shift ;; esac; done
echo "curl $url" >>"$LOG"
cp "$REGISTRY/${url##*/}" "$out"
S
  chmod +x "$1"/*
}
stand_in_node() { printf '#!/bin/sh\necho v%s\n' "$2" >"$1/node" && chmod +x "$1/node"; }
stand_in_npm() { printf '#!/bin/sh\necho "system npm $*"\n' >"$1/npm" && chmod +x "$1/npm"; }

# Runs `page-node provide` on a machine set up as the case says; sets $out, $status, $case_dir.
provide() {  # NAME NODE(none|VERSION) NPM(yes|no) USER(root|user) DISTRO_NODE [REGISTRY]
  case_dir=$work/case-$1
  local stubs=$case_dir/stubs
  make_stubs "$stubs"
  [ "$2" = none ] || stand_in_node "$stubs" "$2"
  [ "$3" = no ] || stand_in_npm "$stubs"
  out=$(env -i PATH="$stubs:$work/tools" HOME="$case_dir" LOG="$case_dir/log" STUBS="$stubs" \
          REGISTRY="${6:-$work/registry}" DISTRO_NODE="$5" UID_AS="$([ "$4" = root ] && echo 0 || echo 1000)" \
          QUORVEL_NODE_CACHE="$case_dir/cache" QUORVEL_NODE_PIN="$work/pin.lock" \
          bash "$src/scripts/page-node" provide 2>&1)
  status=$?
  touch "$case_dir/log"
}
page_node_in() {  # what the page's build runs as `node --version`
  env -i PATH="$case_dir/stubs:$work/tools" QUORVEL_NODE_CACHE="$case_dir/cache" \
    bash "$src/scripts/page-node" exec node --version 2>&1
}

# case | node found | npm found | user | distribution's node | apt installs | page gets
cases=(
  "none        none    no  root 18.19.0 nodejs-npm v$pin_version"
  "debian12    18.19.0 yes root -       -          v$pin_version"
  "20.18       20.18.0 yes root -       -          v$pin_version"
  "20.19       20.19.0 yes root -       -          v20.19.0"
  "21          21.7.3  yes root -       -          v$pin_version"
  "22.12       22.12.0 yes root -       -          v$pin_version"
  "22.13       22.13.0 yes root -       -          v22.13.0"
  "24          24.0.0  yes root -       -          v24.0.0"
  "npm-missing 20.19.2 no  user 20.19.2 nodejs-npm v20.19.2"
  "none-sudo   none    no  user 18.19.0 nodejs-npm v$pin_version"
)
for row in "${cases[@]}"; do
  read -r name node npm user distro apt want <<<"$row"
  provide "$name" "$node" "$npm" "$user" "$distro"
  [ "$status" -eq 0 ] || { fail "$name: exit $status: $out"; continue; }
  installs=$(sed -n 's/^apt-get .*install -y -q //p' "$case_dir/log" | tr ' ' '-')
  [ "${installs:--}" = "$apt" ] || fail "$name: apt-get installed '${installs:-nothing}', want '$apt'"
  if [ "$apt" != - ] && [ "$user" = user ]; then
    [ "$(grep -c '^sudo ' "$case_dir/log")" -ge 2 ] || fail "$name: not through sudo: $(cat "$case_dir/log")"
  fi
  if [ "$user" = root ]; then ! grep -q '^sudo' "$case_dir/log" || fail "$name: sudo as root"; fi
  fetched=$(grep -c '^curl ' "$case_dir/log")
  got=$(page_node_in)
  [ "$got" = "$want" ] || fail "$name: the page's build runs node $got, want $want"
  if [ "$want" = "v$pin_version" ]; then
    [ "$fetched" -eq 2 ] || fail "$name: fetched $fetched tarballs, want node and npm"
    [ "$(env -i PATH="$case_dir/stubs:$work/tools" QUORVEL_NODE_CACHE="$case_dir/cache" \
          bash "$src/scripts/page-node" exec npm ci)" = "pinned npm ci" ] || fail "$name: npm is not the pinned one"
    grep -q "older than the page's toolchain needs" <<<"$out" || fail "$name: no reason given: $out"
  else
    [ "$fetched" -eq 0 ] || fail "$name: fetched the pinned Node.js although the system's serves"
    [ ! -e "$case_dir/cache/bin" ] || fail "$name: a pinned Node is on the page's PATH"
  fi
  echo "ok: $name → $got"
done

# Again on a machine that has the pinned Node already: nothing is fetched.
provide again 18.19.0 yes root -
: >"$case_dir/log"
provide again 18.19.0 yes root -
[ "$status" -eq 0 ] && [ "$(grep -c '^curl ' "$case_dir/log")" -eq 0 ] && [ "$(page_node_in)" = "v$pin_version" ] ||
  fail "again: fetched again or lost the pinned Node: $out $(cat "$case_dir/log")"

# The system's Node updated past the minimum: the pinned one is no longer used.
provide updated 18.19.0 yes root -
provide updated 22.13.0 yes root -
[ "$status" -eq 0 ] && [ "$(page_node_in)" = v22.13.0 ] || fail "updated: the page still gets $(page_node_in)"

# A tarball that does not match the lockfile's integrity is refused and nothing is used.
mkdir -p "$work/tampered"
cp "$work/registry/"* "$work/tampered/"
printf 'x' | dd of="$work/tampered/node-linux-test-$pin_version.tgz" bs=1 seek=100 conv=notrunc 2>/dev/null
provide tampered 18.19.0 yes root - "$work/tampered"
[ "$status" -ne 0 ] || fail "tampered: accepted"
grep -q "integrity mismatch" <<<"$out" || fail "tampered: no integrity message: $out"
[ -z "$(ls -A "$case_dir/cache" 2>/dev/null)" ] ||
  fail "tampered: something was left in the cache: $(ls -A "$case_dir/cache")"
[ "$(page_node_in)" = v18.19.0 ] || fail "tampered: the page's build was given another node"

# The version rule against the toolchain's own engines ranges (ui/package-lock.json),
# with npm's semver, at every boundary.
semver=
for d in "$(npm root -g 2>/dev/null)/npm/node_modules/semver" /usr/share/nodejs/semver; do
  [ -f "$d/package.json" ] && semver=$d && break
done
if [ -z "$semver" ]; then
  fail "no semver module of npm found to read the engines ranges"
else
  for v in 18.19.0 20.0.0 20.18.3 20.19.0 20.20.2 21.7.3 22.0.0 22.12.0 22.13.0 22.22.0 23.11.0 24.0.0 24.24.0 26.1.0; do
    lock=$(node -e '
      const semver = require(process.argv[1]);
      const lock = require(process.argv[2]);
      const bad = Object.entries(lock.packages)
        .filter(([, p]) => p.engines?.node && !p.optional && !semver.satisfies(process.argv[3], p.engines.node))
        .map(([k, p]) => `${k.replace(/.*node_modules\//, "")} ${p.engines.node}`);
      console.log(bad.length ? "no " + bad[0] : "yes");' "$semver" "$src/ui/package-lock.json" "$v")
    if bash "$src/scripts/page-node" accepts "v$v"; then rule=yes; else rule=no; fi
    [ "$rule" = "${lock%% *}" ] || fail "Node $v: the rule says $rule, the toolchain says $lock"
  done
  echo "ok: the version rule matches the toolchain's engines"
fi

exit $failed
