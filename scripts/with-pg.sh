#!/usr/bin/env bash
# Runs a command inside a throw-away PostgreSQL 15 cluster on a free loopback
# port. The cluster holds the database named by SELVANE_TEST_DB (schema plus a
# small fixture) that tests copy; PGHOST, PGPORT, PGUSER and PGPASSWORD are
# exported to the command. The cluster is removed when the command ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ -z "${SELVANE_PG_INSIDE:-}" ]; then
  . "$root/scripts/free-port.sh"
  port=$(pick_port)
  export SELVANE_PG_INSIDE=1
  # -t keeps the cluster in a temporary folder even as root, so runs never meet.
  PGPORT=$port exec pg_virtualenv -t -v 15 \
    -i '--encoding=UTF8 --locale=C.UTF-8' \
    -o 'max_connections=300' \
    "$0" "$@"
fi

export SELVANE_TEST_DB=tsdb_fixture
export SELVANE_PG_CLUSTER="15 regress"
psql -q -X -v ON_ERROR_STOP=1 -d postgres -c "CREATE DATABASE $SELVANE_TEST_DB" >/dev/null
psql -q -X -v ON_ERROR_STOP=1 -d "$SELVANE_TEST_DB" -f "$root/db/schema.sql" -f "$root/db/fixture.sql" >/dev/null
exec "$@"
