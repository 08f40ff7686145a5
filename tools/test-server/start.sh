#!/usr/bin/env bash
# Starts the demo storage servers by hand: a source and a destination, both
# with TLS on the test certificates made here, on fixed or free ports.
#
#   tools/test-server/start.sh [BUILD_DIR]    (default: build)
#
# Env: SOURCE_PORT, DESTINATION_PORT (default 0 = free port), TLS=0 for
# plain servers, TEST_SERVER_ARGS for further options of both servers.
# Log in with user "tester", password "secret"; with TLS, use the printed
# ca.pem as the certificate file. Ctrl-C stops both.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
server="$build/tools/test-server/test_server"
[ -x "$server" ] || { echo "start.sh: $server not built (cmake --build $build --target test_server)" >&2; exit 1; }

work="$(mktemp -d -t ferrox-demo-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

tls_args=()
if [ "${TLS:-1}" != 0 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Ferrox Demo CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/ext.cnf"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 30 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
  tls_args=(--tls --cert "$work/server.pem" --key "$work/server.key")
  echo "certificate file for the client: $work/ca.pem"
fi

start() {  # name port
  local name=$1 port=$2
  "$server" --port "$port" --seed "$here/seeds/$name.json" "${tls_args[@]}" ${TEST_SERVER_ARGS:-} \
    > >(sed -u "s/^/$name: /") 2>&1 &
  pids+=($!)
}
start source "${SOURCE_PORT:-0}"
start destination "${DESTINATION_PORT:-0}"
wait
