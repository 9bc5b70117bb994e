#!/usr/bin/python3
"""The endpoint answers adapters with the same bytes on Windows as on Linux (scripts/windows/test).

Two bridge harnesses, one after the other on the same port: the Linux build's, and the Windows build's under
Wine. Each gets the same table of requests, each on a connection of its own: good packets, the endpoint's limits
(the size of a head and of a body, the time a body may take), broken heads, bodies that are not JSON or not
UTF-8, packets that break a rule, a sender a web page could be, a repeated sequence number. What comes back on
each connection (status line, header fields, body, and whether the connection closed), what the harness explains
on its standard error and the backend calls it prints must be the same bytes; only the times that each run
makes itself (the session's expiry, the packets' capture times) are compared as the same kind of text.

    same_answers.py LINUX_HARNESS WINDOWS_HARNESS   (each a program that takes the harness's arguments)
"""

import datetime
import json
import re
import socket
import subprocess
import sys
import time

PORT_FREE_WAIT = 30


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def now(offset_seconds=0.0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def packet(sequence, **changes):
    body = {"protocol_version": 1, "adapter_id": "among_us_pc_v1", "game_slug": "among-us", "sequence": sequence,
            "position": {"x": 1.5, "y": 0, "z": -2}, "facing_radians": 0.5, "life_state": "alive",
            "link_state": "connected", "captured_at": now()}
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return json.dumps(body, separators=(",", ":")).encode()


def room(sequence, players):
    return json.dumps({"protocol_version": 1, "adapter_id": "among_us_pc_v1", "game_slug": "among-us",
                       "sequence": sequence, "captured_at": now(), "players": players,
                       "lobby": {"code": "ABCD", "region": "EU", "instance_id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"}},
                      separators=(",", ":")).encode()


def player(name, local=False):
    return {"game_player_id": name, "display_name": name, "position": {"x": 1, "y": 0, "z": 2},
            "is_local_player": local}


def post(path, body, headers=b"", host=b"127.0.0.1:{port}"):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\nContent-Type: application/json\r\n" + headers +
            b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def get(path, headers=b"Host: 127.0.0.1:{port}\r\n"):
    return b"GET " + path + b" HTTP/1.1\r\n" + headers + b"Connection: close\r\n\r\n"


# Each case: a name, then the request's parts, sent one after another. AWAIT_CONTINUE between two parts waits for
# the endpoint's "100 Continue"; HOLD at the end keeps the connection open without a word more (a body that stops
# arriving), where every other request ends by closing the sending side. Made anew for each run, so that the
# capture times are fresh.
AWAIT_CONTINUE = "await 100 Continue"
HOLD = "hold"

def cases():
    head = b"POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    many = b"GET /v1/status HTTP/1.1\r\nHost: localhost\r\n" + b"".join(
        b"X-Field-%d: %s\r\n" % (i, b"a" * 40) for i in range(400)) + b"\r\n"
    return [
        ("the status document", [get(b"/v1/status")]),
        ("an accepted position", [post(b"/v1/position", packet(5))]),
        ("the same sequence again", [post(b"/v1/position", packet(5))]),
        ("a lower sequence", [post(b"/v1/position", packet(4))]),
        ("an accepted room", [post(b"/v1/room-snapshot", room(6, [player("ann", True), player("bob")]))]),
        ("a room of nobody", [post(b"/v1/room-snapshot", room(7, []))]),
        ("a room of 21", [post(b"/v1/room-snapshot", room(8, [player(f"p{i}", i == 0) for i in range(21)]))]),
        ("a room with a repeated player",
         [post(b"/v1/room-snapshot", room(9, [player("ann", True), player("bob"), player("ann")]))]),
        ("an unknown path", [post(b"/v2/position", packet(10))]),
        ("a trailing slash", [get(b"/v1/status/")]),
        ("GET of a packet path", [get(b"/v1/position")]),
        ("a lower-case method", [b"get /v1/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"]),
        ("a foreign absolute target", [b"GET http://evil.example/v1/status HTTP/1.1\r\nHost: evil.example\r\n\r\n"]),
        ("an Origin", [post(b"/v1/position", packet(11), b"Origin: http://evil.example\r\n")]),
        ("Sec-Fetch-Site", [post(b"/v1/position", packet(12), b"Sec-Fetch-Site: cross-site\r\n")]),
        ("a foreign Host", [post(b"/v1/position", packet(13), host=b"evil.example:{port}")]),
        ("another port in Host", [post(b"/v1/position", packet(14), host=b"127.0.0.1:1")]),
        ("no Host", [b"GET /v1/status HTTP/1.1\r\nConnection: close\r\n\r\n"]),
        ("a head beyond 16 KiB", [get(b"/v1/status", b"Host: localhost\r\nX-Fill: " + b"a" * 17000 + b"\r\n")]),
        ("many fields beyond 16 KiB", [many]),
        ("garbage", [b"\x16\x03\x01 hello\r\n\r\n"]),
        ("a length and chunked together",
         [head + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"]),
        ("two lengths", [head + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"]),
        ("gzip before chunked", [head + b"Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"]),
        ("a chunked packet", [head + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              b"%x\r\n" % len(packet(15)) + packet(15) + b"\r\n0\r\n\r\n"]),
        ("a body beyond 64 KiB", [post(b"/v1/position", b"{" + b" " * 70000 + b"}")]),
        ("a length beyond 64 KiB, no body yet", [head + b"Content-Length: 1000000\r\n\r\n"]),
        ("an empty body", [post(b"/v1/position", b"")]),
        ("an array", [post(b"/v1/position", b"[1,2]")]),
        ("not UTF-8", [post(b"/v1/position", b'{"a":"\xff"}')]),
        ("nested too deep", [post(b"/v1/position", b"[" * 1000)]),
        ("broken JSON", [post(b"/v1/position", b'{"protocol_version":1,')]),
        ("a number too large for JSON", [post(b"/v1/position", b'{"x":1e400}')]),
        ("no adapter", [post(b"/v1/position", packet(16, adapter_id=None))]),
        ("another adapter", [post(b"/v1/position", packet(17, adapter_id="repo_pc_v1", game_slug="repo"))]),
        ("a stale packet", [post(b"/v1/position", packet(18, captured_at=now(-30)))]),
        ("a packet from the future", [post(b"/v1/position", packet(19, captured_at=now(60)))]),
        ("a time without zone", [post(b"/v1/position", packet(20, captured_at="2026-01-01T00:00:00"))]),
        ("a coordinate as text", [post(b"/v1/position", packet(21, position={"x": "1", "y": 0, "z": 0}))]),
        ("a coordinate out of range", [post(b"/v1/position", packet(22, position={"x": 1e12, "y": 0, "z": 0}))]),
        ("an unknown life state", [post(b"/v1/position", packet(23, life_state="zombie"))]),
        ("protocol version 2", [post(b"/v1/position", packet(24, protocol_version=2))]),
        ("Expect: 100-continue", [head + b"Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
                                  AWAIT_CONTINUE, b"{}"]),
        ("a body that stops arriving", [head + b"Content-Length: 40\r\nConnection: close\r\n\r\n{\"protocol", HOLD]),
        ("the status document at the end", [get(b"/v1/status")]),
    ]


def exchange(port, parts):
    """Sends the parts and returns what came back until the endpoint closed (or said nothing for 10 s)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        received = b""
        for part in parts:
            if part == AWAIT_CONTINUE:
                while b"100 Continue\r\n\r\n" not in received:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    received += chunk
            elif part != HOLD:
                try:
                    connection.sendall(part.replace(b"{port}", str(port).encode()))
                except OSError:
                    break  # the endpoint closed while the request was still being sent
        if parts[-1] != HOLD:
            try:
                connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        while True:
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                return received + b"<no end>"
            except ConnectionResetError:
                return received + b"<reset>"
            if not chunk:
                return received + b"<closed>"
            received += chunk


def run(harness, port):
    process = subprocess.Popen([harness, "--port", str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 120
    line = process.stdout.readline().decode()
    if not line.startswith(f"listening http://127.0.0.1:{port}"):
        process.kill()
        sys.exit(f"{harness} did not listen on {port}: {line!r} {process.stderr.read()!r}")
    answers = {}
    for name, parts in cases():
        answers[name] = exchange(port, parts)
    # The backend calls are printed and the last refusals explained a moment after the last answer: the harness
    # is asked to end (Ctrl-C on Windows, SIGINT on Linux) and what it wrote is read to its end.
    time.sleep(0.5)
    process.send_signal(subprocess.signal.SIGINT)
    try:
        out, err = process.communicate(timeout=max(10, deadline - time.time()))
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return answers, line.encode() + out, err


def masked(text):
    text = re.sub(rb'"session_expires_at":"[^"]*"', b'"session_expires_at":"<time>"', text)
    return re.sub(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", b"<time>", text)


def main():
    linux, windows = sys.argv[1], sys.argv[2]
    port = free_port()
    results = []
    for harness in (linux, windows):
        # The port the other run held may take a moment to be free again.
        for _ in range(PORT_FREE_WAIT * 10):
            try:
                with socket.socket() as probe:
                    probe.bind(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.1)
        results.append(run(harness, port))
    (linux_answers, linux_out, linux_err), (windows_answers, windows_out, windows_err) = results
    failures = 0
    for name, _ in cases():
        a, b = masked(linux_answers[name]), masked(windows_answers[name])
        status = a.split(b"\r\n", 1)[0].decode(errors="replace")
        if a == b:
            print(f"same   {name}: {status} ({len(a)} bytes)")
        else:
            failures += 1
            print(f"DIFFER {name}:\n  Linux:   {a[:400]!r}\n  Windows: {b[:400]!r}")
    for what, a, b in (("standard output (backend calls)", linux_out, windows_out),
                       ("standard error (answers and explanations)", linux_err, windows_err)):
        a, b = masked(a), masked(b)
        if a == b:
            print(f"same   {what}: {len(a.splitlines())} lines")
        else:
            failures += 1
            a_lines, b_lines = a.splitlines(), b.splitlines()
            first = next((i for i in range(max(len(a_lines), len(b_lines)))
                          if i >= len(a_lines) or i >= len(b_lines) or a_lines[i] != b_lines[i]), None)
            print(f"DIFFER {what} from line {first}:\n  Linux:   {a_lines[first:first + 3]!r}\n"
                  f"  Windows: {b_lines[first:first + 3]!r}")
    print(f"{len(cases()) + 2 - failures} of {len(cases()) + 2} the same")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
