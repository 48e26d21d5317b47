# Sourced by the script tests that run the README's lines as printed. Needs
# $root (the repository) and $db (the database the statements run in).
readme=$(<"$root/README.md")

# Checks that the README shows $1 (indented by four spaces).
readme_shows() {
  [[ $readme == *"$(sed 's/^/    /' <<<"$1")"* ]] || { echo "the README does not show:"$'\n'"$1"; exit 1; }
}

# Runs $1 in psql after checking that the README shows it.
run_readme() {
  readme_shows "$1"
  PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 -d "$db" <<<"$1" >/dev/null
}

# The command of a crontab line: the line without its five time fields.
cron_command() {
  sed -E 's/^([^ ]+ +){5}//' <<<"$1"
}

# The README's partitioned tsdata: the parent and its (tag_id, time_stamp) index.
readme_parent=$(cat <<'SQL'
CREATE TABLE public.tsdata (
    time_stamp    timestamptz NOT NULL,
    tag_id        int NOT NULL,
    value         double precision,
    value_quality int
) PARTITION BY RANGE (time_stamp);
CREATE INDEX tsdata_tag_time ON public.tsdata (tag_id, time_stamp);
SQL
)
# pg_partman's partitions of it.
readme_partman=$(cat <<'SQL'
CREATE SCHEMA partman;
CREATE EXTENSION pg_partman SCHEMA partman;
SELECT partman.create_parent('public.tsdata', 'time_stamp', 'native', 'daily');
SQL
)
