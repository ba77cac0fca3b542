#!/usr/bin/env bash
# The campaigns at soak size: kill cycles over a data set with a file over
# 1 GiB, many rounds of random network faults, the local faults, and a push
# and a pull of 200000 small files with --workers 32 against a 4-stream
# bridge. Prints every campaign's figures and a summary (cycles, faults by
# kind, bytes moved, files verified, files lost).
#
# Usage: bash tests/soak/run.sh        (after bash scripts/build.sh)
# Every size is an environment knob (defaults below); QV_CAMPAIGN_SEED
# replays a run's random choices. Needs about 6 GB in the temp folder.
set -uo pipefail
cd "$(dirname "$0")/../.."
BIN=${BUILD_DIR:-build}/quorvel_e2e
if [ ! -x "$BIN" ]; then
  echo "no $BIN: build first (bash scripts/build.sh)" >&2
  exit 1
fi
export QV_CAMPAIGN_SEED=${QV_CAMPAIGN_SEED:-$(date +%s)}
export QV_CAMPAIGN_CYCLES=${QV_CAMPAIGN_CYCLES:-60}                      # kill cycles per direction
export QV_CAMPAIGN_HUGE=${QV_CAMPAIGN_HUGE:-$((1024 * 1024 * 1024 + 4099))}  # the file over 1 GiB
export QV_CAMPAIGN_PART=${QV_CAMPAIGN_PART:-$((1024 * 1024))}            # part size; large from 4 parts
export QV_CAMPAIGN_SMALL=${QV_CAMPAIGN_SMALL:-600}                       # small files of the kill set
export QV_CAMPAIGN_KILL_MS=${QV_CAMPAIGN_KILL_MS:-4000}                  # kills land in [0, this] ms
export QV_CAMPAIGN_ROUNDS=${QV_CAMPAIGN_ROUNDS:-150}                     # network fault rounds
export QV_CAMPAIGN_FILES=${QV_CAMPAIGN_FILES:-200000}                    # load: small files
FILTER=${SOAK_FILTER:-'KillCampaign.*:NetworkCampaign.*:LocalFaults.*:LoadCampaign.*'}

LOG=$(mktemp /tmp/quorvel-soak.XXXXXX)
echo "soak: seed $QV_CAMPAIGN_SEED, $QV_CAMPAIGN_CYCLES kill cycles, huge file $QV_CAMPAIGN_HUGE bytes," \
  "$QV_CAMPAIGN_ROUNDS fault rounds, $QV_CAMPAIGN_FILES small files; log $LOG"
start=$(date +%s)
"$BIN" --gtest_filter="$FILTER" --gtest_color=no >"$LOG" 2>&1 &
pid=$!
# The figures as they come.
tail -n +1 -f "$LOG" --pid=$pid | grep --line-buffered -E '^\[ +(OK|FAILED|SKIPPED) +\]|^\[(campaign|figures)\]'
wait $pid
status=$?
took=$(($(date +%s) - start))

echo
echo "== summary ($took s, exit $status)"
grep '^\[figures\]' "$LOG" | awk '
  {
    for (i = 3; i <= NF; i++) {
      split($i, kv, "=")
      if (kv[1] == "seed" || kv[1] ~ /^peak_rss_kb|^max_connections|^seconds/) continue
      sum[kv[1]] += kv[2]
      if (kv[1] ~ /^fault_/) faults[substr(kv[1], 7)] += kv[2]
    }
    if ($0 ~ / peak_rss_kb=/) { match($0, / peak_rss_kb=[0-9]+/); v = substr($0, RSTART + 13, RLENGTH - 13) + 0; if (v > rss) rss = v }
  }
  END {
    printf "kill cycles: %.0f (kills %.0f, finished before the kill %.0f)\n", sum["cycles"], sum["kills"], sum["finished_before_kill"]
    printf "network rounds: %.0f, faults fired: %.0f\n", sum["rounds"], sum["faults_fired"]
    for (k in faults) printf "  %-26s %.0f\n", k, faults[k]
    printf "bytes moved: %.0f (%.1f GB)\n", sum["bytes_moved"], sum["bytes_moved"] / 1e9
    printf "files verified: %.0f\n", sum["files_verified"]
    printf "files lost: %.0f\n", sum["lost"]
    printf "peak client memory: %.0f kB\n", rss
  }'
exit $status
