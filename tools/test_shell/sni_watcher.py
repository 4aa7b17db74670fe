#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in for tray tests.

Run it on a private session bus (dbus-run-session). It owns
org.kde.StatusNotifierWatcher, starts the command after "--", waits for the
command's tray item to register, reads the item's properties and its menu over
com.canonical.dbusmenu, clicks the entries named by --click in order, and waits
for the command to exit. It prints one JSON report on standard output:

  {"item": {...}, "menu": [{"label", "enabled", "type", "visible"}, ...],
   "output": [lines the command printed], "exit_code": N, "error": "..."}

With --watch it keeps reading the item while the command runs and prints, on
standard output, one line {"type": "tray", "title": ..., "menu": [...]} at
first and at every change of the title or the menu; the command's own output
goes to standard error then, and the report follows at the end as usual.
"""
import argparse
import json
import subprocess
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []  # (bus name, object path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            self.items.append((sender, service))
        else:
            self.items.append((service, "/StatusNotifierItem"))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(
                ["%s%s" % item for item in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    return value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--click", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--watch", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (kept for the run)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()
    context = loop.get_context()
    report = {"item": None, "menu": [], "output": [], "exit_code": None, "error": None}

    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    output = report["output"]

    def read_output():
        for line in child.stdout:
            output.append(line.rstrip("\n"))
            if args.watch:
                sys.stderr.write(line)
                sys.stderr.flush()

    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()

    def pump_until(predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while context.pending():
                context.iteration(False)
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    try:
        if not pump_until(lambda: watcher.items or child.poll() is not None, args.timeout) \
                or not watcher.items:
            raise RuntimeError("no tray item registered")
        service, path = watcher.items[0]
        item = bus.get_object(service, path)
        props = plain(item.GetAll(ITEM_IFACE, dbus_interface=dbus.PROPERTIES_IFACE))
        report["item"] = {k: props.get(k) for k in
                          ("Id", "Title", "Status", "Category", "IconName", "IconThemePath", "Menu")}
        menu = dbus.Interface(bus.get_object(service, props["Menu"]), MENU_IFACE)

        layout = []

        def read_layout():
            _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            layout[:] = [(int(child_node[0]), plain(child_node[1])) for child_node in root[2]]
            return bool(layout)

        if not pump_until(read_layout, args.timeout):
            raise RuntimeError("the tray menu stayed empty")
        def entries():
            return [{
                "label": p.get("label", ""),
                "enabled": p.get("enabled", True),
                "type": p.get("type", "standard"),
                "visible": p.get("visible", True),
            } for _, p in layout]

        report["menu"] = entries()

        if args.watch:
            shown = None
            while child.poll() is None:
                try:
                    read_layout()
                    title = plain(item.Get(ITEM_IFACE, "Title",
                                           dbus_interface=dbus.PROPERTIES_IFACE))
                except dbus.DBusException:
                    break  # the item is gone with its process
                now = {"type": "tray", "title": title, "menu": entries()}
                if now != shown:
                    shown = now
                    print(json.dumps(now, ensure_ascii=False), flush=True)
                pump_until(lambda: child.poll() is not None, 0.2)
            report["menu"] = entries()

        for label in args.click:
            ids = [i for i, p in layout if p.get("label") == label]
            if not ids:
                raise RuntimeError("no menu entry %r" % label)
            seen = len(output)
            try:
                menu.Event(dbus.Int32(ids[0]), "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(0))
            except dbus.DBusException:
                pass  # the item may be gone already (quit)
            pump_until(lambda: len(output) > seen or child.poll() is not None, 1.0)
    except Exception as exc:  # reported, not raised: the test reads the report
        report["error"] = str(exc)

    try:
        report["exit_code"] = child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        report["exit_code"] = child.wait()
        report["error"] = report["error"] or "the command did not exit"
    reader.join(timeout=2)
    print(json.dumps(report, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    sys.exit(main())
