#!/usr/bin/env bash
# Creates (or recreates) the demo database tsdb_demo: about 400 plant tags with
# two days of 1 Hz history and their minute/hour/day aggregates, generated in
# parallel, one share of the tags per core, then the covering indexes of
# db/covering_indexes.sql. Connects with the usual
# PGHOST/PGPORT/PGUSER/PGPASSWORD environment, as a superuser.
# Usage: demo-db.sh [--keep] [seconds of history, default 172800]; --keep
# leaves a database whose load completed as it is and makes one whose load
# did not afresh. SELVANE_DEMO_DB names another database than tsdb_demo.
# Only a completed load marks the database (its comment): a load that failed
# or was stopped leaves a database that --keep makes again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
keep=
if [ "${1:-}" = --keep ]; then
  keep=1
  shift
fi
history=${1:-172800}
db=${SELVANE_DEMO_DB:-tsdb_demo}
parts=$(nproc)
loaded_mark='Selvane demo database, load completed'
psql_() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }

if [ -n "$keep" ] && [ "$(psql -X -At -d postgres -c "SELECT count(*) FROM pg_database
      WHERE datname = '$db' AND shobj_description(oid, 'pg_database') = '$loaded_mark'")" = 1 ]; then
  exit 0
fi

started=$(date +%s)
echo "creating the demo database $db ($history s of samples for about 400 tags; two days take several minutes) ..."
# The load makes fewer checkpoints with a large WAL allowance. Without
# recycling, the checkpoint after it removes that WAL (up to 8 GB) instead of
# keeping it as future segments. Whatever ends the script, the loaders are
# stopped and the server's defaults return.
pids=()
finish() {
  local status=$?
  trap '' INT TERM
  if [ "$status" != 0 ]; then
    # Every background job, also one a signal stopped before it was recorded.
    kill "${pids[@]}" $(jobs -p) 2>/dev/null || true
    # A loader's session runs on until it next writes to its ended client.
    psql -X -q -d postgres -c "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
                                WHERE datname = '$db' AND pid <> pg_backend_pid()" >/dev/null || true
  fi
  psql_ -d postgres -c "CHECKPOINT" -c "ALTER SYSTEM RESET max_wal_size" -c "ALTER SYSTEM RESET wal_recycle" \
    -c "SELECT pg_reload_conf()" >/dev/null || status=1
  [ "$status" = 0 ] || echo "the demo database $db was not completed; the next run makes it again" >&2
  exit "$status"
}
trap finish EXIT
# The long steps run in the background, so that a signal ends the script at
# once, and are waited for in the order they end, so that the first failure does.
waited() {
  local ended p rest
  while [ ${#pids[@]} -gt 0 ]; do
    wait -n -p ended "${pids[@]}"
    rest=()
    for p in "${pids[@]}"; do [ "$p" = "$ended" ] || rest+=("$p"); done
    pids=("${rest[@]}")
  done
}
trap 'exit 130' INT
trap 'exit 143' TERM
psql_ -d postgres -c "ALTER SYSTEM SET max_wal_size = '8GB'" -c "ALTER SYSTEM SET wal_recycle = off" \
  -c "SELECT pg_reload_conf()" >/dev/null

psql_ -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" \
  -c "CREATE DATABASE $db"
psql_ -d $db -f "$root/db/schema.sql" -f "$root/db/demo.sql" -f "$root/db/demo_tags.sql"
# Loading without the index and building it afterwards is several times faster.
psql_ -d $db -c "DROP INDEX public.tsdata_tag_time"

t1=$(date +%s)
t0=$((t1 - history))
for ((p = 0; p < parts; p++)); do
  psql_ -d $db -c "SET synchronous_commit = off" -c "SET max_parallel_workers_per_gather = 0" \
    -c "SELECT public.demo_fill($t0, $t1, $parts, $p)" >/dev/null &
  pids+=($!)
done
waited
echo "samples and aggregates written after $(( $(date +%s) - started )) s"

# The covering index serves every read the plain one would, so it takes its
# place; the aggregate tables keep their primary keys beside theirs. VACUUM
# marks the pages all-visible, which index-only scans need.
PGOPTIONS="-c maintenance_work_mem=1GB -c max_parallel_maintenance_workers=$((parts - 1))" \
  psql_ -d $db -f "$root/db/covering_indexes.sql" &
pids+=($!)
waited
psql_ -d $db -c "VACUUM ANALYZE" -c "COMMENT ON DATABASE $db IS '$loaded_mark'"
echo "demo database $db ready: $(psql -X -At -d $db -c 'SELECT count(*) FROM public.tag_info') tags," \
     "$history s of history, in $(( $(date +%s) - started )) s"
