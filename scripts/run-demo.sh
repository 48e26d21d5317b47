#!/usr/bin/env bash
# Builds Selvane and starts it on a local demo database: a PostgreSQL 15
# cluster kept under .run/ in the project folder (created on first use on port
# SELVANE_DEMO_PORT, default 55432, which it keeps; reused afterwards) holding
# tsdb_demo and its live writer (scripts/demo-writer.sh, its process id in
# .run/writer.pid). Writes config.ini for it when there is none, and points
# the connection section of an existing one at a cluster it has just created.
# Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SELVANE_BUILD_DIR:-$root/build}
state=$root/.run
pgdata=$state/pgdata
port=${SELVANE_DEMO_PORT:-55432}
bin=/usr/lib/postgresql/15/bin

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target selvane

mkdir -p "$state/sock"
if [ ! -f "$pgdata/PG_VERSION" ]; then
  # A random password for the demo cluster, kept in .run/ and config.ini only.
  (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$state/pwfile")
  chown -R postgres:postgres "$state"
  runuser -u postgres -- "$bin/initdb" -D "$pgdata" -U postgres --pwfile="$state/pwfile" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >/dev/null
  cat >> "$pgdata/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$state/sock'
max_connections = 100
shared_buffers = 512MB
synchronous_commit = off
CONF
  created=1
fi
# An existing cluster keeps the port it was made with.
port=$(sed -n 's/^port = \([0-9]*\)$/\1/p' "$pgdata/postgresql.conf" | tail -n 1)
chown -R postgres:postgres "$state"
if ! runuser -u postgres -- "$bin/pg_ctl" -D "$pgdata" status >/dev/null 2>&1; then
  runuser -u postgres -- "$bin/pg_ctl" -D "$pgdata" -l "$state/postgres.log" -w start >/dev/null
fi

export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGPASSWORD
PGPASSWORD=$(cat "$state/pwfile")
# Makes the demo database unless a load of it has completed.
bash "$root/scripts/demo-db.sh" --keep
if [ "$(psql -X -At -d postgres -c "SELECT count(*) FROM pg_stat_activity
      WHERE datname = 'tsdb_demo' AND query LIKE 'CALL public.demo_live_writer%'")" = 0 ]; then
  # A database made by an earlier version gets the current writer and any
  # covering index it lacks (building one takes a minute or so).
  psql -X -q -v ON_ERROR_STOP=1 -d tsdb_demo -f "$root/db/demo.sql" -f "$root/db/covering_indexes.sql"
  nohup bash "$root/scripts/demo-writer.sh" >"$state/writer.log" 2>&1 &
  echo $! >"$state/writer.pid"
  echo "live writer started: one sample a second per tag (process $(cat "$state/writer.pid"))"
fi

cd "$root"
if [ ! -f config.ini ] || [ -n "${created:-}" ]; then
  bash "$root/scripts/demo-config.sh" "$port"
  echo "config.ini connects to the demo database (port $port)"
fi

unset PGPASSWORD
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: starting Selvane on a virtual X server (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$build/src/selvane/selvane" "$@"
fi
exec "$build/src/selvane/selvane" "$@"
