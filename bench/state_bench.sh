#!/usr/bin/env bash
# The state document through the whole program: GET /api/state of the real program (`run`, on
# scratch paths, with a full history of 2,000 sessions and 1,000 own sites) beside nginx serving
# the very same bytes as a static file, at 4 and at 16 connections, with wrk in the same run,
# interleaved: requests per second, 99th-percentile latency and CPU time per request. Then the
# program's memory: private dirty memory (its own footprint) and resident memory after start and
# after 100,000 requests, beside their goals.
#
# Usage: bench/state_bench.sh BUILD_DIR   (BUILD_DIR/tarnvell is the program)
# Prints "ROW|what|ours|reference|reference figure|ratio" lines; everything else is a log.
# All traffic goes to 127.0.0.1; every process started here is ended on exit. Run it in a
# network namespace of its own when other programs may use port 47615.
set -euo pipefail

build=${1:?usage: state_bench.sh BUILD_DIR}
prog="$(cd "$build" && pwd)/tarnvell"
port=47615
rounds=${STATE_BENCH_ROUNDS:-3}  # interleaved wrk rounds per server and connection count
round_secs=5
mem_requests=100000
mem_limit_secs=150
dirty_goal_kib=$((2 * 1024))
rss_goal_kib=$((8 * 1024))
hz=$(getconf CLK_TCK)

for tool in wrk nginx python3 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "state_bench: $tool is missing (scripts/install-deps --bench)"
    exit 0
  fi
done
[ -x "$prog" ] || { echo "state_bench: no program at $prog"; exit 0; }

tmp=$(mktemp -d /tmp/tarnvell-state-bench.XXXXXX)
prog_pid=""
nginx_pid=""
cleanup() {
  set +e
  if [ -n "$prog_pid" ]; then kill "$prog_pid" 2>/dev/null; wait "$prog_pid" 2>/dev/null; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$tmp/data"
cp /etc/hosts "$tmp/hosts"
python3 - "$tmp/data/state.json" <<'PY'
# A state file as the service writes it: 2,000 finished locks (the history's limit), oldest
# first, one every seven hours up to now, and 1,000 own sites.
import json, sys
from datetime import datetime, timedelta

now = datetime.now().astimezone().replace(microsecond=0)
results = ["done"] * 8 + ["stopped", "emergency"]
sessions = []
for i in range(2000, 0, -1):
    start = now - timedelta(hours=7 * i)
    result = results[i % len(results)]
    sessions.append({
        "start": start.isoformat(),
        "plannedMin": 25,
        "actualSec": 0 if result == "emergency" else (1500 if result == "done" else 600),
        "result": result,
    })
state = {
    "settings": {
        "enabled": {"bbs": False, "browsergames": True, "chat": False, "games": True,
                    "manga": False, "news": False, "shopping": False, "sns": True,
                    "video": True},
        "customSites": ["focus-%04d.example.net" % i for i in range(1000)],
        "customGames": ["game%02d" % i for i in range(20)],
        "ntfyServer": "https://ntfy.sh",
        "ntfyTopic": "tarnvell-0123456789ab",
        "phoneOk": True,
        "schedules": None,
    },
    "lock": {"active": False, "strict": False, "totalSec": 0, "remainingSec": 0,
             "startedAt": "0001-01-01T00:00:00Z"},
    "sessions": sessions,
}
with open(sys.argv[1], "w") as f:
    f.write(json.dumps(state, indent=2, ensure_ascii=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))
PY

TARNVELL_DATA="$tmp/data" TARNVELL_HOSTS="$tmp/hosts" "$prog" run >"$tmp/run.out" 2>"$tmp/run.err" &
prog_pid=$!
for _ in $(seq 100); do
  grep -q 'メカツロを起動しました' "$tmp/run.out" 2>/dev/null && break
  kill -0 "$prog_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 0.5
# Memory figures of one process in KiB: "private-dirty resident".
mem_kib() {
  awk '/^Rss:/ { r = $2 } /^Private_Dirty:/ { d = $2 } END { print d, r }' "/proc/$1/smaps_rollup"
}
read -r dirty_start rss_start < <(mem_kib "$prog_pid")

ours="http://127.0.0.1:$port/api/state"
if ! curl -sf -o "$tmp/state.body" --max-time 5 "$ours"; then
  echo "state_bench: the program did not answer"; cat "$tmp/run.err"
  exit 0
fi
if ! grep -q '"sessions":2000' "$tmp/state.body" || ! grep -q 'focus-0999.example.net' "$tmp/state.body"; then
  echo "state_bench: the seeded state was not taken"; cat "$tmp/run.err"
  exit 0
fi

nginx_dir="$tmp/nginx"
mkdir -p "$nginx_dir/temp" "$nginx_dir/root/api"
cp "$tmp/state.body" "$nginx_dir/root/api/state"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/temp/body;
  proxy_temp_path $nginx_dir/temp/proxy;
  fastcgi_temp_path $nginx_dir/temp/fastcgi;
  uwsgi_temp_path $nginx_dir/temp/uwsgi;
  scgi_temp_path $nginx_dir/temp/scgi;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  types { }
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_port;
    root $nginx_dir/root;
    location = /api/state { add_header Cache-Control no-store; }
  }
}
CONF
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$tmp"
  chown -R nobody:nogroup "$nginx_dir"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
