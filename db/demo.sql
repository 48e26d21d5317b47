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

-- Samples of the tags with tag_id % parts = part for seconds [t0, t1], and
-- their minute, hour and day aggregates computed from the same good samples
-- (one pass over the generated data instead of scans of the whole table).
CREATE OR REPLACE FUNCTION public.demo_fill(t0 bigint, t1 bigint, parts int, part int) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality)
    SELECT to_timestamp(s), g.tag_id, public.demo_value(g.tag_id, s), public.demo_quality(g.tag_id, s)
    FROM public.tag_info g CROSS JOIN generate_series(t0, t1) AS s
    WHERE g.tag_id % parts = part AND NOT g.is_deleted AND NOT public.demo_in_gap(g.tag_id, s);

    CREATE TEMP TABLE demo_minutes ON COMMIT DROP AS
    SELECT g.tag_id, s / 60 * 60 AS bucket, sum(v) AS total, count(*) AS n, max(v) AS hi, min(v) AS lo,
           min(s) AS first_s
    FROM public.tag_info g CROSS JOIN generate_series(t0, t1) AS s
         CROSS JOIN LATERAL (SELECT public.demo_value(g.tag_id, s) AS v) x
    WHERE g.tag_id % parts = part AND NOT g.is_deleted AND NOT public.demo_in_gap(g.tag_id, s)
      AND public.demo_quality(g.tag_id, s) & 192 = 192
    GROUP BY g.tag_id, s / 60 * 60;

    INSERT INTO public.tsdata_minutely (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(bucket), tag_id, public.demo_value(tag_id, first_s), total / n, hi, lo FROM demo_minutes;
    INSERT INTO public.tsdata_hourly (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(bucket / 3600 * 3600), tag_id, public.demo_value(tag_id, min(first_s)),
           sum(total) / sum(n), max(hi), min(lo)
    FROM demo_minutes GROUP BY tag_id, bucket / 3600 * 3600;
    INSERT INTO public.tsdata_daily (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
    SELECT to_timestamp(bucket / 86400 * 86400), tag_id, public.demo_value(tag_id, min(first_s)),
           sum(total) / sum(n), max(hi), min(lo)
    FROM demo_minutes GROUP BY tag_id, bucket / 86400 * 86400;
END $$;

-- Appends one sample a second per tag and refreshes the aggregates every ten
-- seconds, until cancelled.
CREATE OR REPLACE PROCEDURE public.demo_live_writer()
LANGUAGE plpgsql AS $$
DECLARE
    s bigint;
    now_s bigint := floor(extract(epoch FROM clock_timestamp()))::bigint;
    -- Continue after the newest stored sample (at most two days back).
    last_s bigint := greatest(coalesce((SELECT floor(extract(epoch FROM max(time_stamp)))::bigint
                                        FROM public.tsdata), now_s), now_s - 172800);
    refresh_from bigint := last_s;
    last_refresh bigint := 0;
BEGIN
    LOOP
        s := floor(extract(epoch FROM clock_timestamp()))::bigint;
        IF s > last_s THEN
            INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality)
            SELECT to_timestamp(x), g.tag_id, public.demo_value(g.tag_id, x), public.demo_quality(g.tag_id, x)
            FROM public.tag_info g CROSS JOIN generate_series(last_s + 1, s) AS x
            WHERE NOT g.is_deleted AND NOT public.demo_in_gap(g.tag_id, x);
            last_s := s;
            IF s - last_refresh >= 10 THEN
                PERFORM public.refresh_aggregates(to_timestamp(refresh_from), to_timestamp(s));
                refresh_from := s;
                last_refresh := s;
            END IF;
            COMMIT;
        END IF;
        PERFORM pg_sleep(0.2);
    END LOOP;
END $$;
