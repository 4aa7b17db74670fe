#!/usr/bin/python3
"""Idle figures of a real agent against the development backend: the session
poll's round trip and the agent's CPU use with a 1 s poll.

    tools/latency/poll_idle.py [--agent build/src/app/quorin-agent] [--seconds 30]

Starts the test backend (fresh CA) and a virtual screen, starts the agent with
QUORIN_SESSION_POLL_SECS=1 in a fresh home, waits until it is enrolled and
polling, then for --seconds samples /proc/<pid>/stat and the backend's request
records. Prints:

  poll round trip: the median gap between two polls' arrivals minus the 1 s
    period (the poll sleeps after each answer, so the gap is period + one
    whole poll: client set-up, connection, TLS, request and answer);
  agent log: the median of the agent's own "request finished" timings for the
    poll (when its log has them);
  idle CPU: user + system time of the agent process over the window, in % of
    one core.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
POLL = "/api/agent/sessions/poll"


CONTROL_TOKEN = ""


def control(port, path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     headers={"Authorization": f"Bearer {CONTROL_TOKEN}"})
    with urllib.request.urlopen(request, timeout=10) as r:
        return json.loads(r.read().decode())


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default=os.path.join(ROOT, "build/src/app/quorin-agent"))
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quorin-poll-idle-")
    procs = []
    pid = None
    try:
        backend = subprocess.Popen(
            ["/usr/bin/python3", "-u", os.path.join(ROOT, "tools/test_backend/server.py"),
             "--ca-out", os.path.join(work, "ca.pem")],
            stdout=subprocess.PIPE, text=True)
        procs.append(backend)
        ready = backend.stdout.readline()
        ports = dict(re.findall(r"(\w+_port)=(\d+)", ready))
        if "https_port" not in ports:
            sys.exit(f"poll_idle: the backend did not start: {ready!r}")
        base = f"https://127.0.0.1:{ports['https_port']}"
        control_port = int(ports["control_port"])
        global CONTROL_TOKEN
        CONTROL_TOKEN = re.search(r"control_token=(\S+)", ready).group(1)

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(write_fd)
        display = b""
        while not display.endswith(b"\n"):  # Xvfb writes the number, then a line feed
            chunk = os.read(read_fd, 64)
            if not chunk:
                sys.exit("poll_idle: Xvfb did not start")
            display += chunk
        display = display.decode().strip()
        os.close(read_fd)

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ)
        for key in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(key, None)
        env.update({
            "HOME": home, "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "LOCALAPPDATA": os.path.join(home, "appdata"),
            "DISPLAY": f":{display}", "NO_COLOR": "1",
            # No accessibility bus: it would outlive the run.
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
            "QUORIN_API_BASE_URL": base, "QUORIN_SITE_URL": base,
            "QUORIN_EXTRA_CA_FILE": os.path.join(work, "ca.pem"),
            "QUORIN_SESSION_POLL_SECS": "1",
            "QUORIN_LOG": "info,quorin_agent::http=debug",
        })
        log_path = os.path.join(work, "agent.log")
        log_file = open(log_path, "w")
        agent = subprocess.Popen(["dbus-run-session", "--", args.agent], env=env,
                                 stdout=log_file, stderr=subprocess.STDOUT)
        procs.append(agent)

        # The agent process itself (dbus-run-session's child).
        deadline = time.time() + 120
        while time.time() < deadline and pid is None:
            out = subprocess.run(["pgrep", "-P", str(agent.pid)], capture_output=True, text=True)
            for candidate in out.stdout.split():
                # Its name, not /proc/<pid>/exe: the agent makes itself
                # non-dumpable, and then only root may read its exe link.
                try:
                    with open(f"/proc/{candidate}/comm") as f:
                        if f.read().strip() == "quorin-agent":
                            pid = int(candidate)
                except OSError:
                    pass
            time.sleep(0.2)
        while time.time() < deadline and len(
                control(control_port, f"/requests?path={POLL}")["requests"]) < 5:
            if agent.poll() is not None:
                sys.exit("poll_idle: the agent exited; its log: " + log_path)
            time.sleep(0.5)
        if pid is None:
            sys.exit("poll_idle: the agent did not start polling; its log: " + log_path)

        time.sleep(2)  # past start-up
        start_cpu, start_wall = cpu_seconds(pid), time.time()
        time.sleep(args.seconds)
        cpu = cpu_seconds(pid) - start_cpu
        wall = time.time() - start_wall

        times = [r["time"] for r in control(control_port, f"/requests?path={POLL}")["requests"]
                 if start_wall <= r["time"] <= start_wall + wall]
        gaps = [(b - a) * 1000 - 1000 for a, b in zip(times, times[1:])]
        logged = []
        with open(log_path) as f:
            for line in f:
                if "request finished" in line and POLL in line:
                    m = re.search(r"elapsed_ms=([0-9.]+)", line)
                    if m:
                        logged.append(float(m.group(1)))
        print(f"agent: {args.agent}")
        print(f"polls in the window: {len(times)} over {wall:.1f} s")
        if gaps:
            print(f"poll round trip (arrival gaps - 1 s): median {statistics.median(gaps):.1f} ms, "
                  f"min {min(gaps):.1f} ms, max {max(gaps):.1f} ms")
        if logged:
            print(f"poll round trip (agent log): median {statistics.median(logged):.2f} ms "
                  f"over {len(logged)} polls")
        print(f"idle CPU: {100 * cpu / wall:.2f} % of a core ({cpu:.2f} s in {wall:.1f} s)")
        with open("/proc/loadavg") as f:
            print(f"load average: {f.read().split()[0]}")
    finally:
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
            # dbus-run-session ends its bus (and what the bus started) once the
            # agent has gone: let it, rather than stopping it.
            try:
                procs[-1].wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if os.environ.get("POLL_IDLE_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
