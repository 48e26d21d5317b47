#!/usr/bin/env bash
# db/covering_indexes.sql and the README's build for a server in use, on a
# tsdata partitioned by day: as a plant declares it (daily partitions, the
# aggregates partitioned by month) and as pg_partman lays it out (daily
# partitions beside a default partition). Each run twice without error; every
# partition gets the covering index and the vacuum settings; a 12-hour read
# visits only the partitions of its window, from the index alone. The README's
# statements that find the partitions themselves (the vacuum settings for new
# partitions, the vacuum of partitions that stopped receiving rows) do their
# part on both layouts; each statement run here is the README's, word for word,
# the vacuum run by the README's crontab line from a file. First the README's
# statements for a plain tsdata and its aggregate refresh; last the README's
# partitioned tsdata made by pg_partman itself, its maintenance by the README's
# crontab line with rows in the default partition and after the README's
# repair, its retention, and the nightly vacuum for a server elsewhere with the
# password in the README's password file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${PGPORT:-}" ]; then
  [ "${CI:-}" = true ] && { echo "no PostgreSQL test cluster"; exit 1; }
  echo "skipped: no PostgreSQL test cluster"; exit 0
fi
# The database the README's statements name.
db=tsdb_plant
psql_() { psql -X -q -v ON_ERROR_STOP=1 -d $db "$@" >/dev/null; }
. "$root/tests/support/readme.sh"
q() { psql -X -At -v ON_ERROR_STOP=1 -d $db -c "$1"; }
fail() { echo "$layout: $*"; exit 1; }
expect() { # expect <query> <wanted> <what>
  local got
  got=$(q "$1")
  [ "$got" = "$2" ] || fail "$3: got '$got', want '$2'"
}

# The README's partitioned tsdata: the parent and its (tag_id, time_stamp) index.
parent=$readme_parent
readme_shows "$parent"

# Both layouts: the README's parent with daily partitions of 2026-12-15 to 2026-12-17.
by_day="
$parent
CREATE TABLE public.tsdata_20261215 PARTITION OF public.tsdata FOR VALUES FROM ('2026-12-15Z') TO ('2026-12-16Z');
CREATE TABLE public.tsdata_20261216 PARTITION OF public.tsdata FOR VALUES FROM ('2026-12-16Z') TO ('2026-12-17Z');
CREATE TABLE public.tsdata_20261217 PARTITION OF public.tsdata FOR VALUES FROM ('2026-12-17Z') TO ('2026-12-18Z');
CREATE TABLE public.tsdata_minutely (time_stamp timestamptz NOT NULL, tag_id int NOT NULL, first_value float8,
    avg_value float8, max_value float8, min_value float8, PRIMARY KEY (tag_id, time_stamp))
    PARTITION BY RANGE (time_stamp);
CREATE TABLE public.tsdata_minutely_202612 PARTITION OF public.tsdata_minutely
    FOR VALUES FROM ('2026-12-01Z') TO ('2027-01-01Z');
CREATE TABLE public.tsdata_hourly (LIKE public.tsdata_minutely INCLUDING ALL) PARTITION BY RANGE (time_stamp);
CREATE TABLE public.tsdata_hourly_2026 PARTITION OF public.tsdata_hourly
    FOR VALUES FROM ('2026-01-01Z') TO ('2027-01-01Z');"
partman_like="
$parent
CREATE TABLE public.tsdata_p2026_12_15 PARTITION OF public.tsdata FOR VALUES FROM ('2026-12-15Z') TO ('2026-12-16Z');
CREATE TABLE public.tsdata_p2026_12_16 PARTITION OF public.tsdata FOR VALUES FROM ('2026-12-16Z') TO ('2026-12-17Z');
CREATE TABLE public.tsdata_p2026_12_17 PARTITION OF public.tsdata FOR VALUES FROM ('2026-12-17Z') TO ('2026-12-18Z');
CREATE TABLE public.tsdata_default PARTITION OF public.tsdata DEFAULT;
CREATE TABLE public.tsdata_minutely (time_stamp timestamptz NOT NULL, tag_id int NOT NULL, first_value float8,
    avg_value float8, max_value float8, min_value float8, PRIMARY KEY (tag_id, time_stamp));
CREATE TABLE public.tsdata_hourly (LIKE public.tsdata_minutely INCLUDING ALL);"

