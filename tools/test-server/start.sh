#!/usr/bin/env bash
# Starts the demo storage servers by hand: a source and a destination, both
# with TLS, on the same ports and the same certificate every time, so that
# the connections saved in the program keep working from one run to the next.
#
#   tools/test-server/start.sh [BUILD_DIR]    (default: build)
#
# Env: SOURCE_PORT, DESTINATION_PORT (default 47051 and 47052; a port that is
# taken falls back to a free one, and the line says so; 0 = a free port),
# DEMO_TLS_DIR (default $XDG_DATA_HOME/ferrox/demo-tls, else
# ~/.local/share/ferrox/demo-tls: the demo's certificate authority, made once),
# TLS=0 for plain servers, TEST_SERVER_ARGS for further options of both servers.
# Log in with user "tester", password "secret"; with TLS, use the printed
# ca.pem as the certificate file. Ctrl-C stops both.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
server="$build/tools/test-server/test_server"
[ -x "$server" ] || { echo "start.sh: $server not built (cmake --build $build --target test_server)" >&2; exit 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The certificate authority is made once and kept; the server certificate is
# made again (by the same authority) when it is missing or about to expire,
# so the file the program was given stays the one to trust.
make_certificates() {  # dir
  local dir=$1
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ] ||
     ! openssl x509 -checkend $((30 * 86400)) -noout -in "$dir/ca.pem" >/dev/null 2>&1; then
    (umask 077
     openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
       -subj "/CN=Ferrox Demo CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null)
    rm -f "$dir/server.pem"
  fi
  if [ ! -s "$dir/server.pem" ] || [ ! -s "$dir/server.key" ] ||
     ! openssl x509 -checkend $((7 * 86400)) -noout -in "$dir/server.pem" >/dev/null 2>&1; then
    (umask 077
     openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
       -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
     printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$dir/ext.cnf"
     openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
       -days 825 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
     rm -f "$dir/server.csr" "$dir/ext.cnf")
  fi
  chmod 644 "$dir/ca.pem"
}

tls_args=()
if [ "${TLS:-1}" != 0 ]; then
  tls_dir="${DEMO_TLS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ferrox/demo-tls}"
  make_certificates "$tls_dir"
  tls_args=(--tls --cert "$tls_dir/server.pem" --key "$tls_dir/server.key")
  echo "certificate file for the client: $tls_dir/ca.pem"
fi

# Something answers on the port: another program (or an earlier demo) has it.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start() {  # name port
  local name=$1 port=$2
  if [ "$port" != 0 ] && port_taken "$port"; then
    echo "$name: port $port is taken; using a free port instead (a saved connection to it needs the new port)"
    port=0
  fi
  "$server" --host 127.0.0.1 --port "$port" --seed "$here/seeds/demo-$name.json" "${tls_args[@]}" \
    ${TEST_SERVER_ARGS:-} > >(sed -u "s/^/$name: /") 2>&1 &
  pids+=($!)
}
start source "${SOURCE_PORT:-47051}"
start destination "${DESTINATION_PORT:-47052}"
wait
