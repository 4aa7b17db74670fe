#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds, starts the
# development backend (tools/dev-backend.sh) and the agent pointed at it, on
# this desktop or, without DISPLAY, under an Xvfb of its own, then prints one
# block with the address, the viewer URL, the password (virtual screen) and the
# browser command. Ctrl-C stops everything.
#
# Everything the demo agent keeps lives in $QUORIN_DEV_DIR, made afresh at every
# start (the backend forgets its devices when it stops): its identity
# (agent-data) and its configuration folder (config, as XDG_CONFIG_HOME: the
# autostart entry goes there, never into your own ~/.config).
# Settings: QUORIN_BUILD_DIR (default build), QUORIN_DEV_HTTPS_PORT (8443),
# QUORIN_DEV_CONTROL_PORT (8444), QUORIN_DEV_DIR, QUORIN_RUN_PREBUILT=1 (skip
# installing and building: the build folder already holds the agent).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QUORIN_RUN_PREBUILT:-}" ]; then
  bash tools/install-deps.sh
  bash tools/build.sh
fi
agent="${QUORIN_BUILD_DIR:-build}/src/app/quorin-agent"
python=/usr/bin/python3

export QUORIN_DEV_DIR="${QUORIN_DEV_DIR:-${XDG_RUNTIME_DIR:-/tmp}/quorin-dev-$(id -u)}"
mkdir -p "$QUORIN_DEV_DIR"
chmod 700 "$QUORIN_DEV_DIR"
rm -f "$QUORIN_DEV_DIR/agent.env"

# Every child runs in a session of its own, so Ctrl-C reaches only this script,
# which stops them in order: the agent first (its screen capture ends while the
# display is still there), then the backend and the virtual screen.
agent_pid=""
others=()
stop_group() {  # PID: TERM to its process group, then wait up to 5 s, then KILL
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 -- "-$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}
cleanup() {
  trap - INT TERM
  [ -n "$agent_pid" ] && stop_group "$agent_pid"
  for pid in "${others[@]}"; do stop_group "$pid"; done
  wait 2>/dev/null || true
  rm -rf "$QUORIN_DEV_DIR/config"
}
trap cleanup EXIT
trap 'echo; echo "run: stopping the agent, then the backend"; exit 130' INT TERM

setsid bash tools/dev-backend.sh >"$QUORIN_DEV_DIR/backend.log" 2>&1 &
others+=($!)
for _ in $(seq 1 150); do
  [ -f "$QUORIN_DEV_DIR/agent.env" ] && break
  kill -0 "${others[0]}" 2>/dev/null || break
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
  exec 4< <(exec setsid Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>"$QUORIN_DEV_DIR/xvfb.log")
  others+=($!)
  read -r -t 30 display_number <&4 || { echo "run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display_number"
  headless=1
fi

# Without a session bus the tray has nowhere to go: give the agent a private
# one (it then has no tray icon, only its window) instead of letting GLib try
# to launch one. That bus's daemons talk on the terminal: only the agent's own
# output stays there.
private_bus=""
tray_note=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  tray_note="  Tray:      none (no D-Bus session bus here); the agent's window is all there is"
  command -v dbus-run-session >/dev/null && private_bus=1
fi

rm -rf "$QUORIN_DEV_DIR/agent-data" "$QUORIN_DEV_DIR/config"
mkdir -p "$QUORIN_DEV_DIR/config"
agent_env=(env LOCALAPPDATA="$QUORIN_DEV_DIR/agent-data" XDG_CONFIG_HOME="$QUORIN_DEV_DIR/config")
if [ -n "$private_bus" ]; then
  # shellcheck disable=SC2016
  setsid "${agent_env[@]}" dbus-run-session -- sh -c 'exec "$0" "$@" >&4 2>&3 3>&- 4>&-' \
    "$agent" "$@" 3>&2 4>&1 >/dev/null 2>&1 &
else
  setsid "${agent_env[@]}" "$agent" "$@" &
fi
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

# Ready means enrolled (its page does that) and polling for sessions with its
# certificate: only then can a viewer's session be taken.
address=""
polled=""
for _ in $(seq 1 240); do
  kill -0 "$agent_pid" 2>/dev/null || { echo "run: the agent exited" >&2; exit 1; }
  if [ -z "$address" ]; then
    address=$(control GET /devices | "$python" -c '
import json, sys
ids = [d["quorin_id"] for d in json.load(sys.stdin)["devices"].values() if d["quorin_id"]]
print(ids[-1] if ids else "")')
  fi
  if [ -n "$address" ]; then
    polled=$(control GET "/requests?path=/api/agent/sessions/poll" | "$python" -c '
import json, sys
print("yes" if any(r.get("client_cert") for r in json.load(sys.stdin)["requests"]) else "")')
    [ -n "$polled" ] && break
  fi
  sleep 0.25
done
if [ -z "$address" ]; then
  echo "run: the agent did not enrol within a minute (see its log above)" >&2
  exit 1
fi
if [ -z "$polled" ]; then
  echo "run: the agent enrolled but does not poll for sessions (see its log above)" >&2
  exit 1
fi

url="$QUORIN_DEV_VIEWER_URL?id=$address"
browser=chromium
for candidate in chromium chromium-browser google-chrome; do
  if command -v "$candidate" >/dev/null; then browser=$candidate; break; fi
done
sandbox=""
# Chromium refuses to run as root with its sandbox on.
[ "$(id -u)" = 0 ] && sandbox=" --no-sandbox"
command="$browser$sandbox --user-data-dir=\"\$(mktemp -d)\" --ignore-certificate-errors-spki-list=$QUORIN_DEV_SPKI '$url'"
if [ -n "$headless" ]; then
  # Nobody sits at a virtual screen to allow the connection: set a password instead.
  password=$("$python" -c 'import secrets; print(secrets.token_urlsafe(9))')
  control POST /viewer/unattended-password "{\"quorinId\":\"$address\",\"password\":\"$password\"}" >/dev/null
  access="password $password (enter it on the page: the agent runs on the virtual screen $DISPLAY, where nobody can allow the connection)"
else
  access="none: the agent's window asks to allow the connection (\"İzin Ver\")"
fi

cat <<EOF

================ Quorin agent demo: ready for a viewer ================
  Address:   ${address:0:3} ${address:3:3} ${address:6:3}
  Viewer:    $url
  Password:  $access
  Browser:   $command
             (trusts only this backend's key$(command -v "$browser" >/dev/null || echo "; not installed here: apt-get install chromium"))
${tray_note:+$tray_note
}  Ctrl-C:    stops the agent, then the backend (it forgets this device; the next
             run enrols afresh)$([ -n "$headless" ] && echo " and the virtual screen"). Your own configuration is not touched.
  Logs:      the agent's below; the backend's in $QUORIN_DEV_DIR/backend.log
=======================================================================
EOF
wait "$agent_pid"
