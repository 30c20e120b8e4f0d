#!/usr/bin/env bash
# The main job, end to end on this machine: a local velk-server with a
# temporary disk and a generated user; velk lists the disks, creates a
# folder, sends a generated sample tree up with a progress bar, fetches it
# back and checks that every byte came back.
#
#   scripts/demo.sh BUILD_DIR        (./dev.sh demo builds and calls it)
set -euo pipefail

build=${1:?usage: scripts/demo.sh BUILD_DIR}
build=$(cd "$build" && pwd)
server_bin=$build/VELK_Server/velk-server
velk_bin=$build/tools/velk/velk
for bin in "$server_bin" "$velk_bin"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; build first (./dev.sh build)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bold=; plain=
if [ -t 1 ]; then bold=$(printf '\033[1m'); plain=$(printf '\033[0m'); fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
# Each word as a shell would need it typed (D:\x in single quotes), so that
# a line copied from the demo runs as shown.
quoted() {
  local word out=()
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then out+=("$word")
    else out+=("'${word//\'/\'\\\'\'}'"); fi
  done
  printf '%s' "${out[*]}"
}
show() { printf '$ %s\n' "$(quoted "$@")"; "$@"; }

# Big enough that the progress bar has a few seconds to show itself on a
# fast machine; VELK_DEMO_MB sets the size of the large files.
big_mb=${VELK_DEMO_MB:-480}
step "A sample tree: large files, many small ones, nested, empty, non-ASCII names"
sample=$work/sample
mkdir -p "$sample/images/raw" "$sample/docs/2024/q1" "$sample/docs/2024/q2" "$sample/empty folder"
# One random block, repeated with a different head per file: quick to make,
# and still no two files alike.
head -c $((1024 * 1024)) /dev/urandom > "$work/block"
make_big() {  # FILE MEGABYTES
  { printf '%s\n' "$1"; for _ in $(seq "$2"); do cat "$work/block"; done; } > "$1"
}
for i in 1 2 3 4; do make_big "$sample/images/raw/shot-$i.raw" $((big_mb / 6)); done
make_big "$sample/images/panorama.raw" $((big_mb - 4 * (big_mb / 6)))
for i in $(seq 1 150); do head -c $((RANDOM % 20000 + 1)) /dev/urandom > "$sample/docs/2024/q1/note-$i.txt"; done
for i in $(seq 1 150); do head -c $((RANDOM % 3000)) /dev/urandom > "$sample/docs/2024/q2/memo-$i.txt"; done
printf 'Grüße aus dem Demo – ça marche.\n' > "$sample/docs/Übersicht été.txt"
: > "$sample/docs/empty.txt"
files=$(find "$sample" -type f | wc -l)
bytes=$(du -sb "$sample" --apparent-size | cut -f1)
echo "$files files, $(numfmt --to=iec-i --suffix=B "$bytes") in $sample"

step "A server on 127.0.0.1 with a temporary disk D: and a generated user"
mkdir "$work/disk"
user=demo
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
if ! out=$(printf '%s\n' "$password" | "$server_bin" adduser --users "$work/users" "$user" 2>&1); then
  echo "$out" >&2
  exit 1
fi
"$server_bin" --listen 127.0.0.1:0 --disk "D=$work/disk" --users "$work/users" --log-level warn \
  > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
port=
for _ in $(seq 100); do
  if line=$(head -n 1 "$work/server.out" 2>/dev/null) && [[ $line == listening* ]]; then
    port=${line##*:}
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "velk-server listens on 127.0.0.1:$port (pid $server_pid); user $user"

# velk takes its settings from the environment; the password never appears
# on a command line.
export VELK_SERVER=127.0.0.1 VELK_PORT=$port VELK_USER=$user VELK_PASSWORD=$password
export XDG_STATE_HOME=$work/state

step "Disks"
show "$velk_bin" disks

step "A folder for the demo"
show "$velk_bin" mkdir 'D:\demo'
show "$velk_bin" ls 'D:\'

step "Upload the tree"
up_start=$(date +%s.%N)
show "$velk_bin" --progress put -r "$sample" 'D:\demo'
up_end=$(date +%s.%N)
show "$velk_bin" ls 'D:\demo\sample\images'
show "$velk_bin" du 'D:\demo\sample'

step "Download it back"
mkdir "$work/back"
down_start=$(date +%s.%N)
show "$velk_bin" --progress get -r 'D:\demo\sample' "$work/back"
down_end=$(date +%s.%N)

step "Compare every byte"
if diff -r "$sample" "$work/back/sample"; then
  echo "identical: diff -r finds no difference"
else
  echo "demo: the tree that came back differs" >&2
  exit 1
fi
(cd "$sample" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$work/sent.sha256"
(cd "$work/back/sample" && sha256sum --quiet -c "$work/sent.sha256")
echo "sha256 of all $files files match"

step "Summary"
rate() { awk -v b="$bytes" -v s="$1" -v e="$2" 'BEGIN { t = e - s; if (t <= 0) t = 0.001;
  printf "%.2f s, %.1f MiB/s", t, b / t / 1048576 }'; }
echo "tree:     $files files, $(numfmt --to=iec-i --suffix=B "$bytes"), $(find "$sample" -mindepth 1 -type d | wc -l) folders"
echo "upload:   $(rate "$up_start" "$up_end")"
echo "download: $(rate "$down_start" "$down_end")"
echo "result:   identical"

kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
echo "server stopped"
