#!/usr/bin/env bash
# Runs the test backend on its own as a development server on loopback: the
# agent API, the signaling service and the viewer page at /connect. Prints where
# the CA bundle is, the viewer URL and the agent's environment, and writes that
# environment to agent.env in its folder. Ctrl-C stops it.
#
# Its CA and server key are this user's, made at the first start and kept in
# ${XDG_DATA_HOME:-~/.local/share}/quorin-dev (0700, the keys 0600): a browser
# told to trust that key, and an agent given the CA, keep working after a
# restart. Nothing trusts them unless told to (QUORIN_EXTRA_CA_FILE, the
# printed browser flag); the devices it enrolled are forgotten when it stops.
#
#   QUORIN_DEV_HTTPS_PORT    agent API, signaling and viewer page (default 8443)
#   QUORIN_DEV_CONTROL_PORT  the control interface, plain HTTP (default 8444)
#   QUORIN_DEV_DIR           a folder of this backend's own for the CA bundle and
#                            agent.env (tools/run.sh passes its scratch folder);
#                            default: a fresh one,
#                            ${XDG_RUNTIME_DIR:-/tmp}/quorin-dev-<ports>.XXXXXX,
#                            removed when the backend stops
#   QUORIN_DEV_ICE_SERVERS   a JSON file {"device": [...], "viewer": [...]}: the
#                            ICE servers sessions hand the agent and the viewer,
#                            e.g. a TURN server with REST credentials
#                            (tools/test_backend/README.md; default: none)
#
#   tools/dev-backend.sh --check-ports   only checks that both ports are free
set -euo pipefail
cd "$(dirname "$0")/.."

https_port="${QUORIN_DEV_HTTPS_PORT:-8443}"
control_port="${QUORIN_DEV_CONTROL_PORT:-8444}"
# Debian's Python: it has python3-aiohttp and python3-cryptography.
python=/usr/bin/python3

# A port that is taken names the setting that moves it. Checked before anything
# is written: a refused run leaves every other run's files as they were.
port_in_use() {
  if [ ! -x "$python" ]; then
    # Before the packages are installed (tools/run.sh checks first): a program
    # that listens there answers.
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
    return
  fi
  "$python" - "$1" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
PY
}
if [ "$https_port" = "$control_port" ] && [ "$https_port" != 0 ]; then
  echo "dev-backend: QUORIN_DEV_HTTPS_PORT and QUORIN_DEV_CONTROL_PORT are both $https_port;" \
    "give them two ports" >&2
  exit 1
fi
for pair in "QUORIN_DEV_HTTPS_PORT:$https_port" "QUORIN_DEV_CONTROL_PORT:$control_port"; do
  setting="${pair%%:*}" port="${pair#*:}"
  if [ "$port" != 0 ] && port_in_use "$port"; then
    echo "dev-backend: port $port on 127.0.0.1 is in use (another backend or program);" \
      "choose another with $setting=<port>" >&2
    exit 1
  fi
done
[ "${1:-}" = --check-ports ] && exit 0

