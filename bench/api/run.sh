#!/usr/bin/env bash
# Signed GET /api/ping: wrk over a pool of pre-signed URLs against the service, and
# against nginx answering the same JSON with `return 200`, at 16, 64 and 256 connections.
# The service runs without a database here (an empty site key signs the URLs); the check
# does the same work either way.   bench/api/run.sh [path/to/halvane]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=${1:-$root/build/release/halvane}
duration=${DURATION:-10s}
source "$root/bench/common.sh"
start_halvane

nport=$(free_port)
{ nginx_conf_head; cat <<NGINX
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location /api/ping { default_type application/json; return 200 '{"code":-1,"msg":"fail"}'; }
  }
}
NGINX
} > "$work/nginx.conf"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)

# 1000 URLs signed a day ahead (a future timestamp passes), each with its own nonce.
python3 - "$work/paths.lua" <<'PY'
import hashlib, sys, time
ts = int(time.time()) + 86400
with open(sys.argv[1], "w") as f:
    f.write("paths = {\n")
    for i in range(1000):
        q = f"nonce={i}&timestamp={ts}"
        f.write(f'  "/api/ping?{q}&sign={hashlib.md5(q.encode()).hexdigest()}",\n')
    f.write("}\n")
PY
cat > "$work/ping.lua" <<LUA
dofile("$work/paths.lua")
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
wait_port "$hport"; wait_port "$nport"
curl -fsS "http://127.0.0.1:$hport$(sed -n 2p "$work/paths.lua" | tr -d ' ",')" >/dev/null

rate() { wrk -t2 -c"$1" -d"$duration" -s "$work/ping.lua" "$2" | awk '/Requests\/sec/ {print $2}'; }
printf '%-12s %14s %14s %7s\n' connections "halvane req/s" "nginx req/s" ratio
for c in 16 64 256; do
  h=$(rate "$c" "http://127.0.0.1:$hport")
  n=$(rate "$c" "http://127.0.0.1:$nport")
  printf '%-12s %14s %14s %7.2f\n' "$c" "$h" "$n" "$(echo "$h / $n" | bc -l)"
done
