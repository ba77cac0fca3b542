#!/usr/bin/env bash
# quorvel over an emulated long link, side by side with the tools a partner
# would use otherwise, on the same link in the same run:
#   - quorvel push and pull of small files and of one large file, and a
#     rerun of the small push with nothing to send;
#   - one curl stream over TLS to nginx: PUT and GET of the large file, and
#     a tar of the small set in one PUT and one GET (tar on both ends);
#     four parallel ranged GETs of the large file;
#   - rsync over ssh, both ways, and its rerun.
# Each link setting gets a calibration first: the round trip idle and under
# load, and one and four TCP streams (iperf3).
#
#   bench/wan.sh [--build DIR] [--out FILE] [--quick] [--settings LIST]
#
#   --build DIR      quorvel and devbridge from DIR (default $BUILD_DIR or build)
#   --out FILE       write the table to FILE too; a FILE ending in / is a
#                    folder, where it is named by the date and the CPU, with
#                    "-wan" (bench/results/ gives bench/results/DATE-CPU-wan.md)
#   --quick          1,000 small files and a 64 MiB file, 3 s calibrations
#   --settings LIST  comma list of capped, lossy, uncapped (default all three):
#                    80 ms round trip with 100 Mbit/s each way; the same with
#                    0.5% loss each way; 80 ms without a cap
#
# Environment: DATA_PARENT (default /dev/shm) holds the data, the servers'
# folders and the copies; LIMIT (default 600) caps any one measured command,
# in seconds; WAN_NET (default 10.201.7) the /24 of the two test hosts;
# BRIDGE_ARGS extra options of the local bridge (e.g. --no-gzip);
# WAN_SMALL_N and WAN_BIG_MIB the size of the data set.
#
# The link: three network namespaces made by this script, a client host and
# a server host, each joined by a veth pair to a bridge in a link namespace;
# there the two bridges are joined through tap devices by vde_switch (a hub)
# and wirefilter, which delays, caps and drops in both directions. Static
# ARP on both hosts. Every server (devbridge with its own TLS 1.3, nginx,
# sshd, iperf3) listens on the server host's address only; every process is
# stopped by its PID, and the namespaces and data are removed on exit, on
# error too. Needs root, vde2, iperf3, nginx, openssh, rsync
# (scripts/setup.sh --bench installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '/^#   bench/,/^# Environment/p' "$0" | sed 's/^# \{0,1\}//;$d'; }

BUILD=${BUILD_DIR:-build}
OUT=
QUICK=0
SETTINGS=capped,lossy,uncapped
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --settings) SETTINGS=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "wan: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
for s in ${SETTINGS//,/ }; do
  case $s in capped | lossy | uncapped) ;; *) echo "wan: no setting $s" >&2; exit 2 ;; esac
done
DATA_PARENT=${DATA_PARENT:-/dev/shm}
LIMIT=${LIMIT:-600}
NET=${WAN_NET:-10.201.7}
QV=$(realpath "$BUILD/quorvel")
DB=$(realpath "$BUILD/devbridge")
for b in "$QV" "$DB"; do
  [ -x "$b" ] || { echo "wan: missing $b: build first (bash scripts/build.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "wan: needs root (network namespaces)" >&2; exit 1; }
for t in ip vde_switch wirefilter iperf3 nginx /usr/sbin/sshd ssh ssh-keygen rsync ping curl \
  tar openssl python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "wan: needs $t (scripts/setup.sh --bench)" >&2; exit 1; }
done

if [ "$QUICK" = 1 ]; then
  SMALL_N=1000 BIG_MIB=64 CAL_S=3
else
  SMALL_N=5000 BIG_MIB=512 CAL_S=8
fi
SMALL_N=${WAN_SMALL_N:-$SMALL_N} BIG_MIB=${WAN_BIG_MIB:-$BIG_MIB}
DELAY_MS=40           # each way: an 80 ms round trip
CAP_BPS=12500000      # 100 Mbit/s in bytes per second
QUEUE_BYTES=1000000   # about one bandwidth-delay product at the cap
LOSS_PCT=0.5

