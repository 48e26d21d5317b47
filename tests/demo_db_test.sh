#!/usr/bin/env bash
# The demo generator fills tsdb_demo (a short history here) and the live writer
# advances it: new samples every second and refreshed aggregates.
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
before=$(q "SELECT extract(epoch FROM max(time_stamp))::bigint FROM public.tsdata")

psql -X -q -d tsdb_demo -c "CALL public.demo_live_writer()" >/dev/null 2>&1 &
writer=$!
trap 'psql -X -q -d tsdb_demo -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '"'"'CALL public.demo_live_writer%'"'"'" >/dev/null; wait $writer 2>/dev/null || true' EXIT
ok=
for _ in $(seq 1 30); do
  sleep 1
  after=$(q "SELECT extract(epoch FROM max(time_stamp))::bigint FROM public.tsdata")
  fresh=$(q "SELECT count(*) FROM public.tsdata_minutely WHERE time_stamp > to_timestamp($before) - interval '1 minute'")
  if [ "$after" -ge $((before + 3)) ] && [ "$fresh" -gt 0 ]; then ok=1; break; fi
done
[ -n "$ok" ] || { echo "the live writer did not advance the data"; exit 1; }
echo "1 passed, 0 failed"
