#!/usr/bin/env bash
# Usage: scripts/with-pgbouncer.sh session|transaction <command> [args...]
# Runs a command with Debian's pgbouncer in front of the throw-away PostgreSQL
# cluster of scripts/with-pg.sh (started first when not already inside one),
# pooling in the given mode. For the command, PGHOST and PGPORT lead to the
# pooler; SELVANE_SERVER_HOST and SELVANE_SERVER_PORT to the server itself;
# SELVANE_POOL_MODE names the mode. The pooler stops when the command ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mode=${1:-}
case "$mode" in
  session | transaction) shift ;;
  *)
    echo "usage: $0 session|transaction <command> [args...]" >&2
    exit 2
    ;;
esac
if [ -z "${SELVANE_PG_INSIDE:-}" ]; then
  exec bash "$root/scripts/with-pg.sh" bash "$0" "$mode" "$@"
fi

bouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
if [ ! -x "$bouncer" ]; then
  echo "pgbouncer not found: run scripts/install-deps.sh" >&2
  exit 1
fi

. "$root/scripts/free-port.sh"

dir=$(mktemp -d)
# pgbouncer refuses to run as root: it runs as the cluster's own user.
run_as=()
if [ "$(id -u)" = 0 ]; then
  owner=$(stat -c %U "$(psql -X -A -t -q -d postgres -c 'SHOW data_directory')")
  chown "$owner" "$dir"
  run_as=(runuser -u "$owner" --)
fi
# The pooler holds the server's own SCRAM secret of the login, no password: it
# checks a client's password against it and logs in to the server with that
# client's proof. A quote doubles inside the file.
secret=$(psql -X -A -t -q -d postgres -c 'SELECT rolpassword FROM pg_authid WHERE rolname = current_user')
printf '"%s" "%s"\n' "${PGUSER//\"/\"\"}" "$secret" >"$dir/users.txt"
chmod 600 "$dir/users.txt"
write_config() {
  cat >"$dir/pgbouncer.ini" <<EOF
[databases]
* = host=${PGHOST:-localhost} port=$PGPORT

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/users.txt
pool_mode = $mode
max_client_conn = 200
default_pool_size = 20
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
  : >"$dir/pgbouncer.log"
  if [ -n "${run_as[*]}" ]; then chown "$owner" "$dir"/*; fi
}

bouncer_pid=
stop_bouncer() {
  # The pooler itself first, so that runuser simply ends with it.
  if [ -f "$dir/pgbouncer.pid" ]; then
    kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true
  elif [ -n "$bouncer_pid" ]; then
    kill "$bouncer_pid" 2>/dev/null || true
  fi
  if [ -n "$bouncer_pid" ]; then wait "$bouncer_pid" 2>/dev/null || true; fi
  rm -f "$dir/pgbouncer.pid"
  bouncer_pid=
}
trap 'stop_bouncer; rm -rf "$dir"' EXIT

# Another test starting a server at the same moment can take the port between
# the pick and the pooler's bind(): the pooler then starts again on another.
# A listener on the port proves nothing (it may be that other server): the
# pooler has started when it is still running and its own log says it listens
# on that port, which no other process can then do.
started=
for _ in 1 2 3 4 5; do
  port=$(pick_port)
  write_config
  # For the tests of this script: a command run with the picked port before
  # the pooler binds it, to take the port the way a racing server would.
  if [ -n "${SELVANE_POOLER_PORT_HOOK:-}" ]; then $SELVANE_POOLER_PORT_HOOK "$port"; fi
  "${run_as[@]}" "$bouncer" -q "$dir/pgbouncer.ini" &
  bouncer_pid=$!
  for _ in $(seq 200); do
    kill -0 "$bouncer_pid" 2>/dev/null || break
    grep -q "LOG listening on 127.0.0.1:$port\$" "$dir/pgbouncer.log" && break
    sleep 0.05
  done
  if kill -0 "$bouncer_pid" 2>/dev/null && grep -q "LOG listening on 127.0.0.1:$port\$" "$dir/pgbouncer.log" &&
    ! port_free "$port"; then
    started=1
    break
  fi
  grep -q 'Address already in use' "$dir/pgbouncer.log" || break
  stop_bouncer
done
if [ -z "$started" ]; then
  echo "pgbouncer did not start:" >&2
  cat "$dir/pgbouncer.log" >&2 || true
  exit 1
fi

export SELVANE_SERVER_HOST=${PGHOST:-localhost} SELVANE_SERVER_PORT=$PGPORT SELVANE_POOL_MODE=$mode
export PGHOST=127.0.0.1 PGPORT=$port
set +e
"$@"
rc=$?
set -e
exit $rc