"${run_as[@]}" nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" \
  </dev/null >"$tmp/nginx.out" 2>&1 &
nginx_pid=$!
theirs="http://127.0.0.1:$nginx_port/api/state"
for _ in $(seq 50); do curl -sf -o /dev/null --max-time 1 "$theirs" && break; sleep 0.1; done
if ! curl -sf -o "$tmp/nginx.body" --max-time 5 "$theirs" || ! cmp -s "$tmp/nginx.body" "$tmp/state.body"; then
  echo "state_bench: nginx did not serve the state"; cat "$nginx_dir/error.log" 2>/dev/null
  exit 0
fi

# CPU time (user + system, in clock ticks) of a process and all its children's processes.
cpu_ticks() {
  local total=0 p
  for p in "$@" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}

# One wrk round: "requests requests/second p99-ms cpu-us-per-request".
run_wrk() {
  local url=$1 conns=$2 secs=$3 pid=$4 out before after
  before=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 5s --latency "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" >&2
  awk -v cpu=$((after - before)) -v hz="$hz" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%d %s %.3f %.1f\n", n, rps, p99, (n > 0 ? cpu / hz * 1e6 / n : 0) }' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }

read -r served _ _ _ < <(run_wrk "$ours" 4 2 "$prog_pid" 2>>"$tmp/wrk.log")
run_wrk "$theirs" 4 2 "$nginx_pid" >/dev/null 2>>"$tmp/wrk.log"
size=$(wc -c <"$tmp/state.body")
for conns in 4 16; do
  o_rps=() o_p99=() o_cpu=() n_rps=() n_p99=() n_cpu=()
  for _ in $(seq "$rounds"); do
    read -r n rps p99 cpu < <(run_wrk "$ours" "$conns" "$round_secs" "$prog_pid" 2>>"$tmp/wrk.log")
    served=$((served + n)); o_rps+=("$rps"); o_p99+=("$p99"); o_cpu+=("$cpu")
    read -r n rps p99 cpu < <(run_wrk "$theirs" "$conns" "$round_secs" "$nginx_pid" 2>>"$tmp/wrk.log")
    n_rps+=("$rps"); n_p99+=("$p99"); n_cpu+=("$cpu")
  done
  echo "c$conns ours req/s ${o_rps[*]} p99 ${o_p99[*]} cpu ${o_cpu[*]}"
  echo "c$conns nginx req/s ${n_rps[*]} p99 ${n_p99[*]} cpu ${n_cpu[*]}"
  a=$(median "${o_rps[@]}"); b=$(median "${n_rps[@]}")
  echo "ROW|state GET ($((size / 1024)) KiB) req/s, wrk -c$conns, median [range]|$(printf '%.0f' "$a") [$(range "${o_rps[@]}")]|nginx, same bytes as a file|$(printf '%.0f' "$b") [$(range "${n_rps[@]}")]|$(ratio "$a" "$b")"
  a=$(median "${o_p99[@]}"); b=$(median "${n_p99[@]}")
  echo "ROW|state GET p99 ms, wrk -c$conns, median [range]|$a [$(range "${o_p99[@]}")]|nginx, same bytes as a file|$b [$(range "${n_p99[@]}")]|$(ratio "$a" "$b")"
  a=$(median "${o_cpu[@]}"); b=$(median "${n_cpu[@]}")
  echo "ROW|state GET CPU us per request, wrk -c$conns|$a [$(range "${o_cpu[@]}")]|nginx (all processes)|$b [$(range "${n_cpu[@]}")]|$(ratio "$a" "$b")"
done
cat "$tmp/wrk.log"

deadline=$((SECONDS + mem_limit_secs))
while [ "$served" -lt "$mem_requests" ] && [ "$SECONDS" -lt "$deadline" ]; do
  read -r n _ _ _ < <(run_wrk "$ours" 4 10 "$prog_pid" 2>>"$tmp/wrk.log")
  served=$((served + n))
done
read -r dirty_after rss_after < <(mem_kib "$prog_pid")
mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
echo "memory: private dirty $dirty_start KiB, resident $rss_start KiB after start; $dirty_after KiB, $rss_after KiB after $served requests"
echo "ROW|program private dirty memory after start|$(mib "$dirty_start")|goal|$(mib "$dirty_goal_kib")|$(ratio "$dirty_start" "$dirty_goal_kib")"
echo "ROW|program private dirty after $served requests|$(mib "$dirty_after")|after start|$(mib "$dirty_start")|$(ratio "$dirty_after" "$dirty_start")"
echo "ROW|program resident memory after start|$(mib "$rss_start")|goal|$(mib "$rss_goal_kib")|$(ratio "$rss_start" "$rss_goal_kib")"
echo "ROW|program resident memory after $served requests|$(mib "$rss_after")|goal|$(mib "$rss_goal_kib")|$(ratio "$rss_after" "$rss_goal_kib")"
