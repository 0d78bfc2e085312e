#!/usr/bin/env bash
# Runs the C++ tests (release build) and the browser tests on a clock shifted so that a zone's
# midnight falls a few seconds into the run, to show that no test depends on the day staying
# the same (faketime: every process, the test backends and the browser included, sees the
# shift; the monotonic clock is left alone).
#   tools/test-midnight.sh [zone] [seconds before midnight]     e.g. Asia/Kolkata 20
# Two tests cannot run under faketime and are left out: one counts the descriptors a child
# inherits (faketime opens one of its own), one waits on a condition variable with a deadline
# (faketime mistimes that wait).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zone=${1:-UTC}
lead=${2:-20}
lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
[ -f "$lib" ] || { echo "test-midnight: faketime is not installed (tools/install-deps.sh)" >&2; exit 1; }
[ -d "$root/build" ] || { echo "test-midnight: build the release tree first (make build)" >&2; exit 1; }

now=$(date +%s)
# Seconds from now to the next midnight in the zone, less the lead.
to_midnight=$(( $(TZ=$zone date -d "tomorrow 00:00" +%s) - now ))
export FAKETIME="+$(( to_midnight - lead ))s" LD_PRELOAD=$lib FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=$zone
echo "test-midnight: the clock reads $(date '+%F %T %Z') in $zone; midnight in ${lead} s"
status=0
ctest --test-dir "$root/build" -LE gui --timeout 600 -j "${JOBS:-$(nproc)}" \
  -E 'IsolatedIdentityStartsTheChildWithItsContract|ACrossedWarningIsRaisedWithNoPageAsking' || status=1
echo "test-midnight: browser tests from $(date '+%F %T %Z')"
(cd "$root/web" && npm run --silent test:e2e) || status=1
exit $status
