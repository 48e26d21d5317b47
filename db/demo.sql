-- Demo plant data: the tag catalogue, sample shapes and the live writer.
-- Loaded after schema.sql into tsdb_demo.
SET client_min_messages = warning;

-- Deterministic noise in [0, 1) for a tag and a second.
CREATE OR REPLACE FUNCTION public.demo_noise(tag int, t bigint) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT ((hashint8(t * 1009 + tag) & 1048575)::double precision / 1048576.0)
$$;

-- The value of a demo tag at epoch second t; each tag id gets one kind of shape.
CREATE OR REPLACE FUNCTION public.demo_value(tag int, t bigint) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE tag % 8
        WHEN 0 THEN 50 + 40 * sin(2 * pi() * t / (1800 + 60 * (tag % 31)) + tag)             -- slow sine
        WHEN 1 THEN ((t + tag * 97) % 7200) / 72.0                                             -- ramp
        WHEN 2 THEN 20 * (((t / 900) + tag) % 5)                                               -- steps
        WHEN 3 THEN 30 + 5 * public.demo_noise(tag, t)                                         -- noise
        WHEN 4 THEN (tag % 100)::double precision                                              -- flat line
        WHEN 5 THEN 60 + 25 * sin(2 * pi() * t / 5400 + tag) + 3 * public.demo_noise(tag, t)  -- noisy sine
        WHEN 6 THEN 400 + 150 * cos(2 * pi() * t / 86400 + tag)                               -- daily cycle
        ELSE 0.5 + 0.4 * sin(2 * pi() * t / 600 + tag)                                         -- fast small signal
    END
$$;

-- Some tags have gaps: ten minutes without samples every 70 minutes.
CREATE OR REPLACE FUNCTION public.demo_in_gap(tag int, t bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT tag % 8 = 6 AND ((t + tag * 60) / 600) % 7 = 0
$$;

-- Quality code: 192 is good; a few bad-quality samples on some tags.
CREATE OR REPLACE FUNCTION public.demo_quality(tag int, t bigint) RETURNS int
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE WHEN tag % 8 = 7 AND (t + tag) % 300 < 10 THEN 64 ELSE 192 END
$$;

-- Samples of the live tags with tag_id % parts = part for seconds [t0, t1],
-- written second by second, every tag in each second, as a historian does.
CREATE OR REPLACE FUNCTION public.demo_write_samples(t0 bigint, t1 bigint, parts int DEFAULT 1, part int DEFAULT 0)
RETURNS void LANGUAGE sql AS $$
    INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality)
    SELECT to_timestamp(s), g.tag_id, public.demo_value(g.tag_id, s), public.demo_quality(g.tag_id, s)
    FROM generate_series(t0, t1) AS s CROSS JOIN public.tag_info g
    WHERE g.tag_id % parts = part AND NOT g.is_deleted AND NOT public.demo_in_gap(g.tag_id, s)
$$;

