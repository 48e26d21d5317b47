-- Covering indexes for the reads of long windows. The viewer's reads select
-- only the columns held here, so the server answers them from the index alone
-- (an index-only scan) instead of fetching each row from a heap page that a
-- historian, writing every tag each second, shares with hundreds of other
-- tags. The program works without them, only slower.
--
-- Works on plain tables and on tables partitioned (by day, say): an index on
-- a partitioned table is built on each of its partitions, and partitions
-- created later get it too. Builds lock out writes while they run; on a
-- server in use, build them as the README's administrators' section shows
-- (CREATE INDEX CONCURRENTLY, per partition on a partitioned table).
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
-- Storage parameters belong to the tables that hold rows: a plain tsdata, or
-- each partition of a partitioned one (the parent takes none, and a partition
-- made later needs them set again: running this script again does it).
DO $$
DECLARE
    leaf regclass;
BEGIN
    FOR leaf IN
        SELECT c.oid FROM pg_catalog.pg_class c
        WHERE c.relkind = 'r'
          AND (c.oid = 'public.tsdata'::regclass
               OR c.oid IN (SELECT relid FROM pg_catalog.pg_partition_tree('public.tsdata')))
        ORDER BY c.oid
    LOOP
        EXECUTE format('ALTER TABLE %s SET (autovacuum_vacuum_insert_scale_factor = 0, '
                       'autovacuum_vacuum_insert_threshold = 100000)', leaf);
    END LOOP;
END $$;
