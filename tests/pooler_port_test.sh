#!/usr/bin/env bash
# The ports of the test servers: scripts/free-port.sh picks ports outside the
# kernel's ephemeral range that nothing listens on, and scripts/with-pgbouncer.sh,
# when another listener takes its picked port before the pooler binds it,
# starts the pooler again on another port and hands the command the pooler's
# port, never the other listener's.
# Run with "occupy <port>" it is the pooler script's port hook instead: it
# takes the first port picked with a listener that accepts and never answers.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/free-port.sh"

# A listener on 127.0.0.1:$1 that takes connections and never answers, like a
# server busy with someone else's test; its pid goes to standard output.
hold_port() {
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 16)
      or die "listen on $ARGV[0]: $!\n";
    sleep 600;' "$1" </dev/null >/dev/null 2>"$work/hold.err" &
  local pid=$!
  for _ in $(seq 200); do
    port_free "$1" || break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if port_free "$1"; then
    echo "could not listen on $1: $(cat "$work/hold.err")" >&2
    exit 1
  fi
  echo "$pid"
}

if [ "${1:-}" = occupy ]; then
  work=$POOLER_PORT_TEST_DIR
  if [ ! -e "$work/occupied" ]; then
    echo "$(hold_port "$2") $2" >"$work/occupied"
  fi
  exit 0
fi

work=$(mktemp -d)
holders=()
cleanup() {
  if [ -s "$work/occupied" ]; then holders+=("$(cut -d' ' -f1 "$work/occupied")"); fi
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- pick_port: outside the ephemeral range, never a port that is listened on
read -r low high </proc/sys/net/ipv4/ip_local_port_range
for _ in $(seq 200); do
  p=$(pick_port)
  ((p >= 1024 && p <= 65535)) || fail "pick_port gave $p"
  ((p < low || p > high)) || fail "pick_port gave $p, inside the ephemeral range $low-$high"
  port_free "$p" || fail "pick_port gave $p, where something listens"
done
# The same draw again once its port is taken: the next port that is free.
RANDOM=4242
pick_port >"$work/first"
first=$(cat "$work/first")
holders+=("$(hold_port "$first")")
RANDOM=4242
pick_port >"$work/second"
second=$(cat "$work/second")
[ "$second" != "$first" ] || fail "pick_port gave $first again while it is listened on"
((second < low || second > high)) || fail "pick_port gave $second, inside the ephemeral range $low-$high"
port_free "$second" || fail "pick_port gave $second, where something listens"
echo "ok: pick_port stays outside $low-$high and skips a listened port ($first -> $second)"

# --- with-pgbouncer.sh: the picked port taken before the pooler binds it
export POOLER_PORT_TEST_DIR=$work
export SELVANE_POOLER_PORT_HOOK="bash ${BASH_SOURCE[0]} occupy"
export PGCONNECT_TIMEOUT=10
bash "$root/scripts/with-pgbouncer.sh" session bash -c '
  echo "$PGPORT $SELVANE_SERVER_PORT" >"$POOLER_PORT_TEST_DIR/given"
  psql -X -A -t -q -d postgres -c "SHOW port" >"$POOLER_PORT_TEST_DIR/answer" 2>"$POOLER_PORT_TEST_DIR/psql.err"
' || fail "with-pgbouncer.sh or the command failed: $(cat "$work/psql.err" 2>/dev/null)"

[ -s "$work/occupied" ] || fail "the port hook never ran"
read -r _ taken <"$work/occupied"
read -r given server <"$work/given"
[ "$given" != "$taken" ] || fail "the command was handed port $taken, which the other listener holds"
[ "$given" != "$server" ] || fail "the command was handed the server's own port"
# Through the pooler to the server: the server tells its own port.
[ "$(cat "$work/answer")" = "$server" ] || fail "no answer through port $given: $(cat "$work/psql.err")"
echo "ok: port $taken was taken, the pooler started again on $given and answered for the server on $server"
