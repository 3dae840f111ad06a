#!/usr/bin/env bash
# What the idle service costs: context switches per second and share of a core of the real
# program (`run`, on scratch paths, no lock running) while one kept-alive client polls the state
# every five seconds, as an open interface does, beside the same program with no client at all,
# measured in the same run. Linux only (/proc).
#
# Usage: bench/idle_bench.sh BUILD_DIR   (BUILD_DIR/tarnvell is the program)
# Prints "ROW|what|ours|reference|reference figure|ratio" lines; everything else is a log.
set -euo pipefail

name=idle_bench
build=${1:?usage: idle_bench.sh BUILD_DIR}
source "$(dirname "$0")/lib.sh"
secs=30  # each measurement

need python3 curl
[ -d /proc/self/task ] || { echo "idle_bench: needs /proc"; exit 0; }
wait_for_port
start_program

# "context-switches cpu-nanoseconds" summed over the program's threads.
counters() {
  local cs=0 ns=0 t v n
  for t in /proc/"$prog_pid"/task/*; do
    v=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$t/status" 2>/dev/null || echo 0)
    n=$(awk '{ print $1 }' "$t/schedstat" 2>/dev/null || echo 0)
    cs=$((cs + v)); ns=$((ns + n))
  done
  echo "$cs $ns"
}
# "switches-per-second percent-of-a-core" over the next $secs seconds.
measure() {
  local cs0 ns0 cs1 ns1
  read -r cs0 ns0 < <(counters)
  sleep "$secs"
  read -r cs1 ns1 < <(counters)
  awk -v c="$((cs1 - cs0))" -v n="$((ns1 - ns0))" -v s="$secs" \
    'BEGIN { printf "%.2f %.4f\n", c / s, n / (s * 1e9) * 100 }'
}

sleep 2  # the start is over
read -r none_cs none_cpu < <(measure)

# One client on one kept-alive connection, reading the state every five seconds.
python3 - "$port" "$((secs + 20))" <<'EOF' &
import http.client, sys, time
port, duration = int(sys.argv[1]), float(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port)
end = time.time() + duration
while time.time() < end:
    conn.request("GET", "/api/state")
    conn.getresponse().read()
    time.sleep(5)
EOF
extra_pids+=($!)
sleep 6  # the connection is open and has been idle once
read -r poll_cs poll_cpu < <(measure)
echo "idle: no client $none_cs switches/s, $none_cpu % CPU; one client polling every 5 s $poll_cs switches/s, $poll_cpu % CPU"

echo "ROW|idle service, 1 kept-alive client polling every 5 s: context switches|$poll_cs/s|same service, no client|$none_cs/s|$(ratio "$poll_cs" "$none_cs")"
echo "ROW|idle service, 1 kept-alive client polling every 5 s: CPU|$(printf '%.3f %%' "$poll_cpu")|same service, no client|$(printf '%.3f %%' "$none_cpu")|$(ratio "$poll_cpu" "$none_cpu")"
