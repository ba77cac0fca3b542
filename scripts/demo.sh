#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, start the
# local bridge on 127.0.0.1 with the demo account, and run a whole round
# against it: status, push of a sample folder, listing of what arrived, pull
# of what the bridge prepared, and verify of both sides.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only what the round runs: the tests are built by scripts/test.sh.
BUILD_TARGETS="quorvel devbridge" bash scripts/build.sh
BIN=${BUILD_DIR:-build}

RUN=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo.XXXXXX")
BRIDGE_PID=""
cleanup() {
  if [ -n "$BRIDGE_PID" ]; then kill "$BRIDGE_PID" 2>/dev/null || true; wait "$BRIDGE_PID" 2>/dev/null || true; fi
  rm -rf "$RUN"
}
trap cleanup EXIT

# A sample folder to push, and one the bridge prepared for us to pull.
mkdir -p "$RUN/sample/reports/2026" "$RUN/seed/prepared/results"
for i in $(seq 1 200); do printf 'row %d,%d\n' "$i" $((i * i)) > "$RUN/sample/reports/2026/day-$i.csv"; done
printf 'hello bridge\n' > "$RUN/sample/README.txt"
head -c 20000000 /dev/urandom > "$RUN/sample/large.bin"
for i in $(seq 1 50); do printf 'result %d\n' "$i" > "$RUN/seed/prepared/results/r-$i.txt"; done
head -c 18000000 /dev/urandom > "$RUN/seed/prepared/model.bin"

# A demo account with a token made for this run only.
TOKEN="qvb_demo_$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cat > "$RUN/accounts.json" <<JSON
[{"token": "$TOKEN", "label": "demo workstation",
  "share": {"id": "demo", "name": "Demo exchange", "partner": "Example Partner Ltd",
            "direction": "both", "message": "Files for the demo round", "status": "open",
            "expires_at": null, "quota_bytes": 10000000000, "max_files": 100000,
            "max_download_bytes": 0,
            "limits": {"part_size": 8388608, "large_file": 16777216, "batch_bytes": 33554432,
                       "batch_files": 1000, "streams": 6}}}]
JSON
"$BIN/devbridge" --data "$RUN/bridge" --accounts "$RUN/accounts.json" \
  --port-file "$RUN/port" --seed-out "$RUN/seed" > "$RUN/bridge.log" 2>&1 &
BRIDGE_PID=$!
for _ in $(seq 1 100); do [ -s "$RUN/port" ] && break; sleep 0.1; done
[ -s "$RUN/port" ] || { cat "$RUN/bridge.log"; echo "the local bridge did not start" >&2; exit 1; }

# The user's own configuration is left alone.
export QUORVEL_URL="http://127.0.0.1:$(cat "$RUN/port")"
export QUORVEL_TOKEN="$TOKEN"
export XDG_CONFIG_HOME="$RUN/config"
Q="$BIN/quorvel"

set -x
"$Q" status
"$Q" push "$RUN/sample"
"$Q" ls --sent sample
"$Q" verify "$RUN/sample"
"$Q" ls
"$Q" pull "$RUN/fetched" --from prepared
"$Q" verify "$RUN/fetched" --from prepared
"$Q" push "$RUN/sample"

{ set +x; } 2>/dev/null
echo "demo round finished"