# Every partition of tsdata, and how many of them lack the vacuum settings or
# an index attached to the covering index on the parent (which is valid).
leaves="SELECT t.relid FROM pg_partition_tree('public.tsdata') t WHERE t.isleaf"
state="
SELECT count(*) || ' ' ||
       count(*) FILTER (WHERE NOT coalesce(c.reloptions @> '{autovacuum_vacuum_insert_scale_factor=0,
                                                             autovacuum_vacuum_insert_threshold=100000}', false))
       || ' ' || count(*) FILTER (WHERE NOT EXISTS (
           SELECT FROM pg_partition_tree('public.tsdata_tag_time_covering') i
           JOIN pg_index x ON x.indexrelid = i.relid WHERE x.indrelid = c.oid AND x.indisvalid))
       || ' ' || (SELECT indisvalid FROM pg_index WHERE indexrelid = 'public.tsdata_tag_time_covering'::regclass)
FROM pg_class c WHERE c.oid IN ($leaves)"

# The program's 12-hour read of two tags across midnight: two partitions,
# each read from an index alone: only the covering one holds the values. Seq scans are off so that the
# planner's choice on these small tables does not hide an unusable index.
check_read() {
  local plan
  plan=$(PGOPTIONS="-c enable_seqscan=off -c enable_bitmapscan=off" q "
    EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF)
    SELECT time_stamp, tag_id, value::float8, value_quality FROM public.tsdata
    WHERE tag_id = ANY('{2,5}'::int4[])
      AND time_stamp BETWEEN '2026-12-16T18:00:00Z'::timestamptz AND '2026-12-17T06:00:00Z'::timestamptz
    ORDER BY tag_id, time_stamp ASC")
  [ "$(grep -c 'Index Only Scan using ' <<<"$plan")" = 2 ] &&
    [ "$(grep -c 'Heap Fetches: 0' <<<"$plan")" = 2 ] &&
    [ "$(grep -c -E ' on tsdata_(p2026_12_1|2026121)[67]' <<<"$plan")" = 2 ] &&
    [ "$(grep -c -E 'Scan .* on ' <<<"$plan")" = 2 ] || fail "$1: the read's plan:"$'\n'"$plan"
}

# The README's build for a server in use on a partitioned tsdata.
build_concurrently() {
  run_readme "$(cat <<'SQL'
CREATE INDEX IF NOT EXISTS tsdata_tag_time_covering
    ON ONLY public.tsdata (tag_id, time_stamp) INCLUDE (value, value_quality);
SELECT format('CREATE INDEX CONCURRENTLY IF NOT EXISTS %I ON %s (tag_id, time_stamp) '
              'INCLUDE (value, value_quality)', c.relname || '_covering', c.oid::regclass),
       format('ALTER INDEX public.tsdata_tag_time_covering ATTACH PARTITION %s.%I',
              c.relnamespace::regnamespace, c.relname || '_covering')
FROM pg_partition_tree('public.tsdata') t JOIN pg_class c ON c.oid = t.relid
WHERE t.isleaf AND NOT EXISTS (
    SELECT FROM pg_partition_tree('public.tsdata_tag_time_covering') i
    JOIN pg_index x ON x.indexrelid = i.relid WHERE x.indrelid = t.relid) \gexec
SQL
)"
}

# The README's vacuum settings for partitions that lack them.
set_vacuum_settings() {
  run_readme "$(cat <<'SQL'
DO $$
DECLARE
    part regclass;
BEGIN
    FOR part IN
        SELECT c.oid FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
        WHERE i.inhparent = 'public.tsdata'::regclass AND c.relkind = 'r'
          AND NOT coalesce(c.reloptions @> '{autovacuum_vacuum_insert_scale_factor=0,
                                             autovacuum_vacuum_insert_threshold=100000}', false)
    LOOP
        EXECUTE format('ALTER TABLE %s SET (autovacuum_vacuum_insert_scale_factor = 0, '
                       'autovacuum_vacuum_insert_threshold = 100000)', part);
    END LOOP;
END $$;
SQL
)"
}

