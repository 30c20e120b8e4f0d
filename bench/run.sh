#!/usr/bin/env bash
# Side by side, in one run on this machine: VELK (velk-server with the velk
# CLI and the benchmark host) against a raw TCP ceiling, a local copy, an
# rsync daemon, FTP (vsftpd), SFTP (OpenSSH) and SMB3 (Samba). Every server
# listens on 127.0.0.1 on a free high port with a temporary configuration,
# is started here (never as a system service) and stopped on exit.
#
#   bench/run.sh BUILD_DIR [RUNS] [OUT]
#
# BUILD_DIR holds a Release build with the bench programs; RUNS (default 3)
# is the number of runs of every workload; OUT (default
# bench/results/latest.md) receives the table of medians.
#
# VELK_BENCH_ONLY=conns runs only the many-connections workload (no peers,
# no other data sets); its table goes to OUT, by default
# $TMPDIR/velk-bench-conns.md, so that the full table stays as it was.
# VELK_BENCH_ONLY=checksum runs only the server's hashing rows (the 1 GiB
# file through the hash command, speed and the server's peak RSS); by
# default to $TMPDIR/velk-bench-checksum.md.
# VELK_BENCH_ONLY=latency runs only the long-link rows (velk, rsync, sftp
# through bench/host/relay_tool.cpp); by default to
# $TMPDIR/velk-bench-latency.md.
# VELK_BENCH_ONLY=bwlimit runs only the rows of velk --bwlimit's accuracy;
# by default to $TMPDIR/velk-bench-bwlimit.md.
# VELK_BENCH_ONLY=mount runs only the loopback mount rows (velk mount and
# sshfs) with velk get and put of the 1 GiB file beside them; by default to
# $TMPDIR/velk-bench-mount.md.
#
# The long-link rows: VELK_BENCH_RTT lists their round-trip times in ms
# (default "10 50"; "none" leaves them out), VELK_BENCH_LATENCY their
# workloads (default "tree file list mkdir mount"). SFTP's trees and the
# mount rows beyond 10 ms take minutes a run and run only with
# VELK_BENCH_SLOW=1.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: bench/run.sh BUILD_DIR [RUNS] [OUT]" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
only=${VELK_BENCH_ONLY:-}
case "$only" in
  ""|conns|latency|bwlimit|checksum|mount) ;;
  *) echo "VELK_BENCH_ONLY: conns, latency, bwlimit, checksum, mount or nothing" >&2; exit 2 ;;
esac
lat_rtts=${VELK_BENCH_RTT-10 50}
[ "$lat_rtts" = none ] && lat_rtts=""
case "$only" in conns|bwlimit|checksum|mount) lat_rtts="" ;; esac
lat_work=" ${VELK_BENCH_LATENCY:-tree file list mkdir mount} "
lat_slow=${VELK_BENCH_SLOW:-0}
# The capped rows' link rate, Mbit/s.
lat_cap=200
for rtt in $lat_rtts; do
  case "$rtt" in ''|*[!0-9]*) echo "VELK_BENCH_RTT: round-trip times in whole ms" >&2; exit 2 ;; esac
done
for w in $lat_work; do
  case "$w" in tree|file|list|mkdir|mount) ;; *) echo "VELK_BENCH_LATENCY: tree, file, list, mkdir, mount" >&2; exit 2 ;; esac
done
if [ -n "$only" ]; then out=${3:-${TMPDIR:-/tmp}/velk-bench-$only.md}; else out=${3:-$here/results/latest.md}; fi

raw=$build/bench/velk-bench-raw
host=$build/bench/velk-bench
velk=$build/tools/velk/velk
server=$build/VELK_Server/velk-server
conns=$build/bench/velk-bench-conns
relay=$build/bench/velk-bench-relay
for program in "$raw" "$host" "$velk" "$server" "$conns" "$relay"; do
  [ -x "$program" ] || { echo "missing $program (build the bench programs first)" >&2; exit 1; }
done

# The peers, from Debian, when missing (their services stay off: the
# packages' own start is blocked and nothing here enables them).
peer_packages=(rsync vsftpd openssh-server openssh-client samba smbclient socat lftp curl fuse3 sshfs)
missing=()
[ "$only" = conns ] || [ "$only" = bwlimit ] && peer_packages=()
[ "$only" = latency ] && peer_packages=(rsync openssh-server openssh-client socat fuse3 sshfs)
[ "$only" = checksum ] && peer_packages=()
[ "$only" = mount ] && peer_packages=(openssh-server openssh-client fuse3 sshfs)
for p in "${peer_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [ ! -e $policy ]; then printf '#!/bin/sh\nexit 101\n' > $policy; chmod 755 $policy; made_policy=1; fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    [ $made_policy -eq 1 ] && rm -f $policy
  else
    echo "not root: peers missing and left out: ${missing[*]}" >&2
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-bench.XXXXXX")
chmod 755 "$work"
data=$work/data      # served by every server
dl=$work/dl          # where downloads land
cfg=$work/cfg
mkdir -p "$data" "$dl" "$cfg"
results=$work/results.tsv
: > "$results"

