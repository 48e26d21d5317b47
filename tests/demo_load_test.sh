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
hold_app=demo_load_test_hold
sessions="SELECT count(*) FROM pg_stat_activity
          WHERE datname = '$SELVANE_DEMO_DB' AND application_name <> '$hold_app'"
loading="SELECT count(*) FROM pg_stat_activity WHERE datname = '$SELVANE_DEMO_DB' AND query LIKE '%demo_fill(%'"
# Waits up to 30 s for the query $1 to print $2; the command $4 (q by default) runs it.
wait_for() {
  for _ in $(seq 1 300); do
    [ "$("${4:-q}" "$1" 2>/dev/null)" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$3: $("${4:-q}" "$1")"
}
in_db() { psql -X -At -d "$SELVANE_DEMO_DB" -c "$1"; }

# The load is held part-way: a session of the test takes a SHARE lock on
# tsdata_daily as soon as the load has made the table. Each loader writes its
# day buckets last, in the transaction of its samples, and the VACUUM that
# completes the load needs a lock the SHARE lock excludes, so no loader ends
# and the load cannot complete while the test holds it, however slowly the
# machine runs. A stopped load ends the holding session with its own ones;
# the test closes it otherwise.
load=
hold_pid=
stop_hold() {
  [ -n "${hold_pid:-}" ] || return 0
  { exec {hold_in}>&-; } 2>/dev/null || true
  wait "$hold_pid" 2>/dev/null || true
  hold_pid=
}
# A failed check leaves neither the load nor the hold running.
cleanup() {
  [ -z "$load" ] || kill -TERM -- "-$load" "$load" 2>/dev/null || true
  stop_hold
}
trap cleanup EXIT
hold_load() {
  local old=$1 locked
  wait_for "SELECT count(*) FROM pg_database WHERE datname = '$SELVANE_DEMO_DB' AND oid::text <> '$old'" 1 \
    "$how: the load did not make the database"
  wait_for "SELECT to_regclass('public.tsdata_daily') IS NOT NULL" t "$how: the load did not make its tables" in_db
  coproc hold { PGAPPNAME=$hold_app exec psql -X -At -q -d "$SELVANE_DEMO_DB" 2>&1; }
  hold_pid=$hold_PID
  hold_in=${hold[1]}
  echo "BEGIN; LOCK TABLE public.tsdata_daily IN SHARE MODE; SELECT count(*) FROM public.tsdata_daily;" >&"$hold_in"
  read -r -t 30 locked <&"${hold[0]}" || fail "$how: the load could not be held: ${locked:-no answer}"
  case $locked in
    0) ;;
    [1-9]*) fail "$how: a loader had finished before the load was held: $locked rows" ;;
    *) fail "$how: the load could not be held: $locked" ;;
  esac
}

for how in ctrl-c term fails; do
  made=$(q "SELECT oid FROM pg_database WHERE datname = '$SELVANE_DEMO_DB'")
  if [ $how = ctrl-c ]; then
    # The terminal sends SIGINT to the whole foreground process group. A
    # command started in the background ignores SIGINT, and a shell cannot
    # trap a signal ignored when it started: the load takes it as from a
    # terminal only with its default action back.
    setsid env --default-signal=INT bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null 2>&1 &
  else
    bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null 2>&1 &
  fi
  load=$!
  hold_load "$made"
  # Held, no loader can end: all of them come to run at the same time, and
  # the load is stopped with every loader's session open.
  wait_for "$loading" "$(nproc)" "$how: the loaders did not start"
  wait_for "$settings" "max_wal_size=8192 wal_recycle=off" "$how: the load's settings"
  case $how in
    ctrl-c) kill -INT -- "-$load" ;;
    term) kill -TERM "$load" ;;
    fails) q "SELECT pg_terminate_backend(pid) FROM pg_stat_activity
              WHERE datname = '$SELVANE_DEMO_DB' AND query LIKE '%demo_fill(%' LIMIT 1" >/dev/null ;;
  esac
  # Held, the load has nothing left that could end by itself: it ends now or
  # never (60 s allow for its closing checkpoint on a busy machine).
  for _ in $(seq 1 600); do
    kill -0 "$load" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$load" 2>/dev/null && fail "$how: the load went on after it was stopped"
  status=0
  wait "$load" || status=$?
  load=
  [ "$status" != 0 ] || fail "$how: the load reported success"
  [ "$(q "$settings")" = "$defaults" ] || fail "$how: settings after the load: $(q "$settings")"
  [ "$(q "$set_by_alter_system")" = 0 ] || fail "$how: settings left in postgresql.auto.conf"
  # A loader's session that the load left would wait on the hold here.
  wait_for "$sessions" 0 "$how: sessions of the load left running"
  stop_hold
done

# The next run completes the database the last one left unfinished.
bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null
[ "$(in_db "SELECT count(DISTINCT tag_id) FROM public.tsdata")" = 416 ] || fail "tags with samples after the next run"
[ "$(in_db "SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%\_covering'")" = 3 ] ||
  fail "covering indexes after the next run"
[ "$(q "$settings")" = "$defaults" ] || fail "settings after a completed load: $(q "$settings")"
# A completed load is kept.
made=$(q "SELECT oid FROM pg_database WHERE datname = '$SELVANE_DEMO_DB'")
bash "$root/scripts/demo-db.sh" --keep 3600 >/dev/null
[ "$(q "SELECT oid FROM pg_database WHERE datname = '$SELVANE_DEMO_DB'")" = "$made" ] ||
  fail "a completed database was made again"
echo "1 passed, 0 failed"
