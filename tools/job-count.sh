#!/usr/bin/env bash
# How many compile jobs `make build` runs: the cores, but no more than the memory that is free
# now allows. A heavy unit of this tree (WebKitGTK, the JSON library, the HTTP library) peaks at
# about 0.6 GB (measured with /usr/bin/time -f %M on gtk_window.cpp and webdriver_test.cpp), and
# linking the test programs with debug information takes more, so each job is given 1 GiB.
#   tools/job-count.sh            prints the number
set -euo pipefail
per_job_kb=${TARN_KB_PER_JOB:-1048576}
cores=$(nproc 2>/dev/null || echo 1)
available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$(( available_kb / per_job_kb ))
jobs=$(( by_memory < cores ? by_memory : cores ))
echo $(( jobs < 1 ? 1 : jobs ))
