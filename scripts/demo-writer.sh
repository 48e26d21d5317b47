#!/usr/bin/env bash
# Runs the demo database's live writer until it is stopped (a signal, or its
# server stopping): one psql connection calls public.demo_live_writer_step()
# once a second, each call a statement of its own, so that the writer's
# inserts reach the server's statistics and autovacuum keeps the new pages
# all-visible for index-only scans. Connects with the usual
# PGHOST/PGPORT/PGUSER/PGPASSWORD environment; SELVANE_DEMO_DB names another
# database than tsdb_demo.
set -euo pipefail
db=${SELVANE_DEMO_DB:-tsdb_demo}
exec psql -X -q -v ON_ERROR_STOP=1 -d "$db" <<'SQL'
\o /dev/null
CALL public.demo_live_writer_step() \watch 1
SQL
