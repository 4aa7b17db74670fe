#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds, starts the
# development backend (tools/dev-backend.sh) and the agent pointed at it, on
# this desktop or, without DISPLAY, under an Xvfb of its own, then prints the
# viewer URL to open in a browser. Ctrl-C stops everything.
#
# The agent keeps its identity for this backend in $QUORIN_DEV_DIR/agent-data,
# made afresh at every start (the backend forgets its devices when it stops).
# Other settings: QUORIN_BUILD_DIR (default build), QUORIN_DEV_HTTPS_PORT (8443),
# QUORIN_DEV_CONTROL_PORT (8444), QUORIN_DEV_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
bash tools/build.sh
agent="${QUORIN_BUILD_DIR:-build}/src/app/quorin-agent"
python=/usr/bin/python3

export QUORIN_DEV_DIR="${QUORIN_DEV_DIR:-${XDG_RUNTIME_DIR:-/tmp}/quorin-dev-$(id -u)}"
mkdir -p "$QUORIN_DEV_DIR"
chmod 700 "$QUORIN_DEV_DIR"
rm -f "$QUORIN_DEV_DIR/agent.env"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash tools/dev-backend.sh >"$QUORIN_DEV_DIR/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 150); do
  [ -f "$QUORIN_DEV_DIR/agent.env" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.2
done
if [ ! -f "$QUORIN_DEV_DIR/agent.env" ]; then
  cat "$QUORIN_DEV_DIR/backend.log" >&2
  echo "run: the development backend did not start" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$QUORIN_DEV_DIR/agent.env"

headless=""
if [ -z "${DISPLAY:-}" ]; then
  # No desktop: a virtual one. The viewer shows its screen.
  exec 4< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>"$QUORIN_DEV_DIR/xvfb.log")
  pids+=($!)
  read -r -t 10 display_number <&4 || { echo "run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display_number"
  headless=1
fi

rm -rf "$QUORIN_DEV_DIR/agent-data"
LOCALAPPDATA="$QUORIN_DEV_DIR/agent-data" "$agent" "$@" &
pids+=($!)
agent_pid=$!

control() {  # METHOD PATH [JSON]: one call to the backend's control interface
  QUORIN_DEV_CONTROL_TOKEN="$QUORIN_DEV_CONTROL_TOKEN" \
    "$python" - "$QUORIN_DEV_CONTROL_URL$2" "$1" "${3:-}" <<'EOF'
import os, sys, urllib.request
url, method, body = sys.argv[1], sys.argv[2], sys.argv[3]
token = os.environ["QUORIN_DEV_CONTROL_TOKEN"]
request = urllib.request.Request(url, method=method, data=body.encode() or None,
                                 headers={"Content-Type": "application/json",
                                          "Authorization": f"Bearer {token}"})
print(urllib.request.urlopen(request, timeout=5).read().decode())
EOF
}

address=""
for _ in $(seq 1 120); do
  kill -0 "$agent_pid" 2>/dev/null || { echo "run: the agent exited" >&2; exit 1; }
  address=$(control GET /devices | "$python" -c '
import json, sys
ids = [d["quorin_id"] for d in json.load(sys.stdin)["devices"].values() if d["quorin_id"]]
print(ids[-1] if ids else "")')
  [ -n "$address" ] && break
  sleep 0.5
done
if [ -z "$address" ]; then
  echo "run: the agent did not enrol within a minute (see its log above)" >&2
  exit 1
fi

cat "$QUORIN_DEV_DIR/backend.log"
echo
echo "The agent is enrolled with the address ${address:0:3} ${address:3:3} ${address:6:3}."
if [ -n "$headless" ]; then
  # Nobody sits at a virtual screen to allow the connection: set a password instead.
  password=$("$python" -c 'import secrets; print(secrets.token_urlsafe(9))')
  control POST /viewer/unattended-password "{\"quorinId\":\"$address\",\"password\":\"$password\"}" >/dev/null
  echo "It runs on the virtual screen $DISPLAY; its unattended-access password is: $password"
else
  echo "Its window shows a request to allow the connection when the viewer connects."
fi
echo
echo "Open the viewer:  $QUORIN_DEV_VIEWER_URL?id=$address"
echo "  e.g. chromium --user-data-dir=\"\$(mktemp -d)\" --ignore-certificate-errors-spki-list=$QUORIN_DEV_SPKI '$QUORIN_DEV_VIEWER_URL?id=$address'"
echo "Ctrl-C stops the agent and the backend."
wait "$agent_pid"
