#!/usr/bin/env bash
# The API through the whole program: GET /api/state of the real program (`run`, on scratch
# paths, with a full history of 2,000 sessions and 1,000 own sites) and its built-in icon, each
# beside nginx serving the very same bytes as a static file, at 4 and at 16 connections, with
# wrk in the same run, interleaved: requests per second, 99th-percentile latency and CPU time
# per request. Then the program's memory: private dirty memory (its own footprint) and resident
# memory after start and after 100,000 requests, beside their goals.
#
# Usage: bench/api_bench.sh BUILD_DIR   (BUILD_DIR/tarnvell is the program)
# Prints "ROW|what|ours|reference|reference figure|ratio" lines; everything else is a log.
# All traffic goes to 127.0.0.1; every process started here is ended on exit. Run it in a
# network namespace of its own when other programs may use port 47615.
set -euo pipefail

name=api_bench
build=${1:?usage: api_bench.sh BUILD_DIR}
source "$(dirname "$0")/lib.sh"
state_rounds=${STATE_BENCH_ROUNDS:-3}  # interleaved wrk rounds per server and connection count
icon_rounds=3
round_secs=5
mem_requests=100000
mem_limit_secs=150
dirty_goal_kib=$((2 * 1024))
rss_goal_kib=$((8 * 1024))

need wrk nginx python3 curl
wait_for_port
start_program seeded
sleep 0.5
# Memory figures of one process in KiB: "private-dirty resident".
mem_kib() {
  awk '/^Rss:/ { r = $2 } /^Private_Dirty:/ { d = $2 } END { print d, r }' "/proc/$1/smaps_rollup"
}
read -r dirty_start rss_start < <(mem_kib "$prog_pid")

curl -sf -o "$tmp/icon.svg" --max-time 5 "http://127.0.0.1:$port/icon.svg"
mkdir -p "$tmp/nginx/root"
cp "$tmp/icon.svg" "$tmp/nginx/root/icon.svg"
start_nginx 'location = /icon.svg { default_type image/svg+xml; add_header Cache-Control no-cache; }'

read -r served _ _ _ < <(run_wrk "$ours" 4 2 "$prog_pid" 2>>"$tmp/wrk.log")
run_wrk "http://127.0.0.1:$nginx_port/api/state" 4 2 "$nginx_pid" >/dev/null 2>>"$tmp/wrk.log"
size=$(wc -c <"$tmp/state.body")
for path in /api/state /icon.svg; do
  rounds=$state_rounds what="state GET ($((size / 1024)) KiB)"
  [ "$path" = /icon.svg ] && rounds=$icon_rounds what="icon GET"
  for conns in 4 16; do
    o_rps=() o_p99=() o_cpu=() n_rps=() n_p99=() n_cpu=()
    for _ in $(seq "$rounds"); do
      read -r n rps p99 cpu < <(run_wrk "http://127.0.0.1:$port$path" "$conns" "$round_secs" "$prog_pid" 2>>"$tmp/wrk.log")
      served=$((served + n)); o_rps+=("$rps"); o_p99+=("$p99"); o_cpu+=("$cpu")
      read -r n rps p99 cpu < <(run_wrk "http://127.0.0.1:$nginx_port$path" "$conns" "$round_secs" "$nginx_pid" 2>>"$tmp/wrk.log")
      n_rps+=("$rps"); n_p99+=("$p99"); n_cpu+=("$cpu")
    done
    echo "$path c$conns ours req/s ${o_rps[*]} p99 ${o_p99[*]} cpu ${o_cpu[*]}"
    echo "$path c$conns nginx req/s ${n_rps[*]} p99 ${n_p99[*]} cpu ${n_cpu[*]}"
    a=$(median "${o_rps[@]}"); b=$(median "${n_rps[@]}")
    echo "ROW|$what req/s, wrk -c$conns, median [range]|$(printf '%.0f' "$a") [$(range "${o_rps[@]}")]|nginx, same bytes as a file|$(printf '%.0f' "$b") [$(range "${n_rps[@]}")]|$(ratio "$a" "$b")"
    a=$(median "${o_p99[@]}"); b=$(median "${n_p99[@]}")
    echo "ROW|$what p99 ms, wrk -c$conns, median [range]|$a [$(range "${o_p99[@]}")]|nginx, same bytes as a file|$b [$(range "${n_p99[@]}")]|$(ratio "$a" "$b")"
    a=$(median "${o_cpu[@]}"); b=$(median "${n_cpu[@]}")
    echo "ROW|$what CPU us per request, wrk -c$conns|$a [$(range "${o_cpu[@]}")]|nginx (all processes)|$b [$(range "${n_cpu[@]}")]|$(ratio "$a" "$b")"
  done
done
cat "$tmp/wrk.log"

deadline=$((SECONDS + mem_limit_secs))
while [ "$served" -lt "$mem_requests" ] && [ "$SECONDS" -lt "$deadline" ]; do
  read -r n _ _ _ < <(run_wrk "$ours" 4 10 "$prog_pid" 2>>"$tmp/wrk.log")
  served=$((served + n))
done
read -r dirty_after rss_after < <(mem_kib "$prog_pid")
echo "memory: private dirty $dirty_start KiB, resident $rss_start KiB after start; $dirty_after KiB, $rss_after KiB after $served requests"
echo "ROW|program private dirty memory after start|$(mib "$dirty_start")|goal|$(mib "$dirty_goal_kib")|$(ratio "$dirty_start" "$dirty_goal_kib")"
echo "ROW|program private dirty after $served requests|$(mib "$dirty_after")|after start|$(mib "$dirty_start")|$(ratio "$dirty_after" "$dirty_start")"
echo "ROW|program resident memory after start|$(mib "$rss_start")|goal|$(mib "$rss_goal_kib")|$(ratio "$rss_start" "$rss_goal_kib")"
echo "ROW|program resident memory after $served requests|$(mib "$rss_after")|goal|$(mib "$rss_goal_kib")|$(ratio "$rss_after" "$rss_goal_kib")"
