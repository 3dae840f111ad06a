#!/usr/bin/env bash
# The local HTTP API under load: the state read of the real program (`run`, on scratch paths,
# with a full history of 2,000 sessions and 1,000 own sites) and its built-in icon, each beside
# nginx serving the very same bytes as a static file, measured with wrk at 4 and at 16
# connections in the same run, interleaved. Then the program's resident memory after start and
# after 100,000 requests, beside the 8 MiB goal.
#
# Usage: bench/api_bench.sh BUILD_DIR   (BUILD_DIR/tarnvell is the program)
# Prints "ROW|what|ours|reference|reference figure|ratio" lines; everything else is a log.
# All traffic goes to 127.0.0.1; every process started here is ended on exit.
set -euo pipefail

build=${1:?usage: api_bench.sh BUILD_DIR}
prog="$(cd "$build" && pwd)/tarnvell"
port=47615
rounds=2        # interleaved wrk rounds against each server, for each path and connection count
round_secs=4
rss_requests=100000
rss_limit_secs=150
goal_kib=$((8 * 1024))

for tool in wrk nginx python3 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "api_bench: $tool is missing (scripts/install-deps --bench)"
    exit 0
  fi
done
[ -x "$prog" ] || { echo "api_bench: no program at $prog"; exit 0; }

tmp=$(mktemp -d /tmp/tarnvell-api-bench.XXXXXX)
prog_pid=""
nginx_pid=""
cleanup() {
  set +e  # a killed child's status must not cut the cleanup short
  if [ -n "$prog_pid" ]; then kill "$prog_pid" 2>/dev/null; wait "$prog_pid" 2>/dev/null; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- the program on scratch paths, with a full state file ----

mkdir -p "$tmp/data"
cp /etc/hosts "$tmp/hosts"
python3 - "$tmp/data/state.json" <<'EOF'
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
EOF

# The port is fixed; another run of the program's tests may hold it for a while.
port_busy() {
  python3 -c 'import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError: sys.exit(0)
sys.exit(1)' "$port"
}
for _ in $(seq 30); do port_busy || break; sleep 2; done
if port_busy; then
  echo "api_bench: port $port stays taken; skipped"
  exit 0
fi

TARNVELL_DATA="$tmp/data" TARNVELL_HOSTS="$tmp/hosts" "$prog" run >"$tmp/run.out" 2>"$tmp/run.err" &
prog_pid=$!
for _ in $(seq 100); do
  grep -q 'メカツロを起動しました' "$tmp/run.out" 2>/dev/null && break
  kill -0 "$prog_pid" 2>/dev/null || break
  sleep 0.1
done
ours="http://127.0.0.1:$port/api/state"
if ! curl -sf -o "$tmp/state.body" --max-time 5 "$ours"; then
  echo "api_bench: the program did not answer"; cat "$tmp/run.err"
  exit 0
fi
if ! grep -q '"sessions":2000' "$tmp/state.body" || ! grep -q 'focus-0999.example.net' "$tmp/state.body"; then
  echo "api_bench: the seeded state was not taken"; cat "$tmp/run.err"
  exit 0
fi
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$prog_pid/status"; }
rss_start=$(rss_kib)

# ---- nginx with the same answer as a file ----

nginx_dir="$tmp/nginx"
mkdir -p "$nginx_dir/temp" "$nginx_dir/root/api"
curl -sf -o "$nginx_dir/root/api/state" --max-time 5 "$ours"
curl -sf -o "$nginx_dir/root/icon.svg" --max-time 5 "http://127.0.0.1:$port/icon.svg"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$nginx_dir/nginx.conf" <<EOF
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
    location = /icon.svg { default_type image/svg+xml; add_header Cache-Control no-cache; }
  }
}
EOF
# As root, nginx runs as nobody: it needs no privilege for a port above 1024.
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
  echo "api_bench: nginx did not serve the state"; cat "$nginx_dir/error.log" 2>/dev/null
  exit 0
fi

# ---- throughput and latency ----

# wrk's summary as "requests requests/second p99-in-ms".
run_wrk() {
  local url=$1 secs=$2 conns=$3 out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 5s --latency "$url")
  echo "$out" >&2
  awk '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%d %s %.3f\n", n, rps, p99 }' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }

# Warm-up of both; every request to ours counts toward the memory figure below.
read -r served _ _ < <(run_wrk "$ours" 2 4 2>>"$tmp/wrk.log")
run_wrk "$theirs" 2 4 >/dev/null 2>>"$tmp/wrk.log"
size=$(wc -c <"$tmp/state.body")
for path in /api/state /icon.svg; do
  for conns in 4 16; do
    ours_rps=() ours_p99=() nginx_rps=() nginx_p99=()
    for _ in $(seq "$rounds"); do
      read -r n rps p99 < <(run_wrk "http://127.0.0.1:$port$path" "$round_secs" "$conns" 2>>"$tmp/wrk.log")
      served=$((served + n)); ours_rps+=("$rps"); ours_p99+=("$p99")
      read -r n rps p99 < <(run_wrk "http://127.0.0.1:$nginx_port$path" "$round_secs" "$conns" 2>>"$tmp/wrk.log")
      nginx_rps+=("$rps"); nginx_p99+=("$p99")
    done
    o_rps=$(median "${ours_rps[@]}"); n_rps=$(median "${nginx_rps[@]}")
    o_p99=$(median "${ours_p99[@]}"); n_p99=$(median "${nginx_p99[@]}")
    what="API GET $path"
    [ "$path" = /api/state ] && what="$what ($((size / 1024)) KiB)"
    echo "ROW|$what, wrk -c$conns|$(printf '%.0f req/s' "$o_rps")|nginx, same bytes as a file|$(printf '%.0f req/s' "$n_rps")|$(ratio "$o_rps" "$n_rps")"
    echo "ROW|API GET $path p99 latency, wrk -c$conns|$(printf '%.2f ms' "$o_p99")|nginx, same bytes as a file|$(printf '%.2f ms' "$n_p99")|$(ratio "$o_p99" "$n_p99")"
  done
done
cat "$tmp/wrk.log"

# ---- resident memory after many requests ----

deadline=$((SECONDS + rss_limit_secs))
while [ "$served" -lt "$rss_requests" ] && [ "$SECONDS" -lt "$deadline" ]; do
  read -r n _ _ < <(run_wrk "$ours" 10 4 2>>"$tmp/wrk.log")
  served=$((served + n))
done
rss_after=$(rss_kib)
echo "resident memory: $rss_start KiB after start, $rss_after KiB after $served requests"
echo "ROW|API resident memory after start (VmRSS)|$(awk -v k="$rss_start" 'BEGIN { printf "%.1f MiB", k / 1024 }')|goal|8.0 MiB|$(awk -v a="$rss_start" -v b="$goal_kib" 'BEGIN { printf "%.2fx", a / b }')"
echo "ROW|API resident memory after $served requests|$(awk -v k="$rss_after" 'BEGIN { printf "%.1f MiB", k / 1024 }')|goal|8.0 MiB|$(awk -v a="$rss_after" -v b="$goal_kib" 'BEGIN { printf "%.2fx", a / b }')"
