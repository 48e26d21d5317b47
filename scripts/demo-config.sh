#!/usr/bin/env bash
# Points config.ini in the working directory at the demo cluster: writes the
# whole file when there is none, else sets the [TSDBConnection] section's host,
# port, user, password and database name and keeps every other line. The
# password comes from PGPASSWORD, never a command line, and the file is
# readable by its owner only.
# Usage: demo-config.sh <port>
set -euo pipefail
port=${1:?usage: demo-config.sh <port>}
: "${PGPASSWORD:?the demo cluster password is taken from PGPASSWORD}"

tmp=$(mktemp config.ini.XXXXXX)
trap 'rm -f "$tmp"' EXIT
# Names are matched as the program's INI reader does: case-sensitive, spaces
# around them ignored. Missing keys go to the end of the section, a missing
# section to the end of the file.
DEMO_PORT=$port awk '
  BEGIN {
    n = split("host port user password dbname", keys, " ")
    want["host"] = "127.0.0.1"; want["port"] = ENVIRON["DEMO_PORT"]; want["user"] = "postgres"
    want["password"] = ENVIRON["PGPASSWORD"]; want["dbname"] = "tsdb_demo"
  }
  function put(k) { printf "%s = %s\n", k, want[k]; done[k] = 1 }
  function rest(i) { for (i = 1; i <= n; i++) if (!(keys[i] in done)) put(keys[i]) }
  /^[ \t]*\[/ {
    if (inside) { rest(); inside = 0 }
    if ($0 ~ /^[ \t]*\[[ \t]*TSDBConnection[ \t]*\][ \t]*$/) inside = seen = 1
    if (inside) { print; next }
  }
  inside && /^[ \t]*[^;#=[ \t][^=]*=/ {
    k = $0; sub(/^[ \t]*/, "", k); sub(/[ \t]*=.*/, "", k)
    if (k in want) { printf "%s", blank; blank = ""; if (!(k in done)) put(k); next }
  }
  inside && /^[ \t]*$/ { blank = blank $0 "\n"; next }
  { printf "%s", blank; blank = ""; print }
  END {
    if (inside) rest()
    if (!seen) { print ""; print "[TSDBConnection]"; rest() }
    printf "%s", blank
  }' >"$tmp" < <(
  if [ -f config.ini ]; then
    cat config.ini
  else
    cat <<'INI'
[TSDBConnection]
host =
port =
user =
password =
dbname =
autocommit = false

[SelvaneLogging]
log_dir = log
prefix = selvane
level = INFO
max_bytes_mb = 2.0
retention_days = 7
console = true
INI
  fi
)
mv "$tmp" config.ini
trap - EXIT
