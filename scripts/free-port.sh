#!/usr/bin/env bash
# Sourced by the scripts that start a server for the tests. pick_port prints a
# loopback port that nothing listens on, taken outside the kernel's range of
# ephemeral ports: a client socket bound there blocks a listener's bind() and
# yet answers no connection, so a free-looking port inside that range can still
# be taken.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local low=32768 high=60999 from=20000 to=32767 port
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if ((low - 1 - 10000 >= 1000)); then
    from=10000 to=$((low - 1))
  elif ((65535 - high - 1 >= 1000)); then
    from=$((high + 1)) to=65535
  fi
  port=$((from + (RANDOM * 32768 + RANDOM) % (to - from + 1)))
  while ! port_free "$port"; do
    port=$((port + 1))
    ((port <= to)) || port=$from
  done
  echo "$port"
}
