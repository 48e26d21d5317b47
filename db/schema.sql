-- Selvane time-series database schema.
SET client_min_messages = warning;

-- Real catalogues hold tags without a name and tags whose deleted flag is unset.
CREATE TABLE IF NOT EXISTS public.tag_info (
    tag_id      int PRIMARY KEY,
    tag_name    text,
    description jsonb,
    is_deleted  bool DEFAULT false
);

-- Raw samples; value_quality bits 0xC0 set = good, NULL = good.
CREATE TABLE IF NOT EXISTS public.tsdata (
    time_stamp    timestamptz NOT NULL,
    tag_id        int NOT NULL,
    value         double precision,
    value_quality int
);
CREATE INDEX IF NOT EXISTS tsdata_tag_time ON public.tsdata (tag_id, time_stamp);

-- Aggregates of the good raw samples; time_stamp is the bucket start on the
-- epoch grid of the bucket length.
CREATE TABLE IF NOT EXISTS public.tsdata_minutely (
    time_stamp  timestamptz NOT NULL,
    tag_id      int NOT NULL,
    first_value double precision,
    avg_value   double precision,
    max_value   double precision,
    min_value   double precision,
    PRIMARY KEY (tag_id, time_stamp)
);
CREATE TABLE IF NOT EXISTS public.tsdata_hourly (LIKE public.tsdata_minutely INCLUDING ALL);
CREATE TABLE IF NOT EXISTS public.tsdata_daily (LIKE public.tsdata_minutely INCLUDING ALL);

-- Recomputes the buckets of one aggregate table that touch [from_ts, to_ts],
-- for the tags with tag_id % tag_mod = tag_rem (all tags by default).
CREATE OR REPLACE FUNCTION public.refresh_aggregate(tbl regclass, step_sec int,
                                                    from_ts timestamptz, to_ts timestamptz,
                                                    tag_mod int DEFAULT 1, tag_rem int DEFAULT 0)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    b0 timestamptz := to_timestamp(floor(extract(epoch FROM from_ts) / step_sec) * step_sec);
    b1 timestamptz := to_timestamp(floor(extract(epoch FROM to_ts) / step_sec) * step_sec + step_sec);
BEGIN
    EXECUTE format('DELETE FROM %s WHERE time_stamp >= $1 AND time_stamp < $2 AND tag_id %% $3 = $4', tbl)
        USING b0, b1, tag_mod, tag_rem;
    EXECUTE format($q$
        INSERT INTO %s (time_stamp, tag_id, first_value, avg_value, max_value, min_value)
        SELECT to_timestamp(floor(extract(epoch FROM time_stamp) / %s) * %s) AS bucket, tag_id,
               (array_agg(value ORDER BY time_stamp))[1], avg(value), max(value), min(value)
        FROM public.tsdata
        WHERE time_stamp >= $1 AND time_stamp < $2 AND value IS NOT NULL AND tag_id %% $3 = $4
          AND (value_quality IS NULL OR (value_quality & 192) = 192)
        GROUP BY bucket, tag_id$q$, tbl, step_sec, step_sec) USING b0, b1, tag_mod, tag_rem;
END $$;

CREATE OR REPLACE FUNCTION public.refresh_aggregates(from_ts timestamptz, to_ts timestamptz)
RETURNS void LANGUAGE sql AS $$
    SELECT public.refresh_aggregate('public.tsdata_minutely', 60, from_ts, to_ts);
    SELECT public.refresh_aggregate('public.tsdata_hourly', 3600, from_ts, to_ts);
    SELECT public.refresh_aggregate('public.tsdata_daily', 86400, from_ts, to_ts);
$$;