groups=()
cleanup() {
  local g i
  mountpoint -q "$work/mnt" 2>/dev/null && fusermount3 -u -z "$work/mnt" 2>/dev/null
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for i in $(seq 40); do
    local left=0
    for g in "${groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && left=1; done
    [ $left -eq 0 ] && break
    sleep 0.05
  done
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME COMMAND...: runs a server in a process group of its own, so
# that the stop reaches the children it forks per connection.
start() {
  local name=$1; shift
  setsid "$@" >"$cfg/$name.out" 2>"$cfg/$name.err" < /dev/null &
  groups+=("$!")
}

# until_listening PORT: bounded wait for a server's port.
until_listening() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$results"; }
note() { printf '# %s\n' "$*" >> "$results"; }

# timed COMMAND...: sets T (seconds), RSS (KiB of the largest process) and
# CPU (user + system seconds of the command and everything it waited for).
# Dirty pages of the workload before are written out first (untimed), so
# that no workload pays for another's write-back.
timed() {
  sync
  rm -f "$work/t"
  if ! "$raw" time "$work/t" -- "$@" >"$work/last.out" 2>&1; then
    echo "failed: $*" >&2; tail -5 "$work/last.out" >&2
    return 1
  fi
  read -r T RSS CPU < "$work/t"
}

# group_cpu PGID: user + system seconds of a server's process group: the
# processes alive now, with the children each has reaped.
hz=$(getconf CLK_TCK)
group_cpu() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v g="$1" -v hz="$hz" \
    '{ sub(/^.*\) /, ""); if ($3 == g) s += $12 + $13 + $14 + $15 } END { printf "%.4f", s / hz }'
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a + b }'; }
# cpu_record DIRECTION SYSTEM PGID BEFORE: client CPU (from timed), the
# server's since BEFORE, and their sum, per GiB (the files are 1 GiB).
cpu_record() {
  local server; server=$(minus "$(group_cpu "$3")" "$4")
  record "cpu_$1_client" "$2" "$CPU"
  record "cpu_$1_server" "$2" "$server"
  record "cpu_$1" "$2" "$(plus "$CPU" "$server")"
}
# Peak RSS of one process from now on (MiB at peak_of).
peak_reset() { echo 5 > "/proc/$1/clear_refs" 2>/dev/null || true; }
peak_of() { awk '/^VmHWM/ { printf "%.2f", $2 / 1024 }' "/proc/$1/status"; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.3f", s * 1e3 }'; }
minus_ms() { awk -v a="$1" -v b="$2" 'BEGIN { d = (a - b) * 1e3; printf "%.3f", d < 0 ? 0 : d }'; }
per_cmd_us() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { d = (a - b) / n * 1e6; printf "%.1f", d < 0 ? 0 : d }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

big_bytes=1073741824
# The many-connections workload (conns_run).
conns_count=10000
conns_addresses=10
conns_transfers=1000
conns_samples=2000
conc_bytes=$((32 * 64 * 1048576))
clean_up() { rm -rf "$data/up" "$dl"; mkdir -p "$data/up" "$dl"; chmod 1777 "$data/up"; }

echo "== data sets in $work"
# 100 files of 1 MiB for the concurrent transfers.
mkdir -p "$data/many"
for i in $(seq 0 99); do head -c 1048576 /dev/urandom > "$data/many/f$i.bin"; done
[ "$only" = conns ] || "$raw" mkdata "$data"
mkdir -p "$data/empty"
[ -n "$only" ] || {
# At scale: 100,000 files of 2,000 B in 100 x 10 folders, and one folder of
# 50,000 entries.
python3 - "$data" <<'PY'
import os, sys
root = sys.argv[1]
block = os.urandom(2000)
if not os.path.exists(os.path.join(root, "big")):
    for a in range(100):
        for b in range(10):
            d = os.path.join(root, "big", "a%03d" % a, "b%02d" % b)
            os.makedirs(d)
            for f in range(100):
                with open(os.path.join(d, "f%03d.bin" % f), "wb") as out:
                    out.write(block[f:] + block[:f])
if not os.path.exists(os.path.join(root, "flat50k")):
    d = os.path.join(root, "flat50k")
    os.makedirs(d)
    for f in range(50000):
        with open(os.path.join(d, "entry%05d.txt" % f), "wb") as out:
            out.write(block[:100])
PY
}
clean_up

note "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), kernel $(uname -r), ${runs} runs of each workload"
[ "$only" = conns ] || note "VELK: velk-server $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'); files and trees through the velk CLI (one process per transfer, as a user runs it), the rest through bench/host/velk_bench.cpp on one open connection; users file with the default PBKDF2 cost"
[ -z "$only" ] || [ "$only" = conns ] && note "many connections: velk-server $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'), one of its own per run (limits raised by its options, descriptor limit by the script), ${conns_count} idle command connections from ${conns_addresses} client processes on 127.0.0.2-$((conns_addresses + 1)) through bench/host/conns_tool.cpp, ${conns_samples} size queries from 127.0.0.1 meanwhile, then ${conns_transfers} downloads of 1 MiB at once (own command and data connection each, every byte checked); that user's hash has 1,000 PBKDF2 iterations"

# ---------------------------------------------------------------- servers
pw=bench-$$-$RANDOM
sftp_key=$cfg/userkey
smb_pw=smb-$$-$RANDOM
ok_velk=0 ok_rsync=0 ok_ftp=0 ok_sftp=0 ok_smb=0

printf '%s\n' "$pw" | "$server" adduser --users "$cfg/velk-users" bench >/dev/null 2>&1
# The many-connections workload logs in 11,000 times per run: its user's
# hash is the cheapest allowed, so that the run measures connections, not
# PBKDF2 (the login row keeps the default cost).
printf '%s\n' "$pw" | "$server" adduser --users "$cfg/conns-users" --iterations 1000 conns >/dev/null 2>&1
if [ "$only" = conns ]; then :; else
start velk "$server" --listen 127.0.0.1:0 --disk "D=$data" --users "$cfg/velk-users" --log-level error
velk_group=${groups[-1]}
for i in $(seq 100); do grep -q '^listening' "$cfg/velk.out" 2>/dev/null && break; sleep 0.05; done
velk_port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$cfg/velk.out")
[ -n "$velk_port" ] && ok_velk=1
export VELK_SERVER=127.0.0.1 VELK_PORT=$velk_port VELK_USER=bench VELK_PASSWORD=$pw
velk_host() { "$host" --port "$velk_port" --user bench "$@"; }

if command -v rsync >/dev/null; then
  rsync_port=$("$raw" freeport)
  cat > "$cfg/rsyncd.conf" <<EOF
pid file = $cfg/rsyncd.pid
use chroot = no
max connections = 0
log file = /dev/null
[bench]
path = $data
read only = no
uid = $(id -u)
gid = $(id -g)
EOF
  start rsync rsync --daemon --no-detach --config="$cfg/rsyncd.conf" --address=127.0.0.1 --port="$rsync_port"
  rsync_group=${groups[-1]}
  until_listening "$rsync_port" && ok_rsync=1
  note "rsync $(rsync --version | head -1 | awk '{print $3}'): daemon (rsync://, no ssh), client with -W"
fi

if [ -z "$only" ] && [ -x /usr/sbin/vsftpd ] && command -v curl >/dev/null && command -v lftp >/dev/null && [ "$(id -u)" -eq 0 ]; then
  ftp_port=$("$raw" freeport)
  mkdir -p /var/run/vsftpd/empty
  # Anonymous users, chrooted into the data folder, may write there.
  cat > "$cfg/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$data
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
allow_writeable_chroot=YES
pasv_enable=YES
pasv_address=127.0.0.1
max_clients=0
max_per_ip=0
xferlog_enable=NO
seccomp_sandbox=NO
dirmessage_enable=NO
secure_chroot_dir=/var/run/vsftpd/empty
ftp_username=ftp
EOF
  start ftp /usr/sbin/vsftpd "$cfg/vsftpd.conf"
  ftp_group=${groups[-1]}
  until_listening "$ftp_port" && ok_ftp=1
  note "FTP: vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null), anonymous; files with curl, trees with lftp mirror, commands and listing with a small client in velk-bench-raw"
fi

if [ -x /usr/sbin/sshd ] && command -v sftp >/dev/null && [ "$(id -u)" -eq 0 ]; then
  sftp_port=$("$raw" freeport)
  ssh-keygen -q -t ed25519 -N '' -f "$cfg/hostkey"
  ssh-keygen -q -t ed25519 -N '' -f "$sftp_key"
  cp "$sftp_key.pub" "$cfg/authorized_keys"
  mkdir -p /run/sshd
  cat > "$cfg/sshd_config" <<EOF
Port $sftp_port
ListenAddress 127.0.0.1
HostKey $cfg/hostkey
PidFile $cfg/sshd.pid
AuthorizedKeysFile $cfg/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Ciphers aes128-gcm@openssh.com
MaxStartups 200
MaxSessions 200
UseDNS no
Subsystem sftp internal-sftp
EOF
  start sshd /usr/sbin/sshd -D -e -f "$cfg/sshd_config"
  sftp_group=${groups[-1]}
  until_listening "$sftp_port" && ok_sftp=1
  note "SFTP: $(/usr/sbin/sshd -V 2>&1 | head -1 | cut -d, -f1), cipher aes128-gcm@openssh.com, public key login"
fi
if [ -z "$only" ] && command -v smbd >/dev/null && command -v smbclient >/dev/null && [ "$(id -u)" -eq 0 ]; then
  smb_port=$("$raw" freeport)
  s=$cfg/smb
  mkdir -p "$s"/{private,lock,state,cache,pid,log,ncalrpc}
  cat > "$cfg/smb.conf" <<EOF
[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $smb_port
  disable netbios = yes
  server role = standalone server
  server min protocol = SMB3
  client min protocol = SMB3
  private dir = $s/private
  lock directory = $s/lock
  state directory = $s/state
  cache directory = $s/cache
  pid directory = $s/pid
  ncalrpc dir = $s/ncalrpc
  log file = $s/log/%m.log
  passdb backend = tdbsam:$s/private/passdb.tdb
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[bench]
  path = $data
  read only = no
EOF
  printf '%s\n%s\n' "$smb_pw" "$smb_pw" | smbpasswd -c "$cfg/smb.conf" -s -a "$(id -un)" >/dev/null
  start smbd smbd --foreground --no-process-group -s "$cfg/smb.conf" --debuglevel=0
  smb_group=${groups[-1]}
  until_listening "$smb_port" && ok_smb=1
  note "SMB: Samba $(smbd --version | awk '{print $2}'), SMB3, smbclient"
fi
fi

# ---------------------------------------------------------------- long links
# Per round-trip time two relays: one at the loopback's own rate, one
# capped at lat_cap Mbit/s. Each delays every chunk by half the round trip
# each way.
declare -A relay_port relay_cap_port
start_relay() {
  local name=$1 i; shift
  start "$name" "$relay" "$@"
  for i in $(seq 100); do grep -q '^listening' "$cfg/$name.out" 2>/dev/null && break; sleep 0.05; done
  relay_at=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$cfg/$name.out")
  [ -n "$relay_at" ] || { echo "the relay $name did not start" >&2; exit 1; }
}
for rtt in $lat_rtts; do
  half=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
  start_relay "relay$rtt" --delay-ms "$half"
  relay_port[$rtt]=$relay_at
  start_relay "relaycap$rtt" --delay-ms "$half" --rate-mbit "$lat_cap"
  relay_cap_port[$rtt]=$relay_at
done
[ -z "$lat_rtts" ] || note "long links: round trips of $(echo $lat_rtts | sed 's/ / and /g') ms through bench/host/relay_tool.cpp (SOCKS5 for velk's command and data connections, HTTP CONNECT for rsync's RSYNC_PROXY, SFTP through socat as its ProxyCommand), each chunk delayed by half the round trip each way; the 256 MiB rows capped at $lat_cap Mbit/s each way; every figure is the whole command, connect and login included$( [ "$lat_slow" = 1 ] || echo "; SFTP's trees only at 10 ms")"

# --bwlimit's accuracy: a 64 MiB put and get at bw_rate MiB/s through a
# relay of 10 ms round trip (uncapped), recorded as the rate achieved
# (bytes over the whole command's time) divided by the rate asked.
bw_rate=20
if [ -z "$only" ] || [ "$only" = bwlimit ]; then
  start_relay bwrelay --delay-ms 5
  bw_port=$relay_at
  note "velk --bwlimit ${bw_rate}M: a 64 MiB put and get through bench/host/relay_tool.cpp at a 10 ms round trip, the rate achieved (64 MiB over the whole command's time, login included) over the rate asked"
fi
bwlimit_run() {
  local f=$data/c64/f0.bin v=("$velk" -q --proxy "socks5://127.0.0.1:$bw_port" --bwlimit "${bw_rate}M")
  local bytes; bytes=$(stat -c %s "$f")
  local ratio='BEGIN { printf "%.4f", b / t / (r * 1048576) }'
  clean_up
  timed "${v[@]}" put "$f" 'D:\up\bw.bin' && record bwlimit_up velk "$(awk -v b="$bytes" -v t="$T" -v r="$bw_rate" "$ratio")"
  cmp -s "$f" "$data/up/bw.bin" || { echo "velk --bwlimit upload differs" >&2; return 1; }
  timed "${v[@]}" get 'D:\c64\f0.bin' "$dl/" && record bwlimit_down velk "$(awk -v b="$bytes" -v t="$T" -v r="$bw_rate" "$ratio")"
  cmp -s "$f" "$dl/f0.bin" || { echo "velk --bwlimit download differs" >&2; return 1; }
  clean_up
}

# ---------------------------------------------------------------- workloads
# Each function measures its system once and records what it measured.

ceiling_run() {
  # File to file over loopback TCP, both directions are the same copy.
  for w in file_up file_down; do
    # Both ends of the raw pair run in this one process: its CPU is the pair's.
    rm -f "$dl/big.bin"; timed "$raw" copy sendfile 1 "$data/big.bin" "$dl/big.bin" \
      && { record $w raw "$(cat "$work/last.out")"; record "cpu_${w#file_}" raw "$CPU"; }
    rm -f "$dl/big.bin"; sync; record $w readsend "$("$raw" copy readsend 1 "$data/big.bin" "$dl/big.bin")"
    rm -f "$dl/big.bin"
    if command -v socat >/dev/null; then
      local port; port=$("$raw" freeport)
      timed bash -c "socat -u TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:$dl/big.bin,creat,trunc & socat -u OPEN:$data/big.bin TCP:127.0.0.1:$port,retry=200,interval=0.01; wait" \
        && record $w socat "$(mbps $big_bytes "$T")"
      rm -f "$dl/big.bin"
    fi
    rm -f "$dl/big.bin"; timed cp "$data/big.bin" "$dl/big.bin" && record $w local "$(mbps $big_bytes "$T")"
    rm -f "$dl/big.bin"
  done
  # The tree as one tar stream over one socket, and a local copy.
  if command -v socat >/dev/null; then
    for w in tree_up tree_down; do
      local port; port=$("$raw" freeport)
      rm -rf "$dl/tree"; mkdir -p "$dl/tree"
      timed bash -c "socat -u TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr - | tar -C $dl/tree -xf - & tar -C $data -cf - tree | socat -u - TCP:127.0.0.1:$port,retry=100,interval=0.01; wait" \
        && record $w socat "$T"
    done
  fi
  for w in tree_up tree_down; do
    rm -rf "$dl/tree"; timed cp -r "$data/tree" "$dl/tree" && record $w local "$T"
  done
  timed ls -l "$data/flat" && record list local "$(ms "$T")"
  timed ls -l "$data/flat50k" && record list50k local "$(ms "$T")"
  record rtt raw "$("$raw" pingpong 10000)"
  record rtt_query raw "$("$raw" pingpong 10000)"
  # The system call alone of a mkdir and a size query, as the servers make them.
  record rtt local "$("$raw" mkdirs 1000 "$data/up/local-mkdir")"
  record rtt_query local "$("$raw" stats 10000 "$data/big.bin")"
  clean_up
  rm -rf "$dl/c"; mkdir -p "$dl/c"; sync
  record conc raw "$("$raw" copy sendfile 32 "$data/c64/f0.bin" "$dl/c")"
  rm -rf "$dl/c"
}

velk_run() {
  local r=$1 line
  local before
  clean_up
  before=$(group_cpu "$velk_group")
  timed "$velk" -q put "$data/big.bin" 'D:\up\big.bin' && { record file_up velk "$(mbps $big_bytes "$T")"; cpu_record up velk "$velk_group" "$before"; }
  cmp -s "$data/big.bin" "$data/up/big.bin" || { echo "velk upload differs" >&2; return 1; }
  before=$(group_cpu "$velk_group")
  timed "$velk" -q get 'D:\big.bin' "$dl/" && { record file_down velk "$(mbps $big_bytes "$T")"; record rss velk "$(kib_to_mib "$RSS")"; cpu_record down velk "$velk_group" "$before"; }
  cmp -s "$data/big.bin" "$dl/big.bin" || { echo "velk download differs" >&2; return 1; }
  clean_up
  # The host's own transfers: peak memory over the idle size.
  sync
  read -r _ up_over _ <<< "$(velk_host put "$data/big.bin" 'D:\up\big.bin')"
  read -r _ down_over _ <<< "$(velk_host get 'D:\big.bin' "$dl")"
  record rss_over velk "$(awk -v a="$up_over" -v b="$down_over" 'BEGIN { print (a > b ? a : b) }')"
  clean_up
  timed "$velk" -q put -r -j 1 "$data/tree" 'D:\up' && record tree_up velk "$T"
  timed "$velk" -q get -r -j 1 'D:\tree' "$dl/" && record tree_down velk "$T"
  [ "$(find "$dl/tree" -type f | wc -l)" -eq 5000 ] || { echo "velk tree download incomplete" >&2; return 1; }
  clean_up
  timed "$velk" -q put -r "$data/tree" 'D:\up' && record tree_up_j velk "$T"
  diff -rq "$data/tree" "$data/up/tree" > /dev/null || { echo "velk -j tree upload differs" >&2; return 1; }
  timed "$velk" -q get -r 'D:\tree' "$dl/" && record tree_down_j velk "$T"
  diff -rq "$data/tree" "$dl/tree" > /dev/null || { echo "velk -j tree download differs" >&2; return 1; }
  clean_up
  peak_reset "$velk_group"
  timed "$velk" -q put -r "$data/big" 'D:\up' && { record big_up velk "$T"; record big_rss_up velk "$(kib_to_mib "$RSS")"; record big_srss_up velk "$(peak_of "$velk_group")"; }
  rm -rf "$data/up"; mkdir -p "$data/up"; chmod 1777 "$data/up"
  peak_reset "$velk_group"
  timed "$velk" -q get -r 'D:\big' "$dl/" && { record big_down velk "$T"; record big_rss_down velk "$(kib_to_mib "$RSS")"; record big_srss_down velk "$(peak_of "$velk_group")"; }
  [ "$(find "$dl/big" -type f | wc -l)" -eq 100000 ] || { echo "velk 100,000-file download incomplete" >&2; return 1; }
  clean_up
  timed "$velk" -q ls 'D:\flat50k' && { record list50k velk "$(ms "$T")"; record list50k_rss velk "$(kib_to_mib "$RSS")"; }
  record list velk "$(velk_host list 'D:\flat' 1)"
  record rtt velk "$(velk_host rtt 1000 "D:\\up\\rtt$r")"
  record rtt_query velk "$(velk_host rtt-query 1000 'D:\big.bin')"
  record login velk "$(velk_host login 1)"
  mkdir -p "$dl/c"; sync
  record conc velk "$(velk_host conc 32 'D:\c64\f' "$dl/c")"
  clean_up
}

rsync_run() {
  local url=rsync://127.0.0.1:$rsync_port/bench i
  clean_up
  local before
  before=$(group_cpu "$rsync_group")
  timed rsync -W "$data/big.bin" "$url/up/" && { record file_up rsync "$(mbps $big_bytes "$T")"; cpu_record up rsync "$rsync_group" "$before"; }
  before=$(group_cpu "$rsync_group")
  timed rsync -W "$url/big.bin" "$dl/" && { record file_down rsync "$(mbps $big_bytes "$T")"; record rss rsync "$(kib_to_mib "$RSS")"; cpu_record down rsync "$rsync_group" "$before"; }
  timed rsync -rW "$data/tree" "$url/up/" && record tree_up rsync "$T"
  timed rsync -rW "$url/tree" "$dl/" && record tree_down rsync "$T"
  timed rsync "$url/empty/" && { local login=$T; record login rsync "$(ms "$T")"; }
  timed rsync "$url/flat/" && record list rsync "$(minus_ms "$T" "$login")"
  timed rsync "$url/flat50k/" && record list50k rsync "$(minus_ms "$T" "$login")"
  clean_up
  timed rsync -rW "$data/big" "$url/up/" && { record big_up rsync "$T"; record big_rss_up rsync "$(kib_to_mib "$RSS")"; }
  timed rsync -rW "$url/big" "$dl/" && { record big_down rsync "$T"; record big_rss_down rsync "$(kib_to_mib "$RSS")"; }
  timed bash -c "for i in \$(seq 0 31); do rsync -W $url/c64/f\$i.bin $dl/c\$i.bin & done; wait" \
    && record conc rsync "$(mbps $conc_bytes "$T")"
  clean_up
}

ftp_run() {
  local r=$1 url=ftp://127.0.0.1:$ftp_port
  clean_up
  local before
  before=$(group_cpu "$ftp_group")
  timed curl -sS -T "$data/big.bin" "$url/up/big.bin" && { record file_up ftp "$(mbps $big_bytes "$T")"; cpu_record up ftp "$ftp_group" "$before"; }
  before=$(group_cpu "$ftp_group")
  timed curl -sS -o "$dl/big.bin" "$url/big.bin" && { record file_down ftp "$(mbps $big_bytes "$T")"; record rss ftp "$(kib_to_mib "$RSS")"; cpu_record down ftp "$ftp_group" "$before"; }
  local mirror="set cmd:fail-exit yes; set net:max-retries 1"
  timed lftp -p "$ftp_port" -u anonymous, -e "$mirror; mirror -R --no-perms $data/tree /up/tree; quit" 127.0.0.1 \
    && record tree_up ftp "$T"
  timed lftp -p "$ftp_port" -u anonymous, -e "$mirror; mirror --no-perms /tree $dl/tree; quit" 127.0.0.1 \
    && record tree_down ftp "$T"
  record list ftp "$("$raw" ftp-list "$ftp_port" /flat)"
  record rtt ftp "$("$raw" ftp-rtt "$ftp_port" 1000 "/up/rtt$r")"
  record rtt_query ftp "$("$raw" ftp-size "$ftp_port" 1000 /big.bin)"
  record login ftp "$("$raw" ftp-login "$ftp_port")"
  timed bash -c "for i in \$(seq 0 31); do curl -sS -o $dl/c\$i.bin $url/c64/f\$i.bin & done; wait" \
    && record conc ftp "$(mbps $conc_bytes "$T")"
  clean_up
}

sftp_run() {
  local r=$1 b=$work/batch
  clean_up
  echo "put $data/big.bin $data/up/big.bin" > "$b"
  local before
  before=$(group_cpu "$sftp_group")
  timed sftp_b_cmd "$b" && { record file_up sftp "$(mbps $big_bytes "$T")"; cpu_record up sftp "$sftp_group" "$before"; }
  echo "get $data/big.bin $dl/big.bin" > "$b"
  before=$(group_cpu "$sftp_group")
  timed sftp_b_cmd "$b" && { record file_down sftp "$(mbps $big_bytes "$T")"; record rss sftp "$(kib_to_mib "$RSS")"; cpu_record down sftp "$sftp_group" "$before"; }
  echo "put -r $data/tree $data/up/tree" > "$b"
  timed sftp_b_cmd "$b" && record tree_up sftp "$T"
  echo "get -r $data/tree $dl/tree" > "$b"
  timed sftp_b_cmd "$b" && record tree_down sftp "$T"
  timed sftp_b_cmd /dev/null && { local login=$T; record login sftp "$(ms "$T")"; }
  echo "ls -l $data/flat" > "$b"
  timed sftp_b_cmd "$b" && record list sftp "$(minus_ms "$T" "$login")"
  echo "mkdir $data/up/rtt$r" > "$b"
  for i in $(seq 0 999); do echo "mkdir $data/up/rtt$r/d$i"; done >> "$b"
  timed sftp_b_cmd "$b" && record rtt sftp "$(per_cmd_us "$T" "$login" 1001)"
  timed bash -c "for i in \$(seq 0 31); do printf 'get $data/c64/f%s.bin $dl/c%s.bin\\n' \$i \$i | sftp_b_cmd - > /dev/null & done; wait" \
    && record conc sftp "$(mbps $conc_bytes "$T")"
  clean_up
}

smb_run() {
  local r=$1 i
  clean_up
  local before
  before=$(group_cpu "$smb_group")
  timed smb_cmd -c "put $data/big.bin up/big.bin" && { record file_up smb "$(mbps $big_bytes "$T")"; cpu_record up smb "$smb_group" "$before"; }
  before=$(group_cpu "$smb_group")
  timed smb_cmd -c "get big.bin $dl/big.bin" && { record file_down smb "$(mbps $big_bytes "$T")"; record rss smb "$(kib_to_mib "$RSS")"; cpu_record down smb "$smb_group" "$before"; }
  timed smb_cmd -c "prompt OFF; recurse ON; lcd $data; cd up; mput tree" && record tree_up smb "$T"
  timed smb_cmd -c "prompt OFF; recurse ON; lcd $dl; mget tree" && record tree_down smb "$T"
  timed smb_cmd -c "exit" && { local login=$T; record login smb "$(ms "$T")"; }
  timed smb_cmd -c 'ls flat\*' && record list smb "$(minus_ms "$T" "$login")"
  { echo "mkdir up/rtt$r"; for i in $(seq 0 999); do echo "mkdir up/rtt$r/d$i"; done; } > "$work/smbcmds"
  timed smb_cmd_stdin "$work/smbcmds" && record rtt smb "$(per_cmd_us "$T" "$login" 1001)"
  timed bash -c "for i in \$(seq 0 31); do smb_cmd -c \"get c64/f\$i.bin $dl/c\$i.bin\" > /dev/null 2>&1 & done; wait" \
    && record conc smb "$(mbps $conc_bytes "$T")"
  clean_up
}

# A mount of the served folder, each workload on a fresh mount (so that no
# cache of an earlier workload helps): velk mount, then sshfs to the same
# sshd as SFTP.
mount_point=$work/mnt
# mount_via: the port of a relay that the next mounts go through (empty:
# straight to the servers).
mount_via=""
mount_velk() {
  local proxy=()
  [ -z "$mount_via" ] || proxy=(--proxy "socks5://127.0.0.1:$mount_via")
  VELK_SERVER=127.0.0.1 VELK_PORT=$velk_port VELK_USER=bench VELK_PASSWORD=$pw \
    "$velk" "${proxy[@]}" mount -f D:/ "$mount_point" --cache-dir "$work/mount-cache" --cache-max-size 0 \
    >"$cfg/mount.out" 2>"$cfg/mount.err" < /dev/null &
  mount_pid=$!
}
mount_sshfs() {
  local proxy=()
  # As for SFTP through the relay (socat sets TCP_NODELAY), in a script:
  # sshfs splits its options at commas.
  [ -z "$mount_via" ] || proxy=(-o "ProxyCommand=relay_connect $mount_via %h %p")
  sshfs -p "$sftp_port" -o "IdentityFile=$sftp_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null" \
    -o Ciphers=aes128-gcm@openssh.com "${proxy[@]}" "$(id -un)@127.0.0.1:$data" "$mount_point"
  mount_pid=""
}
# mount_fresh SYSTEM: unmounts what is there, mounts again (bounded wait).
mount_fresh() {
  mount_off
  mkdir -p "$mount_point"
  "mount_$1"
  local i
  for i in $(seq 200); do mountpoint -q "$mount_point" && return 0; sleep 0.05; done
  echo "$1: not mounted" >&2; cat "$cfg/mount.err" >&2 2>/dev/null || true
  return 1
}
mount_off() {
  mountpoint -q "$mount_point" 2>/dev/null && fusermount3 -u "$mount_point" 2>/dev/null
  if [ -n "${mount_pid:-}" ]; then
    local i
    for i in $(seq 600); do kill -0 "$mount_pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$mount_pid" 2>/dev/null || true
    wait "$mount_pid" 2>/dev/null || true
    mount_pid=""
  fi
  rm -rf "$work/mount-cache"
}
mount_run() {
  local sys=$1 id=$2 m=$mount_point
  clean_up
  mount_fresh "$sys" && timed dd if="$m/big.bin" of=/dev/null bs=1M \
    && record mount_read "$id" "$(mbps $big_bytes "$T")"
  mount_fresh "$sys" && timed dd if="$data/big.bin" of="$m/up/big.bin" bs=1M \
    && record mount_write "$id" "$(mbps $big_bytes "$T")"
  cmp -s "$data/big.bin" "$data/up/big.bin" || echo "$sys: the file written through the mount differs" >&2
  mount_fresh "$sys" && timed cp -r "$data/tree" "$m/up/tree" && record mount_tree_in "$id" "$T"
  diff -rq "$data/tree" "$data/up/tree" > /dev/null || echo "$sys: the tree copied in differs" >&2
  mount_fresh "$sys" && timed cp -r "$m/tree" "$dl/tree" && record mount_tree_out "$id" "$T"
  diff -rq "$data/tree" "$dl/tree" > /dev/null || echo "$sys: the tree copied out differs" >&2
  mount_fresh "$sys" && timed ls -lR "$m/tree" && record mount_lslr "$id" "$(ms "$T")"
  mount_fresh "$sys" && timed sh -c 'grep -r -q no-such-text "$1"; [ $? -eq 1 ]' _ "$m/tree" \
    && record mount_grep "$id" "$(ms "$T")"
  mount_off
  clean_up
}
# The mount rows over a long link (RTT ms through its uncapped relay), with
# the long-link data sets: 256 MiB read and written, the 2,000-file tree
# copied in and out, its ls -lR and grep -r; seconds, each workload on a
# fresh mount.
lat_mount_run() {
  local rtt=$1 p=lat$1_ sys m=$mount_point
  for sys in velk sshfs; do
    if [ $sys = velk ]; then [ $ok_velk -eq 1 ] || continue
    else { [ $ok_sftp -eq 1 ] && command -v sshfs > /dev/null; } || continue; fi
    mount_via=${relay_port[$rtt]}
    clean_up
    mount_fresh $sys && timed dd if="$m/mid.bin" of=/dev/null bs=1M && record "${p}mount_read" $sys "$T"
    mount_fresh $sys && timed dd if="$data/mid.bin" of="$m/up/mid.bin" bs=1M && record "${p}mount_write" $sys "$T"
    cmp -s "$data/mid.bin" "$data/up/mid.bin" || echo "$sys at $rtt ms: the file written through the mount differs" >&2
    mount_fresh $sys && timed cp -r "$data/tree2k" "$m/up/tree2k" && record "${p}mount_tree_in" $sys "$T"
    diff -rq "$data/tree2k" "$data/up/tree2k" > /dev/null || echo "$sys at $rtt ms: the tree copied in differs" >&2
    mount_fresh $sys && timed cp -r "$m/tree2k" "$dl/tree2k" && record "${p}mount_tree_out" $sys "$T"
    diff -rq "$data/tree2k" "$dl/tree2k" > /dev/null || echo "$sys at $rtt ms: the tree copied out differs" >&2
    mount_fresh $sys && timed ls -lR "$m/tree2k" && record "${p}mount_lslr" $sys "$T"
    mount_fresh $sys && timed sh -c 'grep -r -q no-such-text "$1"; [ $? -eq 1 ]' _ "$m/tree2k" \
      && record "${p}mount_grep" $sys "$T"
    mount_off
    mount_via=""
  done
  clean_up
}
# The rows the mount's sequential throughput is held against.
mount_reference_run() {
  clean_up
  timed "$velk" -q put "$data/big.bin" 'D:\up\big.bin' && record file_up velk "$(mbps $big_bytes "$T")"
  timed "$velk" -q get 'D:\big.bin' "$dl/" && record file_down velk "$(mbps $big_bytes "$T")"
  clean_up
}
local_mount_rows() {
  timed ls -lR "$data/tree" && record mount_lslr local "$(ms "$T")"
  timed sh -c 'grep -r -q no-such-text "$1"; [ $? -eq 1 ]' _ "$data/tree" && record mount_grep local "$(ms "$T")"
}

# Many connections: a velk-server of its own per run, its limits raised
# through its options and its descriptor limit raised here (not in its
# defaults). Client processes, one per source address 127.0.0.2, .3, ...,
# hold conns_count logged-in idle command connections; meanwhile another
# client times a size query. Then conns_transfers downloads of 1 MiB at
# once, each with its own command and data connection, checked byte by byte.
# conns_wait FILE...: bounded wait until every file has a line that starts
# with "ready" (false when one of conns_pids ended first).
conns_wait() {
  local i f all
  for i in $(seq 1200); do
    all=1
    for f in "$@"; do grep -q '^ready' "$f" 2>/dev/null || all=0; done
    [ $all -eq 1 ] && return 0
    for p in "${conns_pids[@]}"; do kill -0 "$p" 2>/dev/null || return 1; done
    sleep 0.1
  done
  return 1
}
conns_run() {
  local per=$(( (conns_count + conns_addresses - 1) / conns_addresses ))
  local xper=$(( (conns_transfers + conns_addresses - 1) / conns_addresses ))
  local fds=$(( 2 * conns_count + 4 * conns_transfers + 1024 ))
  local a f
  rm -f "$cfg/conns.out"
  start conns bash -c 'h=$(ulimit -Hn); if [ "$h" != unlimited ] && [ "$h" -lt "$1" ]; then ulimit -Hn "$1" 2>/dev/null || true; fi
    ulimit -n "$(ulimit -Hn)"; shift; exec "$@"' _ "$fds" \
    "$server" --listen 127.0.0.1:0 --disk "D=$data" --users "$cfg/conns-users" --log-level error \
    --max-connections $(( conns_count + conns_transfers + 64 )) \
    --max-connections-per-address $(( per + xper + 16 )) \
    --max-connections-per-user $(( conns_count + conns_transfers + 64 )) \
    --max-transfers $(( conns_transfers + 64 )) --max-transfers-per-user $(( conns_transfers + 64 ))
  local group=${groups[-1]} port=""
  for i in $(seq 100); do grep -q '^listening' "$cfg/conns.out" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$cfg/conns.out")
  [ -n "$port" ] || { echo "the many-connections server did not start" >&2; return 1; }
  local c=("$conns" --port "$port" --user conns)
  conns_pids=()
  local outs=() t0 t1
  t0=$(date +%s.%N)
  for a in $(seq "$conns_addresses"); do
    f=$cfg/hold.$a
    VELK_PASSWORD=$pw "${c[@]}" hold "127.0.0.$((a + 1))" "$per" > "$f.out" 2> "$f.err" &
    conns_pids+=("$!"); outs+=("$f.out")
  done
  local held=0
  if conns_wait "${outs[@]}"; then
    t1=$(date +%s.%N)
    record conns_open velk "$(minus "$t1" "$t0")"
    for f in "${outs[@]}"; do held=$(( held + $(awk '/^ready/ { print $2 }' "$f") )); done
  else
    echo "holding the idle connections failed:" >&2; cat "$cfg"/hold.*.err >&2
  fi
  record conns_held velk "$held"
  if [ "$held" -ge "$conns_count" ]; then
    record conns_rss velk "$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$group/status")"
    record conns_threads velk "$(awk '/^Threads/ { print $2 }' "/proc/$group/status")"
    local p50 p99 max
    read -r p50 p99 max <<< "$(VELK_PASSWORD=$pw "${c[@]}" time 127.0.0.1 "$conns_samples" 'D:\many\f0.bin')"
    record conns_p50 velk "$p50"; record conns_p99 velk "$p99"
  fi
  kill -TERM "${conns_pids[@]}" 2>/dev/null || true
  local lost=0
  for a in "${conns_pids[@]}"; do wait "$a" || lost=1; done
  [ $lost -eq 0 ] || { echo "idle connections were lost:" >&2; cat "$cfg"/hold.*.err >&2; }
  # The transfers: every process greets all its data connections, then all
  # start together.
  rm -f "$cfg/go"
  conns_pids=(); outs=()
  for a in $(seq "$conns_addresses"); do
    f=$cfg/xfer.$a
    VELK_PASSWORD=$pw "${c[@]}" transfers "127.0.0.$((a + 1))" "$xper" 'D:\many\f' "$data/many/f" 100 "$cfg/go" \
      > "$f.out" 2> "$f.err" &
    conns_pids+=("$!"); outs+=("$f.out")
  done
  conns_wait "${outs[@]}" || echo "not every transfer process got ready" >&2
  t0=$(date +%s.%N)
  touch "$cfg/go"
  for a in "${conns_pids[@]}"; do wait "$a" || true; done
  t1=$(date +%s.%N)
  local ok=0
  for f in "${outs[@]}"; do ok=$(( ok + $(awk '/^ok/ { print $2 } END { if (!NR) print 0 }' "$f" | tail -1) )); done
  record conns_xfer_errors velk $(( xper * conns_addresses - ok ))
  record conns_xfer velk "$(minus "$t1" "$t0")"
  [ "$ok" -eq $(( xper * conns_addresses )) ] || { echo "transfers failed:" >&2; cat "$cfg"/xfer.*.err >&2; }
  kill -TERM -- "-$group" 2>/dev/null || true
  for i in $(seq 200); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.05; done
}

# The server's hash command over the 1 GiB file (in the page cache after
# the runs before: the hashing's own speed), on one open connection; the
# server's peak RSS from the request on. The digest is checked once.
checksum_run() {
  local speed digest
  sync
  record hash_srss_idle velk "$(awk '/^VmRSS/ { printf "%.2f", $2 / 1024 }' "/proc/$velk_group/status")"
  peak_reset "$velk_group"
  read -r speed digest <<< "$(velk_host hash 'D:\big.bin' sha256)"
  record hash_srss velk "$(peak_of "$velk_group")"
  record hash_sha256 velk "$speed"
  [ -n "${big_sha256:-}" ] || big_sha256=$(sha256sum "$data/big.bin" | cut -d' ' -f1)
  [ "$digest" = "$big_sha256" ] || { echo "the server's SHA-256 of big.bin differs" >&2; return 1; }
  read -r speed digest <<< "$(velk_host hash 'D:\big.bin' md5)"
  record hash_md5 velk "$speed"
}

# Over the long links: velk (-j 1 and the default -j), rsync and SFTP
# through the same relay, one after another in each round.
lat_wants() { [[ "$lat_work" == *" $1 "* ]]; }
latency_run() {
  local rtt i j sys
  record link_cap relay "$lat_cap"
  for rtt in $lat_rtts; do
    local port=${relay_port[$rtt]} cport=${relay_cap_port[$rtt]} p=lat${rtt}_ b=$work/batch
    local url=rsync://127.0.0.1:${rsync_port:-0}/bench
    local via=(env "RSYNC_PROXY=127.0.0.1:$port") cvia=(env "RSYNC_PROXY=127.0.0.1:$cport")
    local v=("$velk" -q --proxy "socks5://127.0.0.1:$port") cv=("$velk" -q --proxy "socks5://127.0.0.1:$cport")
    echo "   RTT $rtt ms"
    # The uncapped link's own rate: one raw stream through the relay.
    rm -f "$dl/mid.bin"; sync
    record "${p}link" raw "$("$raw" copy sendfile 1 "$data/mid.bin" "$dl/mid.bin" "$port")"
    if lat_wants tree; then
      if [ $ok_velk -eq 1 ]; then
        for j in "-j 1" ""; do
          sys=velk; [ -n "$j" ] && sys=velk_j1
          clean_up
          # shellcheck disable=SC2086
          timed "${v[@]}" put -r $j "$data/tree2k" 'D:\up' && record "${p}tree_up" $sys "$T"
          diff -rq "$data/tree2k" "$data/up/tree2k" > /dev/null || { echo "velk $j tree upload at $rtt ms differs" >&2; return 1; }
          # shellcheck disable=SC2086
          timed "${v[@]}" get -r $j 'D:\tree2k' "$dl/" && record "${p}tree_down" $sys "$T"
          diff -rq "$data/tree2k" "$dl/tree2k" > /dev/null || { echo "velk $j tree download at $rtt ms differs" >&2; return 1; }
        done
      fi
      if [ $ok_rsync -eq 1 ]; then
        clean_up
        timed "${via[@]}" rsync -rW "$data/tree2k" "$url/up/" && record "${p}tree_up" rsync "$T"
        timed "${via[@]}" rsync -rW "$url/tree2k" "$dl/" && record "${p}tree_down" rsync "$T"
      fi
      if [ $ok_sftp -eq 1 ] && { [ "$rtt" -le 10 ] || [ "$lat_slow" = 1 ]; }; then
        clean_up
        echo "put -r $data/tree2k $data/up/tree2k" > "$b"
        timed sftp_via "$port" "$b" && record "${p}tree_up" sftp "$T"
        echo "get -r $data/tree2k $dl/tree2k" > "$b"
        timed sftp_via "$port" "$b" && record "${p}tree_down" sftp "$T"
      fi
    fi
    if lat_wants file; then
      clean_up
      if [ $ok_velk -eq 1 ]; then
        timed "${cv[@]}" put "$data/mid.bin" 'D:\up\mid.bin' && record "${p}file_up" velk "$T"
        cmp -s "$data/mid.bin" "$data/up/mid.bin" || { echo "velk upload at $rtt ms differs" >&2; return 1; }
        timed "${cv[@]}" get 'D:\mid.bin' "$dl/" && record "${p}file_down" velk "$T"
        cmp -s "$data/mid.bin" "$dl/mid.bin" || { echo "velk download at $rtt ms differs" >&2; return 1; }
        clean_up
      fi
      if [ $ok_rsync -eq 1 ]; then
        timed "${cvia[@]}" rsync -W "$data/mid.bin" "$url/up/" && record "${p}file_up" rsync "$T"
        timed "${cvia[@]}" rsync -W "$url/mid.bin" "$dl/" && record "${p}file_down" rsync "$T"
        clean_up
      fi
      if [ $ok_sftp -eq 1 ]; then
        echo "put $data/mid.bin $data/up/mid.bin" > "$b"
        timed sftp_via "$cport" "$b" && record "${p}file_up" sftp "$T"
        echo "get $data/mid.bin $dl/mid.bin" > "$b"
        timed sftp_via "$cport" "$b" && record "${p}file_down" sftp "$T"
        clean_up
      fi
    fi
    if lat_wants list; then
      [ $ok_velk -eq 1 ] && { timed "${v[@]}" ls 'D:\flat' && record "${p}list" velk "$T"; }
      [ $ok_rsync -eq 1 ] && { timed "${via[@]}" rsync "$url/flat/" && record "${p}list" rsync "$T"; }
      echo "ls -l $data/flat" > "$b"
      [ $ok_sftp -eq 1 ] && { timed sftp_via "$port" "$b" && record "${p}list" sftp "$T"; }
    fi
    if lat_wants mount && [ -e /dev/fuse ] && command -v fusermount3 > /dev/null && \
       { [ "$rtt" -le 10 ] || [ "$lat_slow" = 1 ]; }; then
      lat_mount_run "$rtt"
    fi
    if lat_wants mkdir; then
      clean_up
      if [ $ok_velk -eq 1 ]; then
        for i in $(seq 0 99); do echo "mkdir D:\\up\\m$i"; done > "$work/mkdirs"
        timed velk_shell_via "$port" "$work/mkdirs" && record "${p}mkdir" velk "$T"
        [ "$(find "$data/up" -mindepth 1 -type d | wc -l)" -eq 100 ] || { echo "velk shell at $rtt ms: not 100 folders" >&2; return 1; }
        clean_up
      fi
      if [ $ok_sftp -eq 1 ]; then
        for i in $(seq 0 99); do echo "mkdir $data/up/m$i"; done > "$b"
        timed sftp_via "$port" "$b" && record "${p}mkdir" sftp "$T"
        clean_up
      fi
    fi
  done
  true
}

# timed runs programs, not shell functions: these wrappers are scripts.
mkdir -p "$cfg/bin"
cat > "$cfg/bin/sftp_b_cmd" <<EOF
#!/bin/sh
exec sftp -q -F /dev/null -i "$sftp_key" -o BatchMode=yes -o StrictHostKeyChecking=no \\
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c aes128-gcm@openssh.com \\
  -P "${sftp_port:-0}" -b "\$1" "$(id -un)@127.0.0.1"
EOF
# sftp_via PORT BATCH: SFTP through the relay at PORT (HTTP CONNECT). With
# a ProxyCommand ssh has no socket to set TCP_NODELAY on: socat sets it, or
# Nagle's wait for delayed acknowledgements doubles SFTP's time at 10 ms.
cat > "$cfg/bin/sftp_via" <<EOF
#!/bin/sh
port=\$1; shift
exec sftp -q -F /dev/null -i "$sftp_key" -o BatchMode=yes -o StrictHostKeyChecking=no \\
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c aes128-gcm@openssh.com \\
  -o "ProxyCommand=socat - PROXY:127.0.0.1:%h:%p,proxyport=\$port,nodelay" \\
  -P "${sftp_port:-0}" -b "\$1" "$(id -un)@127.0.0.1"
EOF
# relay_connect RELAY-PORT HOST PORT: a ProxyCommand through the relay.
cat > "$cfg/bin/relay_connect" <<'EOF'
#!/bin/sh
exec socat - "PROXY:127.0.0.1:$2:$3,proxyport=$1,nodelay"
EOF
# velk_shell_via PORT LINES: one velk shell session through the relay at
# PORT (SOCKS5), its lines from a file; its history stays in the work folder.
cat > "$cfg/bin/velk_shell_via" <<EOF
#!/bin/sh
XDG_STATE_HOME="$work/state" exec "$velk" -q --proxy "socks5://127.0.0.1:\$1" shell < "\$2"
EOF
mkdir -p "$work/state"
cat > "$cfg/bin/smb_cmd" <<EOF
#!/bin/sh
exec smbclient //127.0.0.1/bench -p "${smb_port:-0}" -U "$(id -un)%$smb_pw" -m SMB3 -s "$cfg/smb.conf" "\$@"
EOF
cat > "$cfg/bin/smb_cmd_stdin" <<EOF
#!/bin/sh
exec "$cfg/bin/smb_cmd" < "\$1"
EOF
chmod 755 "$cfg/bin"/*
export PATH=$cfg/bin:$PATH

started=$(date +%s)
for r in $(seq "$runs"); do
  echo "== run $r of $runs"
  if [ -z "$only" ]; then
    echo "   ceiling"; ceiling_run
    if [ $ok_velk -eq 1 ]; then echo "   velk"; velk_run "$r"; echo "   velk hashing"; checksum_run; fi
    if [ $ok_rsync -eq 1 ]; then echo "   rsync"; rsync_run; fi
    if [ $ok_ftp -eq 1 ]; then echo "   ftp"; ftp_run "$r"; fi
    if [ $ok_sftp -eq 1 ]; then echo "   sftp"; sftp_run "$r"; fi
    if [ $ok_smb -eq 1 ]; then echo "   smb"; smb_run "$r"; fi
    if [ -e /dev/fuse ] && command -v fusermount3 > /dev/null; then
      local_mount_rows
      if [ $ok_velk -eq 1 ]; then echo "   velk mount"; mount_run velk velk; fi
      if [ $ok_sftp -eq 1 ] && command -v sshfs > /dev/null; then echo "   sshfs"; mount_run sshfs sshfs; fi
    fi
  fi
  if [ "$only" = checksum ]; then echo "   velk hashing"; checksum_run; fi
  if [ "$only" = mount ] && [ -e /dev/fuse ] && command -v fusermount3 > /dev/null; then
    if [ $ok_velk -eq 1 ]; then echo "   velk get and put"; mount_reference_run; echo "   velk mount"; mount_run velk velk; fi
    if [ $ok_sftp -eq 1 ] && command -v sshfs > /dev/null; then echo "   sshfs"; mount_run sshfs sshfs; fi
  fi
  if [ -n "$lat_rtts" ]; then echo "   long links"; latency_run; fi
  if { [ -z "$only" ] || [ "$only" = bwlimit ]; } && [ $ok_velk -eq 1 ]; then echo "   bwlimit"; bwlimit_run; fi
  if [ -z "$only" ] || [ "$only" = conns ]; then echo "   many connections"; conns_run; fi
done
note "the whole run took $(( $(date +%s) - started )) s"

mkdir -p "$(dirname "$out")"
"$raw" report "$results" "$out" > /dev/null
cp "$results" "${out%.md}.tsv"

# Micro benchmarks of the codecs.
[ -n "$only" ] || {
  echo
  echo "## Micro benchmarks (Google Benchmark)"
  echo
  echo '```'
  for m in frame_codec control_block resume_trailer; do
    TMPDIR=$work "$build/bench/micro_$m" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(BM_|-|Benchmark)' | grep -v '^-' || true
  done
  echo '```'
} >> "$out"
cat "$out"
