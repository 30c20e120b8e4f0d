#!/usr/bin/env bash
# Installs the Debian packages on this machine (as root), runs what they
# installed as an operator would, and removes them again, whatever happens.
#   check_package.sh DIR_WITH_DEBS
set -euo pipefail
debs=$1
packages=(velk-server velk libvelk-client-dev libvelk-client1)
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -f /srv/velk/share/from-package.txt
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    fail "$p is installed on this machine already; not touching it"
  fi
done
dpkg -i "$debs"/libvelk-client1_*.deb "$debs"/libvelk-client-dev_*.deb "$debs"/velk_*.deb \
  "$debs"/velk-server_*.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

[ "$(command -v velk)" = /usr/bin/velk ] || fail "velk is not /usr/bin/velk"
velk --version | grep -q '^velk ' || fail "velk --version"
velk-server --version | grep -q '^velk-server ' || fail "velk-server --version"
getent passwd velk >/dev/null || fail "no system user velk"
[ -d /srv/velk/share ] || fail "no /srv/velk/share"
# The shipped configuration serves loopback only: the protocol is clear text.
grep -q '^listen = "127\.0\.0\.1:7000"$' /etc/velk-server/velk-server.conf ||
  fail "the shipped configuration does not listen on 127.0.0.1:7000"
for p in "${packages[@]}"; do
  [ -f "/usr/share/doc/$p/copyright" ] || fail "no /usr/share/doc/$p/copyright"
done
[ -f /usr/share/doc/velk/cli.md ] && [ -f /usr/share/doc/velk-server/server.md ] ||
  fail "velk's and velk-server's documentation are not in folders of their own"
grep -q "Documentation=file:///usr/share/doc/velk-server/server.md" \
  /usr/lib/systemd/system/velk-server.service || fail "the unit does not name its documentation"
pkg-config --exists VELK_Client || fail "the -dev package gives no pkg-config file"
systemd-analyze verify /usr/lib/systemd/system/velk-server.service ||
  fail "systemd-analyze verify failed"

# The installed configuration as it is, on a loopback port of its own.
printf 'package-secret\n' | velk-server adduser --users /etc/velk-server/users --iterations 1000 tester
# The users file as docs/server.md says: the server's group may read it,
# only root may change it; adduser keeps that.
[ "$(stat -c '%U:%G %a' /etc/velk-server/users)" = "root:velk 640" ] ||
  fail "the users file is $(stat -c '%U:%G %a' /etc/velk-server/users), not root:velk 640"
velk-server --config /etc/velk-server/velk-server.conf --listen 127.0.0.1:0 \
  >"$work/server.out" 2>"$work/server.err" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.err" >&2; fail "the server did not start"; }

printf 'moved by the packages\n' >"$work/from-package.txt"
export VELK_SERVER=127.0.0.1 VELK_PORT=$port VELK_USER=tester VELK_PASSWORD=package-secret
velk -q put "$work/from-package.txt" 'D:\' || fail "put failed"
cmp -s "$work/from-package.txt" /srv/velk/share/from-package.txt || fail "the server holds another file"
mkdir "$work/back"
velk -q get 'D:\from-package.txt' "$work/back/" || fail "get failed"
cmp -s "$work/from-package.txt" "$work/back/from-package.txt" || fail "the file came back changed"
echo "package test: installed, served and moved a file both ways, removed"
