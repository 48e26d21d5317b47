-- Covering indexes for the reads of long windows. The viewer's reads select
-- only the columns held here, so the server answers them from the index alone
-- (an index-only scan) instead of fetching each row from a heap page that a
-- historian, writing every tag each second, shares with hundreds of other
-- tags. The program works without them, only slower.
--
-- On a server in use, build them with CREATE INDEX CONCURRENTLY instead.
SET client_min_messages = warning;

CREATE INDEX IF NOT EXISTS tsdata_tag_time_covering
    ON public.tsdata (tag_id, time_stamp) INCLUDE (value, value_quality);
CREATE INDEX IF NOT EXISTS tsdata_minutely_covering
    ON public.tsdata_minutely (tag_id, time_stamp) INCLUDE (avg_value);
CREATE INDEX IF NOT EXISTS tsdata_hourly_covering
    ON public.tsdata_hourly (tag_id, time_stamp) INCLUDE (avg_value);

-- An index-only scan reads the heap after all for pages not yet marked
-- all-visible, and on a table that only grows autovacuum marks them rarely
-- (by default after a fifth of the table has been added). Vacuum after about
-- a hundred thousand new rows instead: a few minutes of a plant's samples.
ALTER TABLE public.tsdata SET (autovacuum_vacuum_insert_scale_factor = 0,
                               autovacuum_vacuum_insert_threshold = 100000);
