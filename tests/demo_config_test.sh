#!/usr/bin/env bash
# scripts/demo-config.sh points config.ini at the demo cluster: a new file
# whole; in an existing one the connection section's host, port, user,
# password and database name, every other line as it was; the file readable by
# its owner only, the password on no output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
export PGPASSWORD='n3w "pass" $HOME \n %s'

# check <case> <config.ini before, or - for none> <config.ini after>
check() {
  rm -f config.ini
  if [ "$2" != - ]; then printf '%s\n' "$2" >config.ini && chmod 644 config.ini; fi
  local out
  out=$(bash "$root/scripts/demo-config.sh" 55999 2>&1) || { echo "$1: failed: $out"; exit 1; }
  [ "$(cat config.ini)" = "$3" ] || { echo "$1: config.ini is"; cat config.ini; echo "want"; echo "$3"; exit 1; }
  [ "$(stat -c %a config.ini)" = 600 ] || { echo "$1: mode $(stat -c %a config.ini)"; exit 1; }
  [ -z "$out" ] || { echo "$1: printed $out"; exit 1; }
  [ "$(ls)" = config.ini ] || { echo "$1: left $(ls)"; exit 1; }
}

check "no config.ini" - "[TSDBConnection]
host = 127.0.0.1
port = 55999
user = postgres
password = $PGPASSWORD
dbname = tsdb_demo
autocommit = false

[SelvaneLogging]
log_dir = log
prefix = selvane
level = INFO
max_bytes_mb = 2.0
retention_days = 7
console = true"

# Another section's password, a key the reader tells apart by case, a
# repeated key, comments and keys missing at the section's end.
check "an existing config.ini" "; plant settings
[SelvaneLogging]
log_dir = /var/log/selvane
password = not-this-one

 [ TSDBConnection ]
host = plant-db
Port = 1
  port=5432
password = old
password = older
autocommit = true
# end of connection

[Other]
x = 1" "; plant settings
[SelvaneLogging]
log_dir = /var/log/selvane
password = not-this-one

 [ TSDBConnection ]
host = 127.0.0.1
Port = 1
port = 55999
password = $PGPASSWORD
autocommit = true
# end of connection
user = postgres
dbname = tsdb_demo

[Other]
x = 1"

check "no connection section" "[SelvaneLogging]
prefix = mine" "[SelvaneLogging]
prefix = mine

[TSDBConnection]
host = 127.0.0.1
port = 55999
user = postgres
password = $PGPASSWORD
dbname = tsdb_demo"
echo "1 passed, 0 failed"
