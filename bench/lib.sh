# What the benchmark scripts share, sourced by them (bench/run runs only *_bench.sh): a scratch
# folder cleaned up on exit with every process started here, the real program on scratch paths,
# a seeded state file, nginx serving files beside it, wrk rounds with the CPU time they cost,
# and the little arithmetic of the tables.
#
# A script sets `name` (for its messages) and `build` before sourcing this file.

prog="$(cd "$build" && pwd)/tarnvell"
port=47615
hz=$(getconf CLK_TCK)
prog_pid=""
nginx_pid=""
extra_pids=()

# Exits with a message (and status 0: a missing tool skips the benchmark, it does not fail the
# table) unless every tool named is on PATH and the program is built.
need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$name: $tool is missing (scripts/install-deps --bench)"
      exit 0
    fi
  done
  [ -x "$prog" ] || { echo "$name: no program at $prog"; exit 0; }
}

tmp=$(mktemp -d "/tmp/tarnvell-$name.XXXXXX")
cleanup() {
  set +e  # a killed child's status must not cut the cleanup short
  local pid
  for pid in "${extra_pids[@]}" "$prog_pid" "$nginx_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits up to a minute for the program's fixed port to be free: another run of the program's
# tests may hold it for a while.
wait_for_port() {
  port_busy() {
    python3 -c 'import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError: sys.exit(0)
sys.exit(1)' "$port"
  }
  for _ in $(seq 30); do port_busy || return 0; sleep 2; done
  if port_busy; then
    echo "$name: port $port stays taken; skipped"
    exit 0
  fi
}

# A state file as the service writes it: 2,000 finished locks (the history's limit), oldest
# first, one every seven hours up to now, and 1,000 own sites.
seed_state() {
  python3 - "$1" <<'PY'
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
}

# Starts `tarnvell run` on $tmp/data and a copy of the system's hosts file, with the seeded
# state when asked ("seeded"), and waits for its answer; sets prog_pid, and `ours` to the URL of
# the state read, whose answer is left in $tmp/state.body.
start_program() {
  mkdir -p "$tmp/data"
  cp /etc/hosts "$tmp/hosts"
  [ "${1:-}" = seeded ] && seed_state "$tmp/data/state.json"
  TARNVELL_DATA="$tmp/data" TARNVELL_HOSTS="$tmp/hosts" "$prog" run >"$tmp/run.out" 2>"$tmp/run.err" &
  prog_pid=$!
  for _ in $(seq 100); do
    grep -q 'メカツロを起動しました' "$tmp/run.out" 2>/dev/null && break
    kill -0 "$prog_pid" 2>/dev/null || break
    sleep 0.1
  done
  ours="http://127.0.0.1:$port/api/state"
  if ! curl -sf -o "$tmp/state.body" --max-time 5 "$ours"; then
    echo "$name: the program did not answer"; cat "$tmp/run.err"
    exit 0
  fi
  if [ "${1:-}" = seeded ] && { ! grep -q '"sessions":2000' "$tmp/state.body" ||
                                 ! grep -q 'focus-0999.example.net' "$tmp/state.body"; }; then
    echo "$name: the seeded state was not taken"; cat "$tmp/run.err"
    exit 0
  fi
}

# Starts nginx with two workers serving $tmp/nginx/root (files put there before) on a free
# port, the state read with the program's headers and whatever further locations are given,
# and checks that it serves the program's state answer; sets nginx_pid and nginx_port.
start_nginx() {
  local dir="$tmp/nginx" theirs
  mkdir -p "$dir/temp" "$dir/root/api"
  cp "$tmp/state.body" "$dir/root/api/state"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  types { }
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/root;
    location = /api/state { add_header Cache-Control no-store; }
    ${1:-}
  }
}
CONF
  # As root, nginx runs as nobody: it needs no privilege for a port above 1024.
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$tmp"
    chown -R nobody:nogroup "$dir"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  "${run_as[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    </dev/null >"$tmp/nginx.out" 2>&1 &
  nginx_pid=$!
  theirs="http://127.0.0.1:$nginx_port/api/state"
  for _ in $(seq 50); do curl -sf -o /dev/null --max-time 1 "$theirs" && break; sleep 0.1; done
  if ! curl -sf -o "$tmp/nginx.body" --max-time 5 "$theirs" || ! cmp -s "$tmp/nginx.body" "$tmp/state.body"; then
    echo "$name: nginx did not serve the state"; cat "$dir/error.log" 2>/dev/null
    exit 0
  fi
}

# CPU time (user + system, in clock ticks) of a process and its children's processes.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}

# One wrk round against URL with CONNS connections for SECS seconds, the CPU time counted for
# the process PID: "requests requests/second p99-ms cpu-us-per-request". wrk's own report goes
# to standard error.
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
mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
