#!/usr/bin/env python3
"""The Python library under the kit's behaviour tests: one command a line on stdin, one event a line on stdout
(tab-separated, texts %-escaped in commands). The C# and C drivers beside it speak the same lines, so that one
table of cases holds all three libraries to the same behaviour. See behaviour.test.mjs."""

import os
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "sdk", "python"))
from pelto_adapter import Lobby, PeltoAdapter, Player  # noqa: E402

out_lock = threading.Lock()


def say(*fields):
    with out_lock:
        sys.stdout.write("\t".join(str(f) for f in fields) + "\n")
        sys.stdout.flush()


def on_refusal(r):
    say("refusal", r.status, r.error, r.key_path or "-", r.repeated, r.message, r.detail or "-")


def number(text):
    return float(text)


def main():
    adapter = None
    players = []
    lobby = None
    last = None
    room = ([], None)
    for line in sys.stdin:
        fields = [urllib.parse.unquote(f) for f in line.rstrip("\n").split("\t")]
        command = fields[0]
        if command == "open":
            interval = int(fields[3])
            options = {"port": int(fields[2]), "on_refusal": on_refusal}
            if interval:
                options["min_interval"] = interval / 1000.0
            adapter = PeltoAdapter(fields[1], **options)
            say("opened")
        elif command in ("position", "room"):
            last = fields
            if command == "room":
                room, players, lobby = (players, lobby), [], None
            report(adapter, fields, room)
        elif command == "player":
            players.append(Player(fields[1], fields[2], number(fields[3]), number(fields[4]), number(fields[5]),
                                  None if fields[6] == "-" else number(fields[6]), fields[7], fields[8],
                                  fields[9] == "1"))
        elif command == "lobby":
            lobby = Lobby(fields[1], fields[2], fields[3])
        elif command == "repeat":
            # The last report again and again, as a game loop would; its room stays as it was.
            count, interval = int(fields[1]), int(fields[2]) / 1000.0
            for _ in range(count):
                report(adapter, last, room, quiet=True)
                time.sleep(interval)
            say("repeated", count)
        elif command == "flush":
            say("flush", 1 if adapter.flush(int(fields[1]) / 1000.0) else 0)
        elif command == "session":
            deadline = time.monotonic() + int(fields[1]) / 1000.0
            while adapter.session is None and time.monotonic() < deadline:
                time.sleep(0.01)
            say("session", 0 if adapter.session is None else 1)
        elif command == "stats":
            say("stats", "accepted=%d" % adapter.accepted_count, "replaced=%d" % adapter.replaced_count,
                "connections=%d" % adapter.connections_opened, "session=%d" % (adapter.session is not None))
        elif command == "close":
            started = time.perf_counter()
            adapter.close()
            say("closed", int((time.perf_counter() - started) * 1000))
            return


def report(adapter, fields, room, quiet=False):
    started = time.perf_counter()
    if fields[0] == "position":
        stored = adapter.update_position(number(fields[1]), number(fields[2]), number(fields[3]),
                                         facing_radians=None if fields[4] == "-" else number(fields[4]),
                                         life_state=fields[5], link_state=fields[6])
    else:
        stored = adapter.update_room(list(room[0]), lobby=room[1])
    took = int((time.perf_counter() - started) * 1e6)
    if not quiet:
        say("update", "ok" if stored else "refused", took)


main()
