"""Drives the agent's page through the accessibility tree (AT-SPI), the way an
assistive tool sees it. Run under dbus-run-session with Debian's Python:

    page_driver.py AGENT [ARGS...]

Starts the agent as its child, then answers one command per line on stdin:

    wait-text SECONDS REGEX   -> "OK <text>" once an element's text matches
    press SECONDS NAME        -> "OK" once a shown push button NAME was pressed
    absent SECONDS NAME       -> "OK" once no push button NAME is shown
    enabled SECONDS yes|no NAME -> "OK" once a shown element NAME (any role;
                                 "@password" for the first password field)
                                 is enabled (yes) or disabled (no)
    quit                      -> ends the agent and the driver

Anything that does not happen in time answers "TIMEOUT". Hidden elements
(display: none) are not in the tree, so a found button is a shown one.
"""

import os
import re
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def agent_app(pid):
    """The agent's application, its tree read afresh: the driver listens to no
    change events, and a cached tree may still hold the page of a web process
    WebKit has since replaced (an empty tree, or names no longer on the bus)."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                app.clear_cache()
                return app
        except Exception:
            continue
    return None


def nodes(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from nodes(child, depth + 1)


def text_of(node):
    try:
        if "Text" not in node.get_interfaces():
            return ""
        text = Atspi.Text.get_text(node, 0, -1)
        if text:
            return text
    except Exception:
        pass
    return ""


def until(seconds, probe):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            found = probe()
        except Exception:
            found = None
        if found is not None:
            return found
        time.sleep(0.1)
    return None


def accessibility_up(seconds):
    """Starts the session's accessibility bus and registry (the first call to
    them starts both) and waits until the registry answers."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            Atspi.get_desktop(0).get_child_count()
            return True
        except Exception:
            time.sleep(0.1)
    return False


def main():
    # Up before the agent starts: its toolkit joins the accessibility bus once,
    # as it starts, and on a loaded machine a bus still starting up then left
    # the agent off it for good (an empty tree, every wait in vain).
    if not accessibility_up(30):
        print("page_driver: the accessibility registry did not answer", file=sys.stderr, flush=True)
    agent = subprocess.Popen(sys.argv[1:], stdout=sys.stderr, stderr=sys.stderr)
    out = sys.stdout

    def find_named(name):
        for n in nodes(agent_app(agent.pid)):
            if name == "@password":
                if n.get_role() == Atspi.Role.PASSWORD_TEXT:
                    return n
            elif n.get_name() == name:
                return n
        return None

    def find_button(name):
        app = agent_app(agent.pid)
        for n in nodes(app):
            if n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() == name:
                return n
        return None

    try:
        for line in sys.stdin:
            parts = line.rstrip("\n").split(" ", 2)
            verb = parts[0]
            if verb == "quit":
                break
            seconds = float(parts[1])
            arg = parts[2] if len(parts) > 2 else ""
            if verb == "wait-text":
                pattern = re.compile(arg)

                def probe():
                    for n in nodes(agent_app(agent.pid)):
                        t = text_of(n)
                        if pattern.search(t):
                            return t
                    return None

                found = until(seconds, probe)
                if found is None:
                    # What the page showed instead, and how long one look at it took.
                    began = time.monotonic()
                    try:
                        app = agent_app(agent.pid)
                        tree = list(nodes(app)) if app is not None else []
                        shown = ([t for t in (text_of(n) for n in tree) if t.strip()] if app is not None
                                 else ["(the agent is not on the accessibility bus)"])
                        if app is not None and not shown:
                            shown = [f"(no text in {len(tree)} elements: "
                                     f"{[n.get_role_name() for n in tree[:12]]})"]
                    except Exception as e:
                        shown = [f"(the accessibility tree did not answer: {e})"]
                    print(f"page_driver: no text matched {arg!r}; the page showed {shown[:15]} "
                          f"(read in {time.monotonic() - began:.1f} s)", file=sys.stderr, flush=True)
                out.write(("OK " + found if found is not None else "TIMEOUT") + "\n")
            elif verb == "press":
                def press():
                    b = find_button(arg)
                    # A disabled button ignores the press: wait until it takes it.
                    if b is None or not b.get_state_set().contains(Atspi.StateType.ENABLED):
                        return None
                    Atspi.Action.do_action(b, 0)
                    return True

                out.write("OK\n" if until(seconds, press) else "TIMEOUT\n")
            elif verb == "enabled":
                wanted, _, name = arg.partition(" ")

                def settled():
                    n = find_named(name)
                    if n is None:
                        return None
                    enabled = n.get_state_set().contains(Atspi.StateType.ENABLED)
                    return True if enabled == (wanted == "yes") else None

                out.write("OK\n" if until(seconds, settled) else "TIMEOUT\n")
            elif verb == "absent":
                gone = until(seconds, lambda: True if find_button(arg) is None else None)
                out.write("OK\n" if gone else "TIMEOUT\n")
            else:
                out.write("ERROR unknown command\n")
            out.flush()
    finally:
        agent.terminate()
        try:
            agent.wait(5)
        except subprocess.TimeoutExpired:
            agent.kill()


if __name__ == "__main__":
    main()
