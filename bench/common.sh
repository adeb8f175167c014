# Shared by the bench scripts: a work folder cleaned up on exit, free ports, and the
# service started there without a database. Source it after setting `root` and `exe`.
work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# Starts the service from $work on a free port, which it leaves in $hport.
start_halvane() {
  hport=$(free_port)
  printf '[server]\nhost = "127.0.0.1"\nport = %s\n' "$hport" > "$work/halvane.toml"
  (cd "$work" && exec "$exe" >/dev/null 2>&1) &
  pids+=($!)
}

# The head of an nginx configuration for the comparison runs: two workers, no access log,
# files in $work. The caller appends the rest of the http block.
nginx_conf_head() {
  cat <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
NGINX
}