# ---- the work folder and clean-up ---------------------------------------------------------
T=$(mktemp -d "$DATA_PARENT/qv-wan.XXXXXX")
chmod 700 "$T"
ID=$$
NS_C=qvwan-c-$ID NS_S=qvwan-s-$ID NS_L=qvwan-l-$ID
C_IP=$NET.1 S_IP=$NET.2
PIDS=()         # every process this script started and has not stopped yet
MADE_RUN_SSHD=0 # /run/sshd made here (sshd wants it)
stop_pid() {
  local p=$1
  kill "$p" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
# pid_from FILE: the PID a daemon wrote, once it is there.
pid_from() {
  for _ in $(seq 100); do
    [ -s "$1" ] && { cat "$1"; return; }
    sleep 0.05
  done
  echo "wan: no PID in $1" >&2
  return 1
}
cleanup() {
  set +e
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  PIDS=()
  for n in "$NS_C" "$NS_S" "$NS_L"; do ip netns del "$n" 2>/dev/null; done
  [ "$MADE_RUN_SSHD" = 1 ] && rmdir /run/sshd 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "wan: $*" >&2; }
calc() { awk "BEGIN { printf \"%.9g\\n\", $1 }"; }
inC() { ip netns exec "$NS_C" "$@"; }
inS() { ip netns exec "$NS_S" "$@"; }
inL() { ip netns exec "$NS_L" "$@"; }
# A process started in the background goes through "ip netns exec" itself
# (which becomes the process), never through these functions: $! would name
# a subshell, and stopping it would leave the process running.

# ---- the link -------------------------------------------------------------------------------
# The hosts, their veths and the bridges live as long as the run; the hub
# and the filter are made again for each setting (link_up / link_down).
make_hosts() {
  ip netns add "$NS_C"
  ip netns add "$NS_S"
  ip netns add "$NS_L"
  local h ns ip mac
  for h in c s; do
    ns=$NS_C ip=$C_IP mac=02:51:57:00:00:01
    if [ $h = s ]; then ns=$NS_S ip=$S_IP mac=02:51:57:00:00:02; fi
    ip link add "qv$h-$ID" netns "$ns" type veth peer name "qv${h}l" netns "$NS_L"
    ip -n "$ns" link set "qv$h-$ID" name eth0
    ip -n "$ns" link set eth0 address $mac
    ip -n "$ns" addr add "$ip/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    # BBR where the kernel has it, and buffers that let one stream fill a
    # long fat link; the same for every tool of the run.
    if grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control; then
      ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=bbr
    fi
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_rmem="4096 131072 67108864" \
      net.ipv4.tcp_wmem="4096 65536 67108864" net.ipv4.tcp_slow_start_after_idle=0
    ip -n "$NS_L" link add "br$h" type bridge
    ip -n "$NS_L" link set "qv${h}l" master "br$h" up
    ip -n "$NS_L" tuntap add dev "tap$h" mode tap
    ip -n "$NS_L" link set "tap$h" master "br$h" up
    ip -n "$NS_L" link set "br$h" up
  done
  ip -n "$NS_C" neigh replace "$S_IP" lladdr 02:51:57:00:00:02 dev eth0 nud permanent
  ip -n "$NS_S" neigh replace "$C_IP" lladdr 02:51:57:00:00:01 dev eth0 nud permanent
  CC=$(inC cat /proc/sys/net/ipv4/tcp_congestion_control)
}
HUB_PID= WF_PID=
# link_up DELAY_MS BYTES_PER_S(0: no cap) LOSS_PCT
link_up() {
  local sock=$T/vde-sock args=(-d "$1")
  [ "$2" != 0 ] && args+=(-b "$2" -c "$QUEUE_BYTES")
  [ "$3" != 0 ] && args+=(-l "$3")
  rm -rf "$sock" "$T/hub.pid" "$T/wf.pid"
  inL vde_switch --daemon --hub --tap tapc --sock "$sock" --pidfile "$T/hub.pid" \
    </dev/null >"$T/hub.log" 2>&1
  HUB_PID=$(pid_from "$T/hub.pid")
  PIDS+=("$HUB_PID")
  # wirefilter reads commands from its standard input and ends at its end:
  # a FIFO this script holds open for writing keeps it alive.
  rm -f "$T/wf.in"
  mkfifo "$T/wf.in"
  exec {WF_HOLD}<>"$T/wf.in"
  ip netns exec "$NS_L" wirefilter -v "$sock:tap://taps" "${args[@]}" <"$T/wf.in" >"$T/wf.log" 2>&1 &
  WF_PID=$!
  PIDS+=("$WF_PID")
  for _ in $(seq 100); do
    inC ping -c1 -W1 "$S_IP" >/dev/null 2>&1 && return 0
    kill -0 "$WF_PID" 2>/dev/null || break
  done
  say "the link did not come up:"
  cat "$T/hub.log" "$T/wf.log" >&2
  return 1
}
forget_pid() {
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
link_down() {
  stop_pid "$WF_PID"; forget_pid "$WF_PID"
  stop_pid "$HUB_PID"; forget_pid "$HUB_PID"
  exec {WF_HOLD}>&-
}

# ---- the servers ----------------------------------------------------------------------------
rand_hex() { od -An -tx1 -N12 /dev/urandom | tr -d ' \n'; }
setup_files() {
  mkdir -p "$T/tls" "$T/ssh" "$T/nginx/root" "$T/nginx/tmp" "$T/home"
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=$S_IP" -addext "subjectAltName=IP:$S_IP" -addext "basicConstraints=critical,CA:TRUE" \
      -keyout "$T/tls/key.pem" -out "$T/tls/cert.pem" 2>/dev/null
    TOKEN=qvb_wan_$(rand_hex)
    printf '%s' "$TOKEN" >"$T/token"
    printf 'Authorization: Bearer %s\n' "$TOKEN" >"$T/auth.hdr"
    cat >"$T/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "wan", "share": {"id": "wan", "direction": "both"}}]
JSON
    ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/host" >/dev/null
    ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/id" >/dev/null
    cp "$T/ssh/id.pub" "$T/ssh/authorized_keys"
  )
  cat >"$T/ssh/sshd_config" <<EOF
ListenAddress $S_IP:2222
HostKey $T/ssh/host
AuthorizedKeysFile $T/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $T/sshd.pid
Subsystem sftp internal-sftp
EOF
  SSH="ssh -i $T/ssh/id -p 2222 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes"
  cat >"$T/nginx/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $T/nginx/tmp;
  proxy_temp_path $T/nginx/tmp;
  fastcgi_temp_path $T/nginx/tmp;
  uwsgi_temp_path $T/nginx/tmp;
  scgi_temp_path $T/nginx/tmp;
  sendfile on;
  server {
    listen $S_IP:8443 ssl;
    ssl_certificate $T/tls/cert.pem;
    ssl_certificate_key $T/tls/key.pem;
    ssl_protocols TLSv1.3;
    root $T/nginx/root;
    client_max_body_size 0;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
EOF
}
start_servers() {
  # The bridge serves the large file and the small set from its "out" box.
  ip netns exec "$NS_S" "$DB" --data "$T/bridge" --accounts "$T/accounts.json" --host "$S_IP" \
    --port 8444 --port-file "$T/bridge.port" --tls-cert "$T/tls/cert.pem" \
    --tls-key "$T/tls/key.pem" --no-fsync --quiet --seed-out "$T/data" ${BRIDGE_ARGS:-} >"$T/bridge.log" 2>&1 &
  PIDS+=($!)
  ip netns exec "$NS_S" nginx -c "$T/nginx/nginx.conf" -g 'daemon off;' >"$T/nginx/out.log" 2>&1 &
  PIDS+=($!)
  [ -d /run/sshd ] || { mkdir -p /run/sshd && MADE_RUN_SSHD=1; }
  ip netns exec "$NS_S" /usr/sbin/sshd -D -f "$T/ssh/sshd_config" >"$T/sshd.log" 2>&1 &
  PIDS+=($!)
  ip netns exec "$NS_S" iperf3 -s -B "$S_IP" -p 5201 >"$T/iperf3.log" 2>&1 &
  PIDS+=($!)
  local port
  # The port file is written once the seeded files are in.
  for _ in $(seq $((LIMIT * 10))); do
    [ -s "$T/bridge.port" ] && break
    sleep 0.1
  done
  for port in 8444 8443 2222 5201; do
    for _ in $(seq 600); do
      inC bash -c "exec 3<>/dev/tcp/$S_IP/$port" 2>/dev/null && break
      sleep 0.1
    done
    inC bash -c "exec 3<>/dev/tcp/$S_IP/$port" 2>/dev/null ||
      { say "nothing listens on $S_IP:$port"; tail -3 "$T"/*.log "$T/nginx/error.log" >&2; exit 1; }
  done
}

# ---- measuring ------------------------------------------------------------------------------
declare -A WALL
# measure KEY CMD...: wall seconds of CMD, run on the client host under a
# time-out, into WALL[KEY].
measure() {
  local key=$1
  shift
  if ! /usr/bin/time -f '%e' -o "$T/time.$key" timeout "$LIMIT" ip netns exec "$NS_C" "$@" \
    >"$T/$key.log" 2>&1; then
    say "$key failed:"
    tail -5 "$T/$key.log" >&2
    exit 1
  fi
  WALL[$key]=$(tail -1 "$T/time.$key")
  say "$key: ${WALL[$key]} s"
}
# expect DIR N BYTES: DIR holds N files of BYTES in all (the copy is whole).
expect() {
  local n b
  n=$(find "$1" -type f \( -name '*.dat' -o -name '*.bin' \) | wc -l)
  b=$(find "$1" -type f \( -name '*.dat' -o -name '*.bin' \) -printf '%s\n' |
    awk '{ s += $1 } END { printf "%.0f", s }')
  if [ "$n" != "$2" ] || [ "$b" != "$3" ]; then
    say "$1 holds $n files of $b bytes, not $2 of $3"
    exit 1
  fi
}
# The token reaches quorvel through its environment, never a command line.
QVC=(env HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" QUORVEL_URL="https://$S_IP:8444"
  SSL_CERT_FILE="$T/tls/cert.pem" "$QV")
CURL=(curl -sS --fail --tlsv1.3 --cacert "$T/tls/cert.pem")
NG=https://$S_IP:8443

# calibrate SETTING: round trip idle and under load, one and four streams.
declare -A CAL
calibrate() {
  local s=$1 ping_pid
  CAL[$s.rtt]=$(inC ping -q -c 10 -i 0.2 "$S_IP" | awk -F/ '/^rtt/ { print $5 }')
  ip netns exec "$NS_C" ping -q -c $((CAL_S * 5 - 5)) -i 0.2 "$S_IP" >"$T/ping-load" &
  ping_pid=$!
  PIDS+=("$ping_pid")
  CAL[$s.one]=$(inC iperf3 -c "$S_IP" -p 5201 -t "$CAL_S" -J |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
  wait "$ping_pid" || true
  forget_pid "$ping_pid"
  CAL[$s.load]=$(awk -F/ '/^rtt/ { print $5 }' "$T/ping-load")
  CAL[$s.four]=$(inC iperf3 -c "$S_IP" -p 5201 -t "$CAL_S" -P 4 -J |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
  CAL[$s.rev]=$(inC iperf3 -c "$S_IP" -p 5201 -t "$CAL_S" -R -J |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
  say "$s: rtt ${CAL[$s.rtt]} ms idle, ${CAL[$s.load]} ms loaded; ${CAL[$s.one]} Mbit/s one stream" \
    "(${CAL[$s.rev]} back), ${CAL[$s.four]} four"
}

fresh() { rm -rf "$T/dest" "$T/nginx/root"/* "$T/rs"; mkdir -p "$T/dest" "$T/rs"; }

# run_setting NAME: every transfer of the table on the link as it is now.
run_setting() {
  local s=$1 big=$T/data/big/big.bin
  # quorvel: into the bridge's "in" box, out of its "out" box.
  measure "$s.qv_spush" "${QVC[@]}" push "$T/data/small" --to "small-$s"
  expect "$T/bridge/wan/in/small-$s" "$SMALL_N" "$SMALL_BYTES"
  measure "$s.qv_rerun" "${QVC[@]}" push "$T/data/small" --to "small-$s"
  measure "$s.qv_bpush" "${QVC[@]}" push "$T/data/big" --to "big-$s"
  expect "$T/bridge/wan/in/big-$s" 1 "$BIG_BYTES"
  rm -rf "$T/bridge/wan/in/big-$s"
  fresh
  measure "$s.qv_spull" "${QVC[@]}" pull "$T/dest" --from small
  expect "$T/dest" "$SMALL_N" "$SMALL_BYTES"
  fresh
  measure "$s.qv_bpull" "${QVC[@]}" pull "$T/dest" --from big
  expect "$T/dest" 1 "$BIG_BYTES"
  fresh

  # One curl stream to nginx, TLS 1.3.
  measure "$s.curl_bput" "${CURL[@]}" -T "$big" "$NG/big.bin"
  expect "$T/nginx/root" 1 "$BIG_BYTES"
  measure "$s.curl_bget" "${CURL[@]}" -o "$T/dest/big.bin" "$NG/big.bin"
  expect "$T/dest" 1 "$BIG_BYTES"
  rm -f "$T/dest/big.bin"
  local q=$((BIG_BYTES / 4)) i
  measure "$s.curl_bget4" bash -c "
    for i in 0 1 2 3; do
      a=\$((i * $q)); b=\$((i == 3 ? $BIG_BYTES - 1 : a + $q - 1))
      ${CURL[*]} -r \$a-\$b -o '$T/dest/part'\$i.bin '$NG/big.bin' & p+=(\$!)
    done
    for j in \${p[@]}; do wait \$j || exit 1; done"
  expect "$T/dest" 4 "$BIG_BYTES"
  fresh
  measure "$s.curl_sput" bash -c "tar -C '$T/data/small' -cf - . | ${CURL[*]} -T - '$NG/small.tar'"
  measure "$s.curl_sget" bash -c "${CURL[*]} '$NG/small.tar' | tar -C '$T/dest' -xf -"
  expect "$T/dest" "$SMALL_N" "$SMALL_BYTES"
  fresh

  # rsync over ssh: whole files (-W, as on a fast link), no compression.
  local RS=(rsync -a -W -e "$SSH")
  measure "$s.rs_spush" "${RS[@]}" "$T/data/small/" "root@$S_IP:$T/rs/"
  measure "$s.rs_rerun" "${RS[@]}" "$T/data/small/" "root@$S_IP:$T/rs/"
  expect "$T/rs" "$SMALL_N" "$SMALL_BYTES"
  measure "$s.rs_spull" "${RS[@]}" "root@$S_IP:$T/data/small/" "$T/dest/"
  expect "$T/dest" "$SMALL_N" "$SMALL_BYTES"
  fresh
  measure "$s.rs_bpush" "${RS[@]}" "$big" "root@$S_IP:$T/rs/"
  measure "$s.rs_bpull" "${RS[@]}" "root@$S_IP:$big" "$T/dest/"
  expect "$T/dest" 1 "$BIG_BYTES"
  fresh
}

# ---- the run --------------------------------------------------------------------------------
say "data: $SMALL_N small files and one $BIG_MIB MiB file in $T"
mkdir -p "$T/data/big"
python3 bench/gen_files.py "$T/data/small" "$SMALL_N" 1000 16000 500
head -c $((BIG_MIB << 20)) /dev/urandom >"$T/data/big/big.bin"
SMALL_BYTES=$(find "$T/data/small" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
BIG_BYTES=$((BIG_MIB << 20))
setup_files
QUORVEL_TOKEN=$(cat "$T/token")
export QUORVEL_TOKEN
make_hosts
link_up 0 0 0
start_servers
# The bridge hashes seeded files on first use: not to be timed.
for f in small big; do
  inC "${CURL[@]}" -H @"$T/auth.hdr" -o "$T/manifest.json" \
    "https://$S_IP:8444/api/manifest?box=out&path=$f"
done
link_down

for s in ${SETTINGS//,/ }; do
  case $s in
    capped) link_up "$DELAY_MS" "$CAP_BPS" 0 ;;
    lossy) link_up "$DELAY_MS" "$CAP_BPS" "$LOSS_PCT" ;;
    uncapped) link_up "$DELAY_MS" 0 0 ;;
  esac
  calibrate "$s"
  run_setting "$s"
  link_down
done

# ---- the table ------------------------------------------------------------------------------
mbit() { calc "$1 * 8 / $2 / 1e6"; }
cpu_model=$(grep -m1 'model name' /proc/cpuinfo | sed 's/^[^:]*: *//' || true)
[ -n "$cpu_model" ] || cpu_model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
HEADER=("# quorvel over an emulated long link: $(date -u '+%F %H:%M UTC')" ""
  "- tree: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' (with local changes)')"
  "- CPU: ${cpu_model:-unknown}; $(nproc) cores; kernel $(uname -r); congestion control: $CC"
  "- data: $SMALL_N small files ($((SMALL_BYTES / 1000)) kB), one $BIG_MIB MiB file; $(df --output=fstype "$T" | tail -1)"
  "- link: ${DELAY_MS} ms each way through vde_switch --hub + wirefilter; the cap with a ${QUEUE_BYTES}-byte queue; loss each way"
  "- bridge options: --no-fsync ${BRIDGE_ARGS:-}"
  "- TLS 1.3 everywhere but rsync (ssh): quorvel to the local bridge's own TLS, curl to nginx"
  "")
TABLE=("## Link calibration" ""
  "| setting | link | rtt idle ms | rtt under load ms | 1 stream Mbit/s (back) | 4 streams Mbit/s |"
  "|---|---|---|---|---|---|")
declare -A LINK=([capped]="$((DELAY_MS * 2)) ms, $((CAP_BPS * 8 / 1000000)) Mbit/s"
  [lossy]="$((DELAY_MS * 2)) ms, $((CAP_BPS * 8 / 1000000)) Mbit/s, $LOSS_PCT% loss"
  [uncapped]="$((DELAY_MS * 2)) ms, no cap")
for s in ${SETTINGS//,/ }; do
  TABLE+=("| $s | ${LINK[$s]} | ${CAL[$s.rtt]} | ${CAL[$s.load]} | ${CAL[$s.one]} (${CAL[$s.rev]}) | ${CAL[$s.four]} |")
done
TABLE+=("" "## Side by side (wall seconds; ratio = quorvel ÷ reference, below 1 is faster)" ""
  "| setting | figure | quorvel | reference | ratio |" "|---|---|---|---|---|")
row() { # SETTING FIGURE QV_KEY REF_KEY REF_NAME [BYTES]
  local q=${WALL[$1.$3]} r=${WALL[$1.$4]} qs rs
  qs="$q s" rs="$r s ($5)"
  if [ -n "${6:-}" ]; then
    qs="$q s, $(printf '%.0f' "$(mbit "$6" "$q")") Mbit/s"
    rs="$r s, $(printf '%.0f' "$(mbit "$6" "$r")") Mbit/s ($5)"
  fi
  TABLE+=("| $1 | $2 | $qs | $rs | $(printf '%.2f' "$(calc "$q / $r")") |")
}
for s in ${SETTINGS//,/ }; do
  row "$s" "$SMALL_N small, push" qv_spush curl_sput "tar in one curl PUT"
  row "$s" "$SMALL_N small, push" qv_spush rs_spush "rsync"
  row "$s" "$SMALL_N small, pull" qv_spull curl_sget "curl GET of the tar"
  row "$s" "$SMALL_N small, pull" qv_spull rs_spull "rsync"
  row "$s" "rerun, nothing to send" qv_rerun rs_rerun "rsync rerun"
  row "$s" "$BIG_MIB MiB push" qv_bpush curl_bput "one curl PUT" "$BIG_BYTES"
  row "$s" "$BIG_MIB MiB push" qv_bpush rs_bpush "rsync" "$BIG_BYTES"
  row "$s" "$BIG_MIB MiB pull" qv_bpull curl_bget "one curl GET" "$BIG_BYTES"
  row "$s" "$BIG_MIB MiB pull" qv_bpull curl_bget4 "four ranged curl GETs" "$BIG_BYTES"
  row "$s" "$BIG_MIB MiB pull" qv_bpull rs_bpull "rsync" "$BIG_BYTES"
done
TABLE+=("" "Wall times of one run each; the link's emulation shares the CPUs with both ends.")
printf '%s\n' "${HEADER[@]}" "${TABLE[@]}"
if [ -n "$OUT" ]; then
  if [[ $OUT == */ ]]; then
    OUT=$OUT$(date +%F)-$(echo "${cpu_model:-cpu}" | tr '[:upper:]' '[:lower:]' |
      sed -E 's/\((r|tm)\)//g; s/@.*//; s/\b(cpu|processor|[0-9]+-core)\b//g; s/[^a-z0-9]+/ /g' |
      awk '{ n = NF < 3 ? NF : 3; s = $1; for (i = 2; i <= n; i++) s = s "-" $i; print s }')-wan$([ "$QUICK" = 1 ] && echo -quick || true).md
  fi
  mkdir -p "$(dirname "$OUT")"
  printf '%s\n' "${HEADER[@]}" "${TABLE[@]}" >"$OUT"
  say "written to $OUT"
fi
