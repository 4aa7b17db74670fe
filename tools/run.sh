#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds the agent, starts the
# development backend (tools/dev-backend.sh) and the agent pointed at it, on
# this desktop or, without DISPLAY, on a virtual screen of its own (Xvfb with a
# small window manager), then prints one block with the address, the viewer
# URL, the password (virtual screen) and the browser command. Ctrl-C stops
# everything.
#
# Every run keeps what it makes in a scratch folder of its own, made afresh:
# ${XDG_RUNTIME_DIR:-/tmp}/quorin-demo-<https port>-<control port>.XXXXXX with
# the backend's CA bundle and agent.env, the agent's identity (agent-data) and
# configuration folder (config, as XDG_CONFIG_HOME: the autostart entry goes
# there, never into your own ~/.config), the logs, and on a private session bus
# its keyring. A clean stop (Ctrl-C, the agent's own exit) removes the folder;
# a failed run keeps it for its logs and says where. Runs on other ports run
# side by side; a busy port ends a run before it builds or writes anything.
# The backend's CA and server key are this user's, kept from run to run
# (tools/dev-backend.sh): a browser started from one run's block opens the next
# run's page. The agent polls for sessions every second (QUORIN_SESSION_POLL_SECS,
# else 1), so that a Connect on the page is taken within a second.
# Settings: QUORIN_BUILD_DIR (default build), QUORIN_DEV_HTTPS_PORT (8443),
# QUORIN_DEV_CONTROL_PORT (8444), QUORIN_RUN_PREBUILT=1 (skip installing and
# building: the build folder already holds the agent).
set -euo pipefail
cd "$(dirname "$0")/.."

export QUORIN_DEV_HTTPS_PORT="${QUORIN_DEV_HTTPS_PORT:-8443}"
export QUORIN_DEV_CONTROL_PORT="${QUORIN_DEV_CONTROL_PORT:-8444}"
# A busy port ends the run at once, before the package check.
bash tools/dev-backend.sh --check-ports
if [ -z "${QUORIN_RUN_PREBUILT:-}" ]; then
  bash tools/install-deps.sh
  # Only what the demo runs: the agent, with its page built in (tools/test.sh
  # builds the tests and benchmarks too).
  bash tools/build.sh quorin-agent
fi
agent="${QUORIN_BUILD_DIR:-build}/src/app/quorin-agent"
python=/usr/bin/python3

scratch=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/quorin-demo-$QUORIN_DEV_HTTPS_PORT-$QUORIN_DEV_CONTROL_PORT.XXXXXX")
export QUORIN_DEV_DIR="$scratch"

