#!/usr/bin/env python3
"""Example adapter: plays a small moving scene and reports it to PELTO VARAREV.

    example_adapter.py --game repo       # one player walking a circle ("repo_pc_v1", positions)
    example_adapter.py --game among-us   # four players and a lobby ("among_us_pc_v1", room snapshots)

Runs for --packets reports or --seconds, whichever ends first (Ctrl-C or SIGTERM end it early), then
waits for the last report to be answered and prints a summary: reports made, reports replaced by a newer
one before they were sent (the library sends only the newest), packets accepted, refusals told. --offset
moves the scene along x (beyond 1,000,000 the program refuses it); --refusal-delay-ms makes the refusal
callback take longer, like a slow log.
"""

import argparse
import locale
import math
import os
import signal
import sys
import threading
import time
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pelto_adapter import DEFAULT_PORT, Lobby, PeltoAdapter, Player  # noqa: E402

ADAPTERS = {"repo": "repo_pc_v1", "among-us": "among_us_pc_v1"}
CREW = [("p-red", "Red"), ("p-blue", "Blue"), ("p-lime", "Lime"), ("p-pink", "ピンク")]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--game", choices=sorted(ADAPTERS), default="repo")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--packets", type=int, default=100, help="reports to make; 0: no limit")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--interval-ms", type=int, default=40)
    parser.add_argument("--offset", type=float, default=0.0,
                        help="moves the scene along x (beyond 1,000,000 the program refuses it)")
    parser.add_argument("--refusal-delay-ms", type=int, default=0,
                        help="the refusal callback takes this much longer, like a slow log")
    options = parser.parse_args()

    # Like a game that follows the user's locale: the library's numbers must not.
    locale.setlocale(locale.LC_ALL, "")
    print("decimal point: %s" % locale.localeconv()["decimal_point"], flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    refusals = []

    def refused(refusal):
        # "400 invalid_packet: Position is out of range. (at position.x: 2000012.5 is beyond ...)"
        print("refused %s" % refusal, file=sys.stderr, flush=True)
        time.sleep(options.refusal_delay_ms / 1000.0)
        refusals.append(refusal)

    # One instance id per lobby, made when the adapter finds itself in a new lobby and kept while it lives.
    lobby = Lobby(code="QWERTY", region="Europe", instance_id=str(uuid.uuid4()))
    reports = 0
    started = time.monotonic()
    with PeltoAdapter(ADAPTERS[options.game], port=options.port, on_refusal=refused) as adapter:
        # A reading the game has not filled in yet: refused at once, it never leaves the library.
        if not adapter.update_position(float("nan"), 0.0):
            print("a position that is not finite is refused", flush=True)
        while not stop.is_set() and (options.packets == 0 or reports < options.packets):
            t = time.monotonic() - started
            if t > options.seconds:
                break
            if options.game == "repo":
                # R.E.P.O. is a Unity game: y is up, the ground is x and z. The player walks a circle on it and
                # looks where it walks; the game's yaw is in degrees, 0 towards +z and 90 towards +x.
                angle = 0.8 * t
                yaw_degrees = math.degrees(math.atan2(-math.sin(angle), math.cos(angle)))
                adapter.update_position(options.offset + 12.5 + 3.75 * math.cos(angle), 1.25, -4.25 + 3.75 * math.sin(angle),
                                        facing_radians=math.radians(90 - yaw_degrees), life_state="alive")
            else:
                # Among Us is flat: its ground is x and y, and a facing is the angle of the way a player walks,
                # from +x towards +y: math.atan2(vy, vx) of its velocity.
                players = [Player(pid, name, x=options.offset + 2.5 * math.cos(0.5 * t + i), y=-1.75 + 2.5 * math.sin(0.5 * t + i),
                                  facing_radians=math.atan2(math.cos(0.5 * t + i), -math.sin(0.5 * t + i)),
                                  life_state="dead" if i == 3 else "alive", is_local_player=(i == 0))
                           for i, (pid, name) in enumerate(CREW)]
                adapter.update_room(players, lobby=lobby)
            reports += 1
            stop.wait(options.interval_ms / 1000.0)
        last_accepted = adapter.flush(3.0)
        # The last report's refusal, if any, has been told by now.
        told = len(refusals)
        replaced = adapter.replaced_count
        accepted = adapter.accepted_count
        sequence = adapter.last_accepted_sequence
    print("reports %d, replaced before sending %d, accepted %d, refusals told %d, last accepted sequence %s"
          % (reports, replaced, accepted, told, sequence), flush=True)
    return 0 if accepted > 0 and (last_accepted or stop.is_set()) else 1


if __name__ == "__main__":
    sys.exit(main())
