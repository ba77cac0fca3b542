#!/usr/bin/env bash
# The limiter under load: 6 readers of 256 KiB reads share one cap.
# - 20 MB/s for 10 s: the average (after the first, free second's worth)
#   within 5% of the cap;
# - 100 kB/s, below the read size, for 40 s: every reader completes reads
#   (a read then takes about 16 s, six readers sharing the cap).
source "$(dirname "$0")/engine_common.sh"
echo "limiter, 6 readers"
"$BIN" limiter 20000000 6 "${HIGH_SECONDS:-10}"
"$BIN" limiter 100000 6 "${LOW_SECONDS:-40}"