# The README's vacuum of the partitions holding rows that no vacuum has seen,
# kept in a file and run by the command of a crontab line $1 (the README's, or
# one made from it) in the environment of the arguments after it; prints what
# the command printed.
vacuum_statement=$(cat <<'SQL'
SELECT format('VACUUM (ANALYZE) %s', s.relid::regclass)
FROM pg_inherits i JOIN pg_stat_user_tables s ON s.relid = i.inhrelid
WHERE i.inhparent = 'public.tsdata'::regclass AND s.n_ins_since_vacuum > 0 \gexec
SQL
)
vacuum_cron='5 0 * * * psql -X -q -v ON_ERROR_STOP=1 -d tsdb_plant -f /etc/postgresql/vacuum-tsdata.sql'
readme_shows "$vacuum_statement"
readme_shows "$vacuum_cron"
vacuum_by_cron() {
  local cron=$1 file status=0
  shift
  file=$(mktemp)
  printf '%s\n' "$vacuum_statement" >"$file"
  cron=$(cron_command "$cron")
  env "$@" bash -c "${cron//\/etc\/postgresql\/vacuum-tsdata.sql/$file}" 2>&1 || status=$?
  rm -f "$file"
  return $status
}
# The same, which must succeed and print nothing.
vacuum_unvacuumed() {
  local output
  output=$(vacuum_by_cron "$@") || fail "the crontab line failed: $output"
  [ -z "$output" ] || fail "the crontab line printed: $output"
}

# Waits until $1 partitions of tsdata hold rows that no vacuum has seen by the
# statistics, which a session sends when it ends.
wait_unvacuumed() {
  local i
  for i in $(seq 1 40); do
    [ "$(q "SELECT count(*) FROM pg_stat_user_tables WHERE relid IN ($leaves) AND n_ins_since_vacuum > 0")" = "$1" ] &&
      return
    sleep 0.5
  done
  fail "the inserts are not in the statistics"
}

# The README's aggregate refresh over the last hour: tag 100's good samples of
# ten minutes ago (the bad one left out) make its minute, hour and day rows.
refresh_aggregates() {
  psql_ -c "INSERT INTO public.tsdata SELECT date_trunc('minute', now()) - interval '10 minutes' + s * interval '20 s',
                                             100, v, q
            FROM (VALUES (0, 1, 192), (1, 2, NULL), (2, 9, 0)) x(s, v, q)"
  run_readme "SELECT public.refresh_aggregates(now() - interval '1 hour', now());"
  expect "SELECT avg_value || ' ' || first_value || ' ' || max_value FROM public.tsdata_minutely
          WHERE tag_id = 100" "1.5 1 2" "the refreshed minute row"
  expect "SELECT count(*) FROM public.tsdata_hourly WHERE tag_id = 100 AND avg_value = 1.5" 1 "the refreshed hour row"
  expect "SELECT count(*) FROM public.tsdata_daily WHERE tag_id = 100 AND avg_value = 1.5" 1 "the refreshed day row"
}

# The README's build for a plain tsdata.
layout=plain
psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db" >/dev/null
psql_ -f "$root/db/schema.sql"
psql_ -c "INSERT INTO public.tsdata SELECT s, g, g, 192
          FROM generate_series('2026-12-17Z'::timestamptz, '2026-12-17 23:59Z', '1 minute') s, generate_series(1, 8) g"
run_readme "$(cat <<'SQL'
CREATE INDEX CONCURRENTLY tsdata_tag_time_covering
    ON public.tsdata (tag_id, time_stamp) INCLUDE (value, value_quality);
CREATE INDEX CONCURRENTLY tsdata_minutely_covering
    ON public.tsdata_minutely (tag_id, time_stamp) INCLUDE (avg_value);
CREATE INDEX CONCURRENTLY tsdata_hourly_covering
    ON public.tsdata_hourly (tag_id, time_stamp) INCLUDE (avg_value);
ALTER TABLE public.tsdata SET (autovacuum_vacuum_insert_scale_factor = 0,
                               autovacuum_vacuum_insert_threshold = 100000);
SQL
)"
expect "SELECT count(*) FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid
        WHERE c.relname LIKE '%\_covering' AND x.indisvalid" 3 "valid covering indexes"
expect "SELECT reloptions @> '{autovacuum_vacuum_insert_scale_factor=0,autovacuum_vacuum_insert_threshold=100000}'
        FROM pg_class WHERE oid = 'public.tsdata'::regclass" t "vacuum settings"
refresh_aggregates

# The README's partitioned layouts.