# The user's data folder by the XDG rule: XDG_DATA_HOME when it is an absolute path.
case "${XDG_DATA_HOME:-}" in
  /*) data_home="$XDG_DATA_HOME" ;;
  *) data_home="${HOME:?dev-backend: HOME is not set}/.local/share" ;;
esac
keep_dir="$data_home/quorin-dev"

ice_args=()
if [ -n "${QUORIN_DEV_ICE_SERVERS:-}" ]; then
  if [ ! -r "$QUORIN_DEV_ICE_SERVERS" ]; then
    echo "dev-backend: cannot read QUORIN_DEV_ICE_SERVERS=$QUORIN_DEV_ICE_SERVERS" >&2
    exit 1
  fi
  ice_args=(--ice-servers "$QUORIN_DEV_ICE_SERVERS")
fi

if [ -n "${QUORIN_DEV_DIR:-}" ]; then
  dev_dir="$QUORIN_DEV_DIR"
  own_dir=""
  mkdir -p "$dev_dir"
  chmod 700 "$dev_dir"
else
  dev_dir=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/quorin-dev-$https_port-$control_port.XXXXXX")
  own_dir=1
fi
ca="$dev_dir/ca.pem"
env_file="$dev_dir/agent.env"
if [ -e "$env_file" ] || [ -e "$ca" ]; then
  echo "dev-backend: $dev_dir already holds a backend's files (agent.env, ca.pem);" \
    "give QUORIN_DEV_DIR a folder of this backend's own" >&2
  exit 1
fi

backend_pid=""
stopped() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null
  if [ -n "$own_dir" ]; then rm -rf "$dev_dir"; else rm -f "$env_file" "$env_file.tmp" "$ca"; fi
}
trap stopped EXIT
trap 'exit 130' INT TERM
coproc backend {
  exec "$python" -u tools/test_backend/server.py --dev --ca-out "$ca" --keep-dir "$keep_dir" \
    --https-port "$https_port" --control-port "$control_port" "${ice_args[@]}"
}
backend_pid=$backend_PID
# bash closes the coprocess's descriptors when it ends: read through a copy.
exec 3<&"${backend[0]}"

ready="" dev=""
while IFS= read -r -t 30 line <&3; do
  case "$line" in
    READY*) ready="$line" ;;
    DEV*) dev="$line"; break ;;
  esac
done
if [ -z "$dev" ]; then
  echo "dev-backend: the backend did not start (ports $https_port and $control_port:" \
    "QUORIN_DEV_HTTPS_PORT, QUORIN_DEV_CONTROL_PORT)" >&2
  exit 1
fi

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
https_port=$(field https_port "$ready")
control_port=$(field control_port "$ready")
control_token=$(field control_token "$ready")
viewer_url=$(field viewer "$dev")
spki=$(field spki "$dev")
ca_state=$(field ca_state "$dev")
base="https://127.0.0.1:$https_port"

# The file holds the control token: only this user may read it.
(umask 077 && : >"$env_file.tmp")
cat >"$env_file.tmp" <<EOF
export QUORIN_API_BASE_URL=$base
export QUORIN_SITE_URL=$base
export QUORIN_EXTRA_CA_FILE=$ca
QUORIN_DEV_CONTROL_URL=http://127.0.0.1:$control_port
QUORIN_DEV_CONTROL_TOKEN=$control_token
QUORIN_DEV_VIEWER_URL=$viewer_url
QUORIN_DEV_SPKI=$spki
QUORIN_DEV_KEEP_DIR=$keep_dir
QUORIN_DEV_CA_STATE=$ca_state
EOF
mv "$env_file.tmp" "$env_file"

if [ "$ca_state" = made ]; then
  trust="made now for this user, kept in $keep_dir"
else
  trust="this user's, kept in $keep_dir since an earlier start"
fi
cat <<EOF
Development backend on loopback (devices are forgotten when it stops)
  CA and server key:                 $trust
  agent API, signaling, viewer page: $base
  control interface:                 http://127.0.0.1:$control_port
                                     (header "Authorization: Bearer $control_token")
  CA bundle:                         $ca
  viewer page:                       $viewer_url

Point the agent at it:
  QUORIN_API_BASE_URL=$base QUORIN_SITE_URL=$base QUORIN_EXTRA_CA_FILE=$ca build/src/app/quorin-agent
  (or source $env_file)

Open the viewer in a Chromium of its own that trusts only this server's key (the same at every start):
  chromium --user-data-dir="\$(mktemp -d)" --ignore-certificate-errors-spki-list=$spki $viewer_url
or import $ca into the browser as a certificate authority.
Ctrl-C stops the backend.
EOF

# Keep passing on what the backend says (its errors) until it ends.
cat <&3 &
wait "$backend_pid"
