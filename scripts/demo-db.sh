#!/usr/bin/env bash
# Creates (or recreates) the demo database tsdb_demo: about 400 plant tags with
# two days of 1 Hz history and their minute/hour/day aggregates, generated in
# parallel, one share of the tags per core, then the covering indexes of
# db/covering_indexes.sql. Connects with
# the usual PGHOST/PGPORT/PGUSER/PGPASSWORD environment.
# Usage: demo-db.sh [seconds of history, default 172800]; SELVANE_DEMO_DB names
# another database than tsdb_demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
history=${1:-172800}
db=${SELVANE_DEMO_DB:-tsdb_demo}
parts=$(nproc)
psql_() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }

started=$(date +%s)
psql_ -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c "CREATE DATABASE $db"
psql_ -d $db -f "$root/db/schema.sql" -f "$root/db/demo.sql" -f "$root/db/demo_tags.sql"
# Loading without the index and building it afterwards is several times faster.
psql_ -d $db -c "DROP INDEX public.tsdata_tag_time"

t1=$(date +%s)
t0=$((t1 - history))
pids=()
for ((p = 0; p < parts; p++)); do
  psql_ -d $db -c "SET synchronous_commit = off" -c "SET max_parallel_workers_per_gather = 0" \
    -c "SELECT public.demo_fill($t0, $t1, $parts, $p)" >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
echo "samples and aggregates written after $(( $(date +%s) - started )) s"

# The covering index serves every read the plain one would, so it takes its
# place; the aggregate tables keep their primary keys beside theirs. VACUUM
# marks the pages all-visible, which index-only scans need.
PGOPTIONS="-c maintenance_work_mem=1GB -c max_parallel_maintenance_workers=$((parts - 1))" \
  psql_ -d $db -f "$root/db/covering_indexes.sql"
psql_ -d $db -c "VACUUM ANALYZE"
echo "demo database $db ready: $(psql -X -At -d $db -c 'SELECT count(*) FROM public.tag_info') tags," \
     "$history s of history, in $(( $(date +%s) - started )) s"
