#!/usr/bin/env bash
# The demo generator fills tsdb_demo (a short history here) and the live writer
# advances it: every second's samples of every tag, committed each second and
# counted in the server's statistics, and aggregates that agree with the raw
# rows (minutes, the newest one included) and the minute rows (hours, days).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${PGPORT:-}" ]; then
  [ "${CI:-}" = true ] && { echo "no PostgreSQL test cluster"; exit 1; }
  echo "skipped: no PostgreSQL test cluster"; exit 0
fi
q() { psql -X -At -v ON_ERROR_STOP=1 -d tsdb_demo -c "$1"; }

bash "$root/scripts/demo-db.sh" 600
[ "$(q "SELECT count(*) FROM public.tag_info WHERE NOT is_deleted AND tag_id BETWEEN 184 AND 599")" = 416 ]
[ "$(q "SELECT count(DISTINCT tag_id) FROM public.tsdata")" = 416 ]
[ "$(q "SELECT count(*) > 0 FROM public.tsdata WHERE value_quality & 192 <> 192")" = t ]
[ "$(q "SELECT count(*) > 0 FROM public.tag_info WHERE description->>'desc' ~ '[^[:ascii:]]'")" = t ]
[ "$(q "SELECT count(*) > 0 FROM public.tsdata_minutely")" = t ]
[ "$(q "SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%\_covering'")" = 3 ]
before=$(q "SELECT public.demo_newest('public.tsdata')")
inserted_before=$(q "SELECT n_tup_ins FROM pg_stat_user_tables WHERE relid = 'public.tsdata'::regclass")

bash "$root/scripts/demo-writer.sh" &
writer=$!
stop_writer() {
  kill "$writer" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  q "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
     WHERE datname = 'tsdb_demo' AND query LIKE 'CALL public.demo_live_writer%'" >/dev/null
}
trap stop_writer EXIT

# Waits until the writer's newest sample is at or after second $1.
wait_for_second() {
  for _ in $(seq 1 150); do
    [ "$(q "SELECT public.demo_newest('public.tsdata')")" -ge "$1" ] && return 0
    sleep 1
  done
  echo "the live writer did not advance the data"; exit 1
}
# Repeats the check $1 (a query printing "0 0") every 2 s until it holds, at most $2 times.
expect_consistent() {
  local result=
  for _ in $(seq 1 "$2"); do
    result=$(PGOPTIONS="-c max_parallel_workers_per_gather=0" q "$1")
    [ "$result" = "0 0" ] && return 0
    sleep 2
  done
  echo "$3: $result"; exit 1
}

# The checks read in one snapshot while the writer runs, without parallel
# workers, to spare the cluster that other tests share.
newest="(SELECT public.demo_newest('public.tsdata'))"
seconds_wrong="
    SELECT count(*) FROM (
        SELECT x.s, count(d.tag_id) AS n, count(DISTINCT d.tag_id) AS tags,
               (SELECT count(*) FROM public.tag_info g
                WHERE NOT g.is_deleted AND NOT public.demo_in_gap(g.tag_id, x.s)) AS expected
        FROM generate_series($before + 1, $newest) AS x(s)
             LEFT JOIN public.tsdata d ON d.time_stamp = to_timestamp(x.s) AND d.time_stamp > to_timestamp($before)
        GROUP BY x.s) c
    WHERE n <> expected OR tags <> n"
# Hour and day buckets against the minute rows. Day buckets are refreshed once
# a minute and lag the minute rows in between, so this holds just after a day
# refresh, which the writer also makes when it starts.
rollups="
WITH from_minutes AS (
    SELECT 3600 AS step, tag_id, to_timestamp(floor(extract(epoch FROM time_stamp) / 3600) * 3600) AS b,
           (array_agg(first_value ORDER BY time_stamp))[1] AS f, avg(avg_value) AS a, max(max_value) AS hi,
           min(min_value) AS lo
    FROM public.tsdata_minutely GROUP BY 2, 3
    UNION ALL
    SELECT 86400, tag_id, to_timestamp(floor(extract(epoch FROM time_stamp) / 86400) * 86400),
           (array_agg(first_value ORDER BY time_stamp))[1], avg(avg_value), max(max_value), min(min_value)
    FROM public.tsdata_minutely GROUP BY 2, 3),
stored AS (
    SELECT 3600 AS step, tag_id, time_stamp AS b, first_value AS f, avg_value AS a, max_value AS hi, min_value AS lo
    FROM public.tsdata_hourly
    UNION ALL
    SELECT 86400, tag_id, time_stamp, first_value, avg_value, max_value, min_value FROM public.tsdata_daily)
SELECT ($seconds_wrong) || ' ' || count(*) FROM from_minutes r FULL JOIN stored m USING (step, tag_id, b)
WHERE r.tag_id IS NULL OR m.tag_id IS NULL OR m.f <> r.f OR m.hi <> r.hi OR m.lo <> r.lo
      OR abs(m.a - r.a) > 1e-9 * greatest(1, abs(r.a))"
# Minute buckets that ended more than 12 s ago (the writer refreshes every
# 10 s) against the good raw rows, from shortly before the writer started.
minutes="
WITH good AS (
    SELECT tag_id, time_stamp, value FROM public.tsdata
    WHERE time_stamp >= to_timestamp(floor($before / 60.0) * 60 - 120) AND value IS NOT NULL
      AND (value_quality IS NULL OR value_quality & 192 = 192)),
from_raw AS (
    SELECT tag_id, to_timestamp(floor(extract(epoch FROM time_stamp) / 60) * 60) AS b,
           (array_agg(value ORDER BY time_stamp))[1] AS f, avg(value) AS a, max(value) AS hi, min(value) AS lo
    FROM good GROUP BY 1, 2)
SELECT ($seconds_wrong) || ' ' || count(*)
FROM from_raw r FULL JOIN public.tsdata_minutely m ON m.tag_id = r.tag_id AND m.time_stamp = r.b
WHERE coalesce(r.b, m.time_stamp) <= to_timestamp($newest - 72)
  AND coalesce(r.b, m.time_stamp) >= to_timestamp(floor($before / 60.0) * 60 - 120)
  AND (r.tag_id IS NULL OR m.tag_id IS NULL OR m.first_value <> r.f OR m.max_value <> r.hi
       OR m.min_value <> r.lo OR abs(m.avg_value - r.a) > 1e-9 * greatest(1, abs(r.a)))"

# The newest minute bucket of the tags whose values change every second,
# against the raw rows: it is the bucket of the newest second or one ended
# since the last refresh, and it holds the raw rows up to at most 12 s before
# the newest second (the writer refreshes every 10 s, in the same step as a
# write). Prints the number of tags that fail this, then the number checked.
newest_minute="
WITH n AS (SELECT $newest AS s),
m AS (
    SELECT DISTINCT ON (tag_id) tag_id, time_stamp, first_value, avg_value, max_value, min_value
    FROM public.tsdata_minutely WHERE tag_id % 8 IN (0, 1, 3, 5)
    ORDER BY tag_id, time_stamp DESC),
prefixes AS (
    SELECT m.*, floor(extract(epoch FROM d.time_stamp))::bigint AS t,
           first_value(d.value) OVER w AS f, avg(d.value) OVER w AS a, max(d.value) OVER w AS hi,
           min(d.value) OVER w AS lo
    FROM m JOIN public.tsdata d ON d.tag_id = m.tag_id AND d.time_stamp >= m.time_stamp
                                   AND d.time_stamp < m.time_stamp + interval '1 minute'
    WINDOW w AS (PARTITION BY m.tag_id ORDER BY d.time_stamp ROWS UNBOUNDED PRECEDING)),
covered AS (
    SELECT tag_id, max(t) FILTER (WHERE f = first_value AND hi = max_value AND lo = min_value
                                  AND abs(a - avg_value) <= 1e-9 * greatest(1, abs(a))) AS t
    FROM prefixes GROUP BY tag_id)
SELECT count(*) FILTER (WHERE c.t IS NULL OR c.t < n.s - 12) || ' ' || count(*) FROM covered c, n GROUP BY n.s"

wait_for_second $((before + 3))
expect_consistent "$rollups" 45 "seconds with wrong rows, hour/day buckets that disagree with the minute rows"

# The writer commits each second's rows as that second ends: over twenty
# seconds of data it made at least thirteen commits (a writer that commits
# every other second makes at most eleven; one that falls behind under load
# catches up with two seconds in a commit now and then). Counted from the
# rows' transactions, not from how often another session happened to look.
mark=$(q "SELECT public.demo_newest('public.tsdata')")
wait_for_second $((mark + 20))
commits=$(q "SELECT count(DISTINCT xmin::text) FROM public.tsdata
             WHERE time_stamp > to_timestamp($mark) AND time_stamp <= to_timestamp($mark + 20)")
[ "$commits" -ge 13 ] || { echo "the writer made $commits commits for the 20 seconds after $mark"; exit 1; }

# The writer's inserts reach the statistics while it runs (autovacuum goes
# by them): every row written up to 3 s before the newest is counted.
for i in $(seq 1 10); do
  counted=$(q "SELECT (n_tup_ins - $inserted_before >= (SELECT count(*) FROM public.tsdata
                      WHERE time_stamp > to_timestamp($before) AND time_stamp <= to_timestamp($newest - 3)))
                      AND n_ins_since_vacuum > 0
               FROM pg_stat_user_tables WHERE relid = 'public.tsdata'::regclass")
  [ "$counted" = t ] && break
  [ "$i" = 10 ] && { echo "the writer's inserts are not in the statistics:" \
    "$(q "SELECT n_tup_ins - $inserted_before, n_ins_since_vacuum FROM pg_stat_user_tables
          WHERE relid = 'public.tsdata'::regclass")"; exit 1; }
  sleep 1
done

# The newest minute bucket now, and once the newest second is 15 to 45 s into
# its minute, where a bucket left to the next minute's refresh would lag.
for into_minute in any 15-45; do
  if [ "$into_minute" != any ]; then
    for _ in $(seq 1 150); do
      [ "$(q "SELECT public.demo_newest('public.tsdata') % 60 BETWEEN 15 AND 45")" = t ] && break
      sleep 1
    done
  fi
  result=$(PGOPTIONS="-c max_parallel_workers_per_gather=0" q "$newest_minute")
  [ "${result% *}" = 0 ] && [ "${result#* }" -ge 100 ] ||
    { echo "tags whose newest minute bucket lags the raw rows, tags checked: $result"; exit 1; }
done
# The minute bucket that holds the first written second mixes generated and
# written rows; it is checked once it has ended and been refreshed.
wait_for_second $((before / 60 * 60 + 72))
expect_consistent "$minutes" 15 "seconds with wrong rows, minute buckets that disagree with the raw rows"
echo "1 passed, 0 failed"