for layout in by_day partman_like; do
  psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db" >/dev/null
  psql_ -c "SET client_min_messages = warning" -c "${!layout}"
  # Eight tags, a sample a minute over the three days, and their minute rows.
  psql_ -c "INSERT INTO public.tsdata SELECT s, g, g + extract(epoch FROM s) / 1e6, 192
            FROM generate_series('2026-12-15Z'::timestamptz, '2026-12-17 23:59Z', '1 minute') s,
                 generate_series(1, 8) g" \
        -c "INSERT INTO public.tsdata_minutely SELECT time_stamp, tag_id, value, value, value, value FROM public.tsdata"

  psql_ -f "$root/db/covering_indexes.sql"
  psql_ -f "$root/db/covering_indexes.sql"
  n=$(q "SELECT count(*) FROM ($leaves) l")
  expect "$state" "$n 0 0 true" "after covering_indexes.sql (partitions, without settings, without index, valid)"
  expect "SELECT count(*) FROM pg_indexes WHERE indexname IN ('tsdata_minutely_covering', 'tsdata_hourly_covering')" \
         2 "covering indexes of the aggregates"
  psql_ -c "VACUUM ANALYZE"
  check_read "after covering_indexes.sql"

  # The last rows of two partitions, as before and after midnight, stay below
  # the autovacuum threshold: the read fetches them from the heap until the
  # README's vacuum finds both partitions by their statistics.
  psql_ -c "INSERT INTO public.tsdata SELECT s, g, g, 192
            FROM generate_series('2026-12-16 23:50:30Z'::timestamptz, '2026-12-17 00:10Z', '1 minute') s,
                 generate_series(1, 8) g"
  wait_unvacuumed 2
  plan=$(PGOPTIONS="-c enable_seqscan=off -c enable_bitmapscan=off" q "
    EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) SELECT tag_id, time_stamp, value FROM public.tsdata
    WHERE tag_id = 2 AND time_stamp BETWEEN '2026-12-16T18:00Z' AND '2026-12-17T06:00Z'")
  [ "$(grep -c 'Heap Fetches: 0' <<<"$plan")" = 0 ] || fail "no heap fetches before the vacuum:"$'\n'"$plan"
  vacuum_unvacuumed "$vacuum_cron"
  expect "SELECT count(*) FROM pg_stat_user_tables WHERE relid IN ($leaves) AND n_ins_since_vacuum > 0" 0 \
         "partitions with rows no vacuum has seen"
  check_read "after the vacuum of the partitions with new rows"

  # A partition made later gets the index from its parent at once; the
  # vacuum settings come with the next run of the script, or of the README's
  # statement (which finds partitions of any name).
  psql_ -c "CREATE TABLE public.tsdata_20261218 PARTITION OF public.tsdata
            FOR VALUES FROM ('2026-12-18Z') TO ('2026-12-19Z')"
  expect "$state" "$((n + 1)) 1 0 true" "a new partition"
  psql_ -f "$root/db/covering_indexes.sql"
  expect "$state" "$((n + 1)) 0 0 true" "a new partition after covering_indexes.sql"
  psql_ -c "CREATE TABLE public.tsdata_p2026_12_19 PARTITION OF public.tsdata
            FOR VALUES FROM ('2026-12-19Z') TO ('2026-12-20Z')"
  expect "$state" "$((n + 2)) 1 0 true" "another new partition"
  set_vacuum_settings
  set_vacuum_settings
  expect "$state" "$((n + 2)) 0 0 true" "another new partition after the README's statement"

  # The build for a server in use, from scratch and once more (as after an
  # interruption), then the script for the settings.
  psql_ -c "DROP INDEX public.tsdata_tag_time_covering" \
        -c "ALTER TABLE public.tsdata_20261218 RESET (autovacuum_vacuum_insert_scale_factor,
                                                     autovacuum_vacuum_insert_threshold)"
  build_concurrently
  build_concurrently
  psql_ -f "$root/db/covering_indexes.sql"
  expect "$state" "$((n + 2)) 0 0 true" "after the concurrent build"
  psql_ -c "VACUUM ANALYZE"
  check_read "after the concurrent build"
done

# The README's partitioned tsdata made by pg_partman, the rest of the schema
# from db/schema.sql: partitions from four days back to four ahead and a
# default one; a partition pg_partman makes after the README's statement for
# its template has the vacuum settings, the others get them from the README's
# statement; the concurrent build and the aggregate refresh work on it.
layout=pg_partman
[ "$(q "SELECT count(*) FROM pg_available_extensions WHERE name = 'pg_partman'" 2>/dev/null)" = 1 ] ||
  fail "pg_partman is not installed (Debian's postgresql-15-partman, scripts/install-deps.sh)"
psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db" >/dev/null
run_readme "$parent"
run_readme "$readme_partman"
psql_ -f "$root/db/schema.sql"
expect "SELECT p.partstrat::text || ' ' || a.attname FROM pg_partitioned_table p
        JOIN pg_attribute a ON a.attrelid = p.partrelid AND a.attnum = p.partattrs[0]
        WHERE p.partrelid = 'public.tsdata'::regclass" "r time_stamp" "partitioned by"
