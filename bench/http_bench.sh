#!/usr/bin/env bash
# HTTP front benchmark: wrk against `HEAD /user/token` with a valid login token on the real
# dirod binary, and in the same run against nginx answering an empty 200, both on loopback.
# Prints both rates, the p99 latencies and the ratio, and appends a dated section to
# bench/RESULTS.md.
#
#   bash bench/http_bench.sh [DIROD_BINARY]        (default build/cmd/dirod/dirod)
#
# Builds nothing. Needs wrk, nginx, sqlite3, curl, python3 (scripts/install-bench-deps.sh).
# Settings through the environment:
#   WRK_THREADS (4)  WRK_CONNS (64)  WRK_SECS (10)  WARMUP_SECS (2)
#   NGINX_WORKERS (auto: one per core, as dirod may use every core with its threads)
#   RESULTS (bench/RESULTS.md; "-" to append nothing)
# Everything started here is stopped on exit; all traffic goes to 127.0.0.1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
dirod=${1:-$repo/build/cmd/dirod/dirod}
threads=${WRK_THREADS:-4}
conns=${WRK_CONNS:-64}
secs=${WRK_SECS:-10}
warmup=${WARMUP_SECS:-2}
nginx_workers=${NGINX_WORKERS:-auto}
results=${RESULTS:-$repo/bench/RESULTS.md}
lua=$here/wrk_head.lua

for tool in wrk nginx sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool missing (scripts/install-bench-deps.sh)" >&2; exit 2; }
done
[ -x "$dirod" ] || { echo "http_bench: no dirod binary at $dirod" >&2; exit 2; }
dirod=$(cd "$(dirname "$dirod")" && pwd)/$(basename "$dirod")

tmp=$(mktemp -d /tmp/dirod-http-bench.XXXXXX)
dirod_pid=""
nginx_pid=""

stop_pid() {  # stop_pid PID: SIGTERM, wait up to 20 s, then SIGKILL
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$dirod_pid"
  stop_pid "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_ports() {  # free_ports N: N distinct free TCP ports on 127.0.0.1
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

base=$tmp/base
mkdir -p "$base/mnt/disk1"
read -r port port_webdev port_https nginx_port < <(free_ports 4)

start_dirod() {  # start_dirod N: starts the daemon, waits for its start line
  local err=$tmp/dirod-$1.stderr i
  (cd "$tmp" && exec "$dirod" -b "$base" --mount-dir "$base/mnt" -p "$port" \
     --port-webdev "$port_webdev" --port-https "$port_https" --no-mdns \
     </dev/null >/dev/null 2>"$err") &
  dirod_pid=$!
  for i in $(seq 1 300); do
    if grep -q "Start serving at ::" "$err" 2>/dev/null; then return 0; fi
    if ! kill -0 "$dirod_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "http_bench: dirod did not start:" >&2
  tail -20 "$err" >&2
  exit 1
}

# First start lays out the base folder and the database; the user row goes in while the
# daemon is stopped (the plain password is accepted by login and upgraded to a hash).
start_dirod 0
stop_pid "$dirod_pid"; dirod_pid=""
now="2026-01-01 00:00:00+00:00"
sqlite3 "$base/var/assets.db" \
  "INSERT INTO user (user_name, password, phone, email, nick_name, home_dir, admin, status,
                     create_time, last_modified_time, last_login_time)
   VALUES ('bench', 'benchpw', '', '', '', '$base/mnt/disk1', 1, 0, '$now', '$now', '$now');"
start_dirod 1

login=$(curl -sS --max-time 10 -u 'bench:benchpw:wrk' "http://127.0.0.1:$port/login")
token=$(printf '%s' "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Token"])') || {
  echo "http_bench: login failed: $login" >&2; exit 1; }
code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -I \
  -H "Authorization: token=$token" "http://127.0.0.1:$port/user/token")
[ "$code" = 200 ] || { echo "http_bench: HEAD /user/token answered $code" >&2; exit 1; }

# nginx: foreground master with its own prefix, config, pid and logs in the temp folder.
ngx=$tmp/nginx
mkdir -p "$ngx/logs" "$ngx/tmp"
cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $nginx_workers;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
EOF
nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" </dev/null >"$ngx/stdout" 2>&1 &
nginx_pid=$!
for i in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 -I "http://127.0.0.1:$nginx_port/" && break
  kill -0 "$nginx_pid" 2>/dev/null || { echo "http_bench: nginx did not start:" >&2; cat "$ngx/stdout" "$ngx/logs/error.log" >&2; exit 1; }
  sleep 0.1
done
nginx_procs=$(( $(pgrep -c -P "$nginx_pid" || echo 0) ))

run_wrk() {  # run_wrk NAME URL TOKEN: warm-up, then the measured run; prints "RATE P99MS NON2XX"
  local name=$1 url=$2 tok=$3 out=$tmp/wrk-$1.txt
  WRK_TOKEN=$tok wrk -t"$threads" -c"$conns" -d"${warmup}s" -s "$lua" "$url" >/dev/null
  WRK_TOKEN=$tok wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$lua" "$url" >"$out"
  python3 - "$out" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
errs = re.search(r"Socket errors:.*", text)
print(f"{rate:.0f} {p99:.3f} {bad.group(1) if bad else 0} {'yes' if errs else 'no'}")
EOF
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
d_res=$(run_wrk dirod "http://127.0.0.1:$port/user/token" "$token")
n_res=$(run_wrk nginx "http://127.0.0.1:$nginx_port/user/token" "")
read -r d_rate d_p99 d_bad d_err <<<"$d_res"
read -r n_rate n_p99 n_bad n_err <<<"$n_res"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
ratio=$(python3 -c "print(f'{$d_rate / $n_rate * 100:.1f}')")
verdict=$(python3 -c "print('met' if $d_rate >= 0.3 * $n_rate and $d_p99 < 5.0 and $d_bad == 0 else 'missed')")

for name in dirod nginx; do
  echo "---- wrk output: $name"
  cat "$tmp/wrk-$name.txt"
done

stamp=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
section=$(cat <<EOF

### HTTP front, $stamp

- Command: \`bash bench/http_bench.sh $1\` (wrk -t$threads -c$conns -d${secs}s --latency -s bench/wrk_head.lua, after a ${warmup} s warm-up each)
- Machine: $(nproc) cores, load average before $load_before, after $load_after
- dirod: \`HEAD /user/token\` with a valid login token; nginx: \`return 200;\`, access_log off, worker_processes $nginx_workers ($nginx_procs workers)

| server | requests/s | p99 latency | non-2xx | socket errors |
| --- | ---: | ---: | ---: | --- |
| dirod | $d_rate | ${d_p99} ms | $d_bad | $d_err |
| nginx | $n_rate | ${n_p99} ms | $n_bad | $n_err |

dirod/nginx rate: **${ratio}%**; target (>= 30% of nginx, p99 < 5 ms): **$verdict**
EOF
)
printf '%s\n' "$section"
if [ "$results" != "-" ]; then
  [ -f "$results" ] || printf '# HTTP front benchmark\n\nAppended by bench/http_bench.sh.\n' >"$results"
  printf '%s\n' "$section" >>"$results"
fi