-- Samples of the tags with tag_id % parts = part for seconds [t0, t1], and
-- their minute, hour and day aggregates computed from the same good samples
-- (one pass over the generated data instead of scans of the whole table).
-- Hour and day buckets are built from the minute buckets as the live writer
-- builds them.
CREATE OR REPLACE FUNCTION public.demo_fill(t0 bigint, t1 bigint, parts int, part int) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM public.demo_write_samples(t0, t1, parts, part);

    CREATE TEMP TABLE demo_minutes ON COMMIT DROP AS
    SELECT g.tag_id, s / 60 * 60 AS bucket, sum(v) / count(*) AS mean, max(v) AS hi, min(v) AS lo,
           min(s) AS first_s
    FROM public.tag_info g CROSS JOIN generate_series(t0, t1) AS s
         CROSS JOIN LATERAL (SELECT public.demo_value(g.tag_id, s) AS v) x
    WHERE g.tag_id % parts = part AND NOT g.is_deleted AND NOT public.demo_in_gap(g.tag_id, s)
      AND public.demo_quality(g.tag_id, s) & 192 = 192
    GROUP BY g.tag_id, s / 60 * 60;

    INSERT INTO public.tsdata_minutely (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(bucket), tag_id, public.demo_value(tag_id, first_s), mean, hi, lo FROM demo_minutes;
    INSERT INTO public.tsdata_hourly (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(bucket / 3600 * 3600), tag_id, public.demo_value(tag_id, min(first_s)),
           avg(mean), max(hi), min(lo)
    FROM demo_minutes GROUP BY tag_id, bucket / 3600 * 3600;
    INSERT INTO public.tsdata_daily (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(bucket / 86400 * 86400), tag_id, public.demo_value(tag_id, min(first_s)),
           avg(mean), max(hi), min(lo)
    FROM demo_minutes GROUP BY tag_id, bucket / 86400 * 86400;
END $$;

-- Recomputes the minute buckets that hold the seconds [t0, t1] from the good
-- raw samples, tag by tag along the (tag_id, time_stamp) index, so the cost
-- follows the few minutes asked for and not the size of the table.
CREATE OR REPLACE FUNCTION public.demo_refresh_minutes(t0 bigint, t1 bigint) RETURNS void
LANGUAGE sql AS $$
    INSERT INTO public.tsdata_minutely (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(x.bucket), g.tag_id, x.first_value, x.avg_value, x.max_value, x.min_value
    FROM public.tag_info g
         CROSS JOIN LATERAL (
             SELECT floor(date_part('epoch', d.time_stamp) / 60) * 60 AS bucket,
                    (array_agg(d.value ORDER BY d.time_stamp))[1] AS first_value, avg(d.value) AS avg_value,
                    max(d.value) AS max_value, min(d.value) AS min_value
             FROM public.tsdata d
             WHERE d.tag_id = g.tag_id
               AND d.time_stamp >= to_timestamp(floor(t0 / 60.0) * 60)
               AND d.time_stamp < to_timestamp(floor(t1 / 60.0) * 60 + 60)
               AND d.value IS NOT NULL AND (d.value_quality IS NULL OR d.value_quality & 192 = 192)
             GROUP BY 1) x
    ON CONFLICT (tag_id, time_stamp) DO UPDATE
        SET first_value = excluded.first_value, avg_value = excluded.avg_value,
            max_value = excluded.max_value, min_value = excluded.min_value
$$;

-- Recomputes the buckets of `tbl` (step_sec long) that hold the seconds
-- [t0, t1] from the minute rows: the first minute's first value, the mean of
-- the minute means and the extremes of the minute extremes.
CREATE OR REPLACE FUNCTION public.demo_refresh_from_minutes(tbl regclass, step_sec int, t0 bigint, t1 bigint)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format($q$
        INSERT INTO %s (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
        SELECT to_timestamp(x.bucket), g.tag_id, x.first_value, x.avg_value, x.max_value, x.min_value
        FROM public.tag_info g
             CROSS JOIN LATERAL (
                 SELECT floor(date_part('epoch', m.time_stamp) / $1) * $1 AS bucket,
                        (array_agg(m.first_value ORDER BY m.time_stamp))[1] AS first_value,
                        avg(m.avg_value) AS avg_value, max(m.max_value) AS max_value, min(m.min_value) AS min_value
                 FROM public.tsdata_minutely m
                 WHERE m.tag_id = g.tag_id
                   AND m.time_stamp >= to_timestamp(floor($2 / $1::float8) * $1)
                   AND m.time_stamp < to_timestamp(floor($3 / $1::float8) * $1 + $1)
                 GROUP BY 1) x
        ON CONFLICT (tag_id, time_stamp) DO UPDATE
            SET first_value = excluded.first_value, avg_value = excluded.avg_value,
                max_value = excluded.max_value, min_value = excluded.min_value$q$, tbl)
        USING step_sec, t0, t1;
END $$;

-- The newest time stamp of `tbl` (tsdata or an aggregate table), found tag by
-- tag along the (tag_id, time_stamp) index instead of a scan of the table.
CREATE OR REPLACE FUNCTION public.demo_newest(tbl regclass) RETURNS bigint
LANGUAGE plpgsql STABLE AS $$
DECLARE
    newest bigint;
BEGIN
    EXECUTE format('SELECT floor(extract(epoch FROM max(x.t)))::bigint FROM public.tag_info g '
                   'CROSS JOIN LATERAL (SELECT max(time_stamp) AS t FROM %s WHERE tag_id = g.tag_id) x', tbl)
        INTO newest;
    RETURN newest;
END $$;

-- One step of the live writer: waits until a second begins unless samples
-- are due already, writes the samples due (a catch-up after a pause goes in
-- steps of ten minutes) and commits them on their own, then refreshes the
-- aggregates incrementally in transactions of their own, so a sample's commit
-- never waits for an aggregate's transaction: every ten seconds the minute
-- buckets from the last raw rows and the hour buckets from the minute rows,
-- every minute the day buckets from the minute rows. Its state between steps
-- lives in the session's settings selvane_demo.*; a new session continues
-- after the newest stored sample.
--
-- Run it once a second as a statement of its own (scripts/demo-writer.sh):
-- a backend reports its inserts to the statistics only between statements,
-- and autovacuum, which marks the new pages all-visible for index-only scans,
-- goes by those statistics.
CREATE OR REPLACE PROCEDURE public.demo_live_writer_step()
LANGUAGE plpgsql AS $$
DECLARE
    last_s bigint := nullif(current_setting('selvane_demo.last_s', true), '')::bigint;
    agg_from bigint;
    day_from bigint;
    next_refresh bigint;
    next_day_refresh bigint;
    s bigint := floor(extract(epoch FROM clock_timestamp()))::bigint;
    catching_up boolean;
BEGIN
    IF last_s IS NULL THEN
        -- Continue after the newest stored sample (at most two days back).
        last_s := greatest(coalesce(public.demo_newest('public.tsdata'), s), s - 172800);
        -- Aggregates are recomputed from the newest minute bucket on, which
        -- also mends a refresh that an earlier run did not finish.
        agg_from := least(coalesce(public.demo_newest('public.tsdata_minutely'), last_s), last_s);
        day_from := agg_from;
        next_refresh := 0;
        next_day_refresh := 0;
        -- The refreshes cost far less than compiling them would.
        PERFORM set_config('jit', 'off', false);
    ELSE
        agg_from := current_setting('selvane_demo.agg_from')::bigint;
        day_from := current_setting('selvane_demo.day_from')::bigint;
        next_refresh := current_setting('selvane_demo.next_refresh')::bigint;
        next_day_refresh := current_setting('selvane_demo.next_day_refresh')::bigint;
    END IF;
    IF s <= last_s THEN
        -- Wake just after the next second begins.
        PERFORM pg_sleep(1.005 - mod(extract(epoch FROM clock_timestamp()), 1));
        s := floor(extract(epoch FROM clock_timestamp()))::bigint;
    END IF;
    IF s > last_s THEN
        PERFORM public.demo_write_samples(last_s + 1, least(s, last_s + 600));
        COMMIT;
        last_s := least(s, last_s + 600);
    END IF;
    catching_up := last_s < s;
    IF last_s >= next_refresh OR catching_up THEN
        PERFORM public.demo_refresh_minutes(agg_from, last_s);
        COMMIT;
        PERFORM public.demo_refresh_from_minutes('public.tsdata_hourly', 3600, agg_from, last_s);
        COMMIT;
        -- The next refresh starts with the bucket that holds the next second.
        agg_from := last_s + 1;
        next_refresh := last_s + 10;
    END IF;
    -- A catch-up refreshes its days once, at its end: each refresh
    -- recomputes whole days from their minute rows.
    IF last_s >= next_day_refresh AND NOT catching_up THEN
        PERFORM public.demo_refresh_from_minutes('public.tsdata_daily', 86400, day_from, agg_from - 1);
        COMMIT;
        day_from := agg_from;
        next_day_refresh := last_s + 60;
    END IF;
    PERFORM set_config('selvane_demo.last_s', last_s::text, false),
            set_config('selvane_demo.agg_from', agg_from::text, false),
            set_config('selvane_demo.day_from', day_from::text, false),
            set_config('selvane_demo.next_refresh', next_refresh::text, false),
            set_config('selvane_demo.next_day_refresh', next_day_refresh::text, false);
END $$;

-- The writer's steps in one statement, until cancelled, for a client that
-- waits on one statement only. Its inserts reach the statistics only when it
-- ends, so autovacuum does not follow them: scripts/demo-writer.sh runs the
-- steps as statements of their own.
CREATE OR REPLACE PROCEDURE public.demo_live_writer()
LANGUAGE plpgsql AS $$
BEGIN
    LOOP
        CALL public.demo_live_writer_step();
    END LOOP;
END $$;
