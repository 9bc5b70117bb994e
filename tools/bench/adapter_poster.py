#!/usr/bin/python3
"""A game adapter at a game's rate, for scripts/bench-footprint: posts valid room snapshots of three moving
players with a lobby to the local endpoint, RATE times a second for SECONDS, with rising sequence numbers above
every earlier packet of the session. Like the kit's libraries it keeps its connection while the answers say
keep-alive and opens a new one after an answer that says close or a failure; with --close it asks for a new
connection per packet, as adapters did before the endpoint kept connections. Runs as a process of its own, so
that its CPU time is not the program's.

    adapter_poster.py [--close] RATE SECONDS [PORT]

Prints one JSON line at the end: posts, answers by status, and the seconds it ran.
"""

import datetime
import http.client
import json
import math
import sys
import time

sys.dont_write_bytecode = True


def snapshot(sequence, t):
    now = datetime.datetime.now(datetime.timezone.utc)
    players = []
    for index, (player_id, name) in enumerate((("a", "Red"), ("b", "Blue"), ("c", "Lime"))):
        angle = t * 0.8 + index * 2.1
        players.append({
            "game_player_id": player_id, "display_name": name,
            "position": {"x": round(6 * math.cos(angle), 3), "y": round(6 * math.sin(angle), 3), "z": 0},
            "facing_radians": round(angle % (2 * math.pi), 4), "life_state": "alive", "link_state": "connected",
            "is_local_player": index == 0,
        })
    return json.dumps({
        "protocol_version": 1, "adapter_id": "among_us_pc_v1", "game_slug": "among-us", "sequence": sequence,
        "captured_at": now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z",
        "players": players,
        "lobby": {"code": "ABCD", "region": "EU", "instance_id": "0f8fad5b-d9cb-469f-a165-70867728950e"},
    }, separators=(",", ":"))


def main():
    arguments = sys.argv[1:]
    close = "--close" in arguments
    arguments = [a for a in arguments if a != "--close"]
    rate, seconds = float(arguments[0]), float(arguments[1])
    port = int(arguments[2]) if len(arguments) > 2 else 38473
    headers = {"Content-Type": "application/json"}
    if close:
        headers["Connection"] = "close"
    # http.client opens a new connection by itself when the last answer closed the old one.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connections = 0
    interval = 1.0 / rate
    first_sequence = int(time.time() * 1000) * 1000
    statuses = {}
    start = time.monotonic()
    posts = 0
    while True:
        due = start + posts * interval
        now = time.monotonic()
        if now - start >= seconds:
            break
        if due > now:
            time.sleep(due - now)
        body = snapshot(first_sequence + posts, time.monotonic() - start)
        try:
            if connection.sock is None:
                connections += 1
            connection.request("POST", "/v1/room-snapshot", body=body, headers=headers)
            answer = connection.getresponse()
            answer.read()
            statuses[answer.status] = statuses.get(answer.status, 0) + 1
        except (OSError, http.client.HTTPException) as error:
            statuses[type(error).__name__] = statuses.get(type(error).__name__, 0) + 1
            connection.close()
        posts += 1
    connection.close()
    print(json.dumps({"posts": posts, "connections": connections,
                      "statuses": {str(k): v for k, v in statuses.items()},
                      "seconds": time.monotonic() - start}), flush=True)


if __name__ == "__main__":
    main()
