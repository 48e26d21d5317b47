#!/usr/bin/env bash
# A demo load that is stopped (Ctrl-C, a TERM to the script) or fails (a
# loader's session ended) part-way gives the server its WAL settings back and
# stops its loaders; the next run with --keep, as run-demo.sh makes it, makes
# the database again and completes it, and a run after that keeps it. In a
# cluster of its own: the load changes server-wide settings, which the tests
# sharing the other cluster must not see.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${PGPORT:-}" ]; then
  [ "${CI:-}" = true ] && { echo "no PostgreSQL test cluster"; exit 1; }
  echo "skipped: no PostgreSQL test cluster"; exit 0
fi
if [ "${1:-}" != --own-cluster ]; then
  exec env -u SELVANE_PG_INSIDE bash "$root/scripts/with-pg.sh" bash "${BASH_SOURCE[0]}" --own-cluster
fi
export SELVANE_DEMO_DB=tsdb_demo_load
q() { psql -X -At -d postgres -c "$1"; }
fail() { echo "$*"; exit 1; }
settings="SELECT string_agg(name || '=' || setting, ' ' ORDER BY name) FROM pg_settings
          WHERE name IN ('max_wal_size', 'wal_recycle')"
defaults=$(q "$settings")
set_by_alter_system="SELECT count(*) FROM pg_file_settings
                     WHERE sourcefile LIKE '%/postgresql.auto.conf' AND name IN ('max_wal_size', 'wal_recycle')"
sessions="SELECT count(*) FROM pg_stat_activity WHERE datname = '$SELVANE_DEMO_DB'"
loading="SELECT count(*) FROM pg_stat_activity WHERE datname = '$SELVANE_DEMO_DB' AND query LIKE '%demo_fill(%'"
# Waits up to 30 s for the query $1 to print $2.
wait_for() {
  for _ in $(seq 1 300); do
    [ "$(q "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$3: $(q "$1")"
}

# An hour of history takes a few seconds, long enough to stop it in the middle.
for how in ctrl-c term fails; do
  if [ $how = ctrl-c ]; then
    # The terminal sends SIGINT to the whole foreground process group.
    setsid bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null 2>&1 &
  else
    bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null 2>&1 &
  fi
  load=$!
  wait_for "$loading" "$(nproc)" "$how: the loaders did not start"
  [ "$(q "$settings")" = "max_wal_size=8192 wal_recycle=off" ] || fail "$how: the load's settings: $(q "$settings")"
  case $how in
    ctrl-c) kill -INT -- "-$load" ;;
    term) kill -TERM "$load" ;;
    fails) q "SELECT pg_terminate_backend(pid) FROM pg_stat_activity
              WHERE datname = '$SELVANE_DEMO_DB' AND query LIKE '%demo_fill(%' LIMIT 1" >/dev/null ;;
  esac
  status=0
  wait "$load" || status=$?
  [ "$status" != 0 ] || fail "$how: the load reported success"
  [ "$(q "$settings")" = "$defaults" ] || fail "$how: settings after the load: $(q "$settings")"
  [ "$(q "$set_by_alter_system")" = 0 ] || fail "$how: settings left in postgresql.auto.conf"
  wait_for "$sessions" 0 "$how: sessions of the load left running"
done

# The next run completes the database the last one left unfinished.
bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null
dbq() { psql -X -At -d "$SELVANE_DEMO_DB" -c "$1"; }
[ "$(dbq "SELECT count(DISTINCT tag_id) FROM public.tsdata")" = 416 ] || fail "tags with samples after the next run"
[ "$(dbq "SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%\_covering'")" = 3 ] ||
  fail "covering indexes after the next run"
[ "$(q "$settings")" = "$defaults" ] || fail "settings after a completed load: $(q "$settings")"
# A completed load is kept.
made=$(q "SELECT oid FROM pg_database WHERE datname = '$SELVANE_DEMO_DB'")
bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null
[ "$(q "SELECT oid FROM pg_database WHERE datname = '$SELVANE_DEMO_DB'")" = "$made" ] ||
  fail "a completed database was made again"
echo "1 passed, 0 failed"
