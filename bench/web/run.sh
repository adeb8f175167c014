#!/usr/bin/env bash
# Static files and not-found replies: wrk against the service and against nginx serving
# the same bytes, on this machine, in the same run. Prints both rates and the ratio.
#   bench/web/run.sh [path/to/halvane]   (default: build/release/halvane)
# On a shared machine the load changes from second to second: ROUNDS=n measures the two
# servers n times in turn and prints each round and the median ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exe=${1:-$root/build/release/halvane}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-1}
source "$root/bench/common.sh"
start_halvane

nport=$(free_port)
mkdir -p "$work/www/halvane/static/js"
cp "$root/static/js/jquery.min.js" "$work/www/halvane/static/js/"
{ nginx_conf_head; cat <<NGINX
  types { text/javascript js; }
  sendfile on; tcp_nopush on; keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location / { try_files \$uri =404; }
  }
}
NGINX
} > "$work/nginx.conf"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$hport"; wait_port "$nport"
# Both must serve the same bytes, or the rates compare different replies. (nginx's
# workers run as another user: the folder mktemp made must be open to them.)
for port in "$hport" "$nport"; do
  curl -sf "http://127.0.0.1:$port/halvane/static/js/jquery.min.js" | cmp -s - "$root/static/js/jquery.min.js" ||
    { echo "127.0.0.1:$port does not serve static/js/jquery.min.js" >&2; exit 1; }
done

rate() { wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
printf '%-38s %14s %14s %7s\n' "request ($connections connections)" "halvane req/s" "nginx req/s" "ratio"
for path in /halvane/static/js/jquery.min.js /halvane/static/missing.css; do
  ratios=()
  for _ in $(seq "$rounds"); do
    h=$(rate "http://127.0.0.1:$hport$path")
    n=$(rate "http://127.0.0.1:$nport$path")
    ratios+=("$(echo "$h / $n" | bc -l)")
    printf '%-38s %14s %14s %7.2f\n' "GET $path" "$h" "$n" "${ratios[-1]}"
  done
  if ((rounds > 1)); then
    printf '%-38s %37.2f\n' "  median ratio" "$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{r[NR]=$1} END {print (NR % 2) ? r[(NR+1)/2] : (r[NR/2]+r[NR/2+1])/2}')"
  fi
done