n=$(q "SELECT count(*) FROM ($leaves) l")
[ "$n" = 10 ] || fail "pg_partman made $n partitions, want 9 days and the default one"
expect "SELECT string_agg(c.relname, ' ' ORDER BY c.relname) FROM pg_class c
        WHERE c.oid IN ($leaves) AND c.relname NOT IN (SELECT 'tsdata_p' || to_char(now() + d * interval '1 day', 'YYYY_MM_DD')
                                                       FROM generate_series(-4, 4) d)" tsdata_default \
       "partitions besides the nine days around today"
expect "WITH r AS (INSERT INTO public.tsdata VALUES (now(), 1, 1, 192), (now() + interval '30 days', 1, 1, 192)
                 RETURNING tableoid::regclass::text = 'tsdata_p' || to_char(time_stamp, 'YYYY_MM_DD') today,
                           tableoid::regclass::text = 'tsdata_default' outside)
        SELECT count(*) FILTER (WHERE today) || ' ' || count(*) FILTER (WHERE outside) FROM r" "1 1" \
       "rows of today and of a month ahead (today's partition, the default one)"
unset_settings="SELECT count(*) || ' ' || count(*) FILTER (WHERE NOT coalesce(c.reloptions @>
                    '{autovacuum_vacuum_insert_scale_factor=0,autovacuum_vacuum_insert_threshold=100000}', false))
                FROM pg_class c WHERE c.oid IN ($leaves)"
expect "$unset_settings" "$n $n" "partitions, without the vacuum settings"
run_readme "$(cat <<'SQL'
ALTER TABLE partman.template_public_tsdata SET (autovacuum_vacuum_insert_scale_factor = 0,
                                                autovacuum_vacuum_insert_threshold = 100000);
SQL
)"
psql_ -c "SELECT partman.create_partition_time('public.tsdata', ARRAY[date_trunc('day', now() + interval '10 days')])"
expect "$unset_settings" "$((n + 1)) $n" "a partition made after the template's settings"
set_vacuum_settings
build_concurrently
expect "$state" "$((n + 1)) 0 0 true" "after the README's statements"
refresh_aggregates

# The README's maintenance by its crontab line, on rows left in the default
# partition: the one of a month ahead, past the newest partition (ten days
# ahead), and one of the first day without a partition, before it. The
# maintenance fails at the day of the row a month ahead with the README's
# message and makes no partition; the README's statements show both rows, move them into
# partitions of their days and make the days between; the maintenance then
# succeeds and prints nothing.
maintain_cron="0 * * * * psql -X -q -v ON_ERROR_STOP=1 -d tsdb_plant -c 'CALL partman.run_maintenance_proc()'"
readme_shows "$maintain_cron"
maintain() { bash -c "$(cron_command "$maintain_cron")" 2>&1; }
psql_ -c "INSERT INTO public.tsdata VALUES (now() + interval '5 days', 1, 1, 192)"
n=$(q "SELECT count(*) FROM ($leaves) l")
violated='ERROR:  updated partition constraint for default partition "tsdata_default" would be violated by some row'
readme_shows "$violated"
output=$(maintain) && fail "the maintenance succeeded with rows in the default partition"
ahead=tsdata_p$(q "SELECT to_char(now() + interval '30 days', 'YYYY_MM_DD')")
[[ $output == *"$violated"* && $output == *"ATTACH PARTITION public.$ahead "* ]] ||
  fail "the maintenance with rows in the default partition said:"$'\n'"$output"
expect "SELECT count(*) FROM ($leaves) l" "$n" "partitions after the failed maintenance"
look=$(cat <<'SQL'
SELECT * FROM partman.check_default();
SELECT min(time_stamp), max(time_stamp), count(*) FROM public.tsdata_default;
SQL
)
readme_shows "$look"
shown=$(psql -X -At -v ON_ERROR_STOP=1 -d $db <<<"$look")
[ "$shown" = "public.tsdata_default|2
$(q "SELECT min(time_stamp), max(time_stamp) FROM public.tsdata WHERE time_stamp > now() + interval '4 days'")|2" ] ||
  fail "what the README's statements show of the default partition: $shown"
run_readme "$(cat <<'SQL'
CALL partman.partition_data_proc('public.tsdata');
SELECT partman.partition_gap_fill('public.tsdata');
SELECT partman.run_maintenance();
SQL
)"
expect "SELECT count(*) FROM partman.check_default()" 0 "default partitions holding rows after the move"
expect "SELECT count(*) FROM public.tsdata WHERE time_stamp > now() + interval '4 days'
          AND tableoid::regclass::text = 'tsdata_p' || to_char(time_stamp, 'YYYY_MM_DD')" 2 \
       "moved rows in the partitions of their days"
