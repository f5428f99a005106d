# Sourced by the benchmarks: Debian's nginx serving a folder on a free port
# of the loopback, with its configuration, logs and temporary files in a
# folder of our own.
#   start_nginx WWW_FOLDER STATE_FOLDER   sets $port and $nginx_pid, and
#                                         returns once nginx answers
#   stop_nginx
start_nginx() {
  local www=$1 ngx=$2
  rm -rf "$ngx" && mkdir -p "$ngx/tmp"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$ngx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid "$ngx/nginx.pid";
error_log "$ngx/error.log" warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path "$ngx/tmp/body";
  proxy_temp_path "$ngx/tmp/proxy";
  fastcgi_temp_path "$ngx/tmp/fastcgi";
  uwsgi_temp_path "$ngx/tmp/uwsgi";
  scgi_temp_path "$ngx/tmp/scgi";
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root "$www";
    location / { disable_symlinks off; }
  }
}
CONF
  /usr/sbin/nginx -p "$ngx/" -e "$ngx/error.log" -c "$ngx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nginx did not start, see $ngx/error.log" >&2
  return 1
}

stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