# Every child runs in a session of its own, so Ctrl-C reaches only this script,
# which stops them in order: the agent first (its screen capture ends while the
# display is still there), then the others, the last started first.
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
  local status=$?
  trap - INT TERM
  [ -n "$agent_pid" ] && stop_group "$agent_pid"
  for ((i = ${#others[@]} - 1; i >= 0; i--)); do stop_group "${others[i]}"; done
  wait 2>/dev/null || true
  if [ "$status" = 0 ] || [ "$status" = 130 ]; then
    rm -rf "$scratch"
  else
    echo "run: this run's files and logs are kept in $scratch" >&2
  fi
}
trap cleanup EXIT
trap 'echo; echo "run: stopping the agent, then the backend"; exit 130' INT TERM

setsid bash tools/dev-backend.sh >"$scratch/backend.log" 2>&1 &
others+=($!)
for _ in $(seq 1 150); do
  [ -f "$scratch/agent.env" ] && break
  kill -0 "${others[0]}" 2>/dev/null || break
  sleep 0.2
done
if [ ! -f "$scratch/agent.env" ]; then
  cat "$scratch/backend.log" >&2
  echo "run: the development backend did not start" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$scratch/agent.env"

headless=""
screen_note=""
if [ -z "${DISPLAY:-}" ]; then
  # No desktop: a virtual one. The viewer shows its screen.
  exec 4< <(exec setsid Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>"$scratch/xvfb.log")
  others+=($!)
  read -r -t 30 display_number <&4 || { echo "run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display_number"
  headless=1
  # A desktop's window manager gives the keyboard to the window clicked; a bare
  # X server leaves it where a program put it. jwm's own default is "sloppy"
  # (focus follows the pointer): here a click focuses and raises.
  if command -v jwm >/dev/null; then
    cat >"$scratch/jwmrc" <<'EOF'
<?xml version="1.0"?>
<JWM>
  <FocusModel>click</FocusModel>
</JWM>
EOF
    setsid jwm -f "$scratch/jwmrc" >"$scratch/jwm.log" 2>&1 &
    others+=($!)
    # The agent's window is managed from its start once jwm owns the screen.
    for _ in $(seq 1 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
    screen_note="virtual screen $DISPLAY (Xvfb) with the window manager jwm: a click focuses the window under the pointer"
  else
    screen_note="virtual screen $DISPLAY (Xvfb) without a window manager (apt-get install jwm): a click does not move the keyboard focus"
  fi
fi

# Without a session bus the tray has nowhere to go: give the agent a private
# one (it then has no tray icon, only its window) instead of letting GLib try
# to launch one, with a keyring on it as a desktop login has, so that the key
# store keeps its master secret in the Secret Service. That bus's daemons talk
# on the terminal: only the agent's own output stays there.
private_bus=""
tray_note=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  tray_note="  Tray:      none (no tray host on this run's own session bus); the agent's window is all there is"
  command -v dbus-run-session >/dev/null && private_bus=1
fi

mkdir -p "$scratch/config"
agent_env=(env LOCALAPPDATA="$scratch/agent-data" XDG_CONFIG_HOME="$scratch/config"
  QUORIN_SESSION_POLL_SECS="${QUORIN_SESSION_POLL_SECS:-1}")
if [ -n "$private_bus" ]; then
  # This run's session keeps its runtime files (the tray's icon, the
  # accessibility bus, dconf) in the scratch folder too, apart from another run's.
  mkdir -m 700 "$scratch/runtime"
  agent_env+=(XDG_RUNTIME_DIR="$scratch/runtime")
  keyring="$scratch/keyring"
  mkdir -p "$keyring/run" "$keyring/data"
  chmod 700 "$keyring/run"
  # The keyring's login collection is made and unlocked with a random password
  # that nobody needs: it lives as long as this run. Its files stay in the
  # scratch folder (HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of the daemon only).
  # shellcheck disable=SC2016
  session='
    if command -v gnome-keyring-daemon >/dev/null; then
      head -c 18 /dev/urandom | base64 | env HOME="$KEYRING" XDG_DATA_HOME="$KEYRING/data" \
        XDG_RUNTIME_DIR="$KEYRING/run" DISPLAY= \
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$KEYRING/daemon.log" 2>&1 &
      for _ in $(seq 1 100); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
          grep -q "boolean true"; then
          : >"$KEYRING/ready"
          break
        fi
        sleep 0.1
      done
    fi
    unset KEYRING
    exec "$0" "$@" >&4 2>&3 3>&- 4>&-'
  setsid "${agent_env[@]}" KEYRING="$keyring" dbus-run-session -- sh -c "$session" \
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
# What a restart keeps and what it does not.
if [ "${QUORIN_DEV_CA_STATE:-}" = made ]; then
  kept_since="made now" kept_use="a Chromium started from this block opens the next run's page too"
else
  kept_since="as in the runs before" kept_use="a Chromium started from an earlier block opens this page"
fi
kept_note="the viewer page ($QUORIN_DEV_VIEWER_URL) and the browser's trust: this user's
             CA and server key, $kept_since, in $QUORIN_DEV_KEEP_DIR:
             $kept_use"
keyring_note=""
if [ -n "$private_bus" ]; then
  if [ -f "$keyring/ready" ]; then
    keyring_note="  Keyring:   this run's own (gnome-keyring on its session bus): the key store's secret is kept there"
  else
    keyring_note="  Keyring:   none (gnome-keyring-daemon did not start): the key store keeps its secret in a file"
  fi
fi

cat <<EOF

================ Quorin agent demo: ready for a viewer ================
  Address:   ${address:0:3} ${address:3:3} ${address:6:3}
  Viewer:    $url
  Password:  $access
  Browser:   $command
             (trusts only this backend's key$(command -v "$browser" >/dev/null || echo "; not installed here: apt-get install chromium"))
  Kept:      $kept_note
  New:       the address and the password, at every run: the backend forgets the device
             when it stops, and the agent enrols afresh
${screen_note:+  Screen:    $screen_note
}${tray_note:+$tray_note
}${keyring_note:+$keyring_note
}  Scratch:   $scratch
             (this run's own: identity, configuration, logs; removed at Ctrl-C)
  Ctrl-C:    stops the agent, then the backend (it forgets this device; the next
             run enrols afresh)$([ -n "$headless" ] && echo " and the virtual screen"). Your own configuration is not touched.
  Logs:      the agent's below; the backend's in $scratch/backend.log
=======================================================================
EOF
wait "$agent_pid"