# Every day from four back to four past the row a month ahead, and the default partition.
expect "SELECT count(*) || ' ' || count(*) FILTER (WHERE d IS NULL) FROM ($leaves) l
        FULL JOIN (SELECT to_regclass('public.tsdata_p' || to_char(now() + d * interval '1 day', 'YYYY_MM_DD')) d
                   FROM generate_series(-4, 34) d) days ON days.d = l.relid" "40 1" \
       "partitions after the README's statements (rows of the join, rows off the days)"
output=$(maintain) || fail "the maintenance failed after the move: $output"
[ -z "$output" ] || fail "the maintenance printed: $output"

# The README's retention: a partition whose day is over two years old is
# dropped by the next maintenance; one of a year ago stays.
old=tsdata_p$(q "SELECT to_char(now() - interval '3 years', 'YYYY_MM_DD')")
kept=tsdata_p$(q "SELECT to_char(now() - interval '1 year', 'YYYY_MM_DD')")
psql_ -c "SELECT partman.create_partition_time('public.tsdata',
            ARRAY[date_trunc('day', now() - interval '3 years'), date_trunc('day', now() - interval '1 year')])" \
      -c "INSERT INTO public.tsdata VALUES (now() - interval '3 years', 1, 1, 192), (now() - interval '1 year', 1, 1, 192)"
expect "SELECT count(*) FROM ($leaves) l WHERE l.relid IN (to_regclass('public.$old'), to_regclass('public.$kept'))" 2 \
       "partitions of three years and a year ago"
run_readme "$(cat <<'SQL'
UPDATE partman.part_config SET retention = '2 years', retention_keep_table = false
WHERE parent_table = 'public.tsdata';
SQL
)"
output=$(maintain) || fail "the maintenance with a retention failed: $output"
expect "SELECT to_regclass('public.$old') IS NULL AND to_regclass('public.$kept') IN ($leaves)" t \
       "the partition past the retention dropped, the other kept"

# The README's crontab line for a server elsewhere, its login's password in
# the README's password file: the line as printed with this cluster's address,
# port and login; psql ignores the file until the README's chmod.
remote_cron='5 0 * * * psql -X -q -v ON_ERROR_STOP=1 -h db.example -p 5433 -U postgres -d tsdb_plant -f /etc/postgresql/vacuum-tsdata.sql'
pgpass_line='db.example:5433:tsdb_plant:postgres:the-password'
pgpass_mode='chmod 600 ~/.pgpass'
readme_shows "$remote_cron"
readme_shows "$pgpass_line"
readme_shows "$pgpass_mode"
here() { local s=${1//db.example/127.0.0.1}; echo "${s//5433/$PGPORT}"; }
home=$(mktemp -d)
pgpass_line=${pgpass_line//postgres:the-password/$PGUSER:$PGPASSWORD}
here "$pgpass_line" >"$home/.pgpass"
chmod 644 "$home/.pgpass"
remote=$(here "${remote_cron//-U postgres/-U $PGUSER}")
# Nothing of the test cluster's connection but what the line and the file say.
alone=(-u PGHOST -u PGPORT -u PGUSER -u PGPASSWORD -u PGDATABASE -u PGSERVICE -u PGPASSFILE HOME="$home")
vacuum_unvacuumed "$vacuum_cron"
psql_ -c "INSERT INTO public.tsdata VALUES (now(), 2, 2, 192)"
wait_unvacuumed 1
output=$(vacuum_by_cron "$remote" "${alone[@]}") && fail "the crontab line logged in without a password file"
[[ $output == *"has group or world access"* ]] || fail "the crontab line with a readable password file said: $output"
env "${alone[@]}" bash -c "$pgpass_mode"
vacuum_unvacuumed "$remote" "${alone[@]}"
rm -rf "$home"
expect "SELECT count(*) FROM pg_stat_user_tables WHERE relid IN ($leaves) AND n_ins_since_vacuum > 0" 0 \
       "partitions with rows no vacuum has seen after the crontab line for a server elsewhere"

psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $db" >/dev/null
echo "1 passed, 0 failed"
