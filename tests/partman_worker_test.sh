#!/usr/bin/env bash
# The README's lines for pg_partman's background worker, as printed, in a
# cluster of its own (the tests' shared cluster must not restart): tsdata made
# by the README's statements, with a row of today, loses its newest partition
# as if a day had passed; the README's configuration file, put into the
# cluster's conf.d, and its restart command (for this cluster's name) make the
# worker run the maintenance, which makes that partition again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${SELVANE_WORKER_CLUSTER:-}" ]; then
  . "$root/scripts/free-port.sh"
  export SELVANE_WORKER_CLUSTER=1
  # Debian's throw-away cluster "15 regress", with the conf.d folder of a
  # cluster made by pg_createcluster; settings of an enclosing one left out.
  exec env -u PGSYSCONFDIR -u PG_CLUSTER_CONF_ROOT PGPORT="$(pick_port)" pg_virtualenv -t -v 15 bash "$0"
fi

db=tsdb_plant
. "$root/tests/support/readme.sh"
q() { psql -X -At -v ON_ERROR_STOP=1 -d $db -c "$1"; }
fail() { echo "$*"; exit 1; }

psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "CREATE DATABASE $db" >/dev/null
run_readme "$readme_parent"
run_readme "$readme_partman"
q "INSERT INTO public.tsdata VALUES (now(), 1, 1, 192)" >/dev/null
newest=$(q "SELECT partition_tablename FROM partman.show_partitions('public.tsdata', 'DESC') LIMIT 1")
q "DROP TABLE public.$newest" >/dev/null

conf=$(cat <<'CONF'
shared_preload_libraries = 'pg_partman_bgw'
pg_partman_bgw.dbname = 'tsdb_plant'
pg_partman_bgw.interval = 3600
pg_partman_bgw.role = 'postgres'
CONF
)
restart='pg_ctlcluster 15 main restart'
readme_shows "$conf"
readme_shows "$restart"
printf '%s\n' "$conf" >"$PG_CLUSTER_CONF_ROOT/15/regress/conf.d/pg_partman.conf"
# pg_ctlcluster tells whether a cluster runs by its extra PID file, which all
# the throw-away clusters here share as they share the name "15 regress", and
# which another one's stop removes: this one is told by its port instead.
pg_conftool 15 regress remove external_pid_file
${restart/ main / regress }

# The worker runs the maintenance as the server starts; a worker that never
# runs fails here after a minute.
for _ in $(seq 1 300); do
  [ "$(q "SELECT to_regclass('public.$newest') IS NOT NULL")" = t ] && break
  sleep 0.2
done
[ "$(q "SELECT to_regclass('public.$newest') IS NOT NULL")" = t ] ||
  fail "the worker did not make $newest again within a minute"
[ "$(q "SHOW shared_preload_libraries")" = pg_partman_bgw ] || fail "the server did not load pg_partman_bgw"
log=$(pg_lsclusters -h | awk '$2 == "regress" { print $7 }')
grep -q 'called by role postgres on database tsdb_plant$' "$log" || fail "the server log notes no run of the worker"
echo "1 passed, 0 failed"
