"""Client for the PELTO VARAREV adapter endpoint (http://127.0.0.1:38473).

A game adapter reports what it reads from the game; a background thread finds the program's session,
posts the newest report on one kept connection and keeps going across program restarts and new
sessions. Standard library only, Python 3.8 or later.

    from pelto_adapter import PeltoAdapter

    with PeltoAdapter("repo_pc_v1", on_refusal=print) as adapter:
        while game_running():
            x, y, z = read_player()            # the game's own axes: in R.E.P.O. y is up
            adapter.update_position(x, y, z, facing_radians=math.radians(90 - yaw_degrees), life_state="alive")
            sleep(1 / 30)

Reporting never blocks: ``update_position`` and ``update_room`` store the report and return. Only the
newest report is sent; older ones that were not sent yet are dropped, as the program itself does.
"""

import errno
import json
import math
import re
import select
import socket
import threading
import time
from dataclasses import dataclass, replace
from datetime import datetime, timezone
from typing import Callable, Dict, List, Optional, Sequence, Tuple

__all__ = ["DEFAULT_PORT", "Lobby", "PeltoAdapter", "Player", "Refusal", "Session"]

DEFAULT_PORT = 38473
PROTOCOL_VERSION = 1

# The literal address, never "localhost": a name lookup costs time, and a system may answer it from another
# program on ::1 (the endpoint holds [::1]:38473 too only where the system has IPv6).
_HOST = "127.0.0.1"
_REQUEST_TIMEOUT = 2.0
# Every wait on the network is cut into slices this long, so that close() ends the sender within one slice
# whatever the program does (accepts and never answers, or answers a byte now and then).
_SLICE = 0.05
# A kept connection idle this long is closed by this side: the endpoint closes its own after 5 s, and a
# request written into a connection the endpoint is closing would be lost.
_IDLE_LIMIT = 4.0
_ANSWER_LIMIT = 65536
_BACKOFF_FIRST = 0.5
_BACKOFF_LAST = 5.0
# The endpoint refuses a capture more than 20 s old; a report that waited this long is not sent.
_REPORT_MAX_AGE = 15.0
# A refusal of one kind is told at most once in this time: two adapters on one session meet 409 many times a
# second, and the author needs to hear it once.
_RETELL_AFTER = 5.0
_LIFE_STATES = ("alive", "dead", "unknown")
_LINK_STATES = ("connected", "disconnected")
_EXPIRY = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?Z$")
_IN_PROGRESS = {errno.EINPROGRESS, errno.EWOULDBLOCK, errno.EAGAIN, errno.EALREADY, 10035}  # 10035: Winsock's


@dataclass(frozen=True)
class Refusal:
    """Something the endpoint refused, or why nothing could be sent.

    status: the HTTP status of the answer (400, 404, 409, 410, 500...), or 0 when there was no answer or
    the library itself held the report back. error: the endpoint's error code ("invalid_packet",
    "sequence_not_newer", "session_expired"...) or one of the library's own ("unreachable",
    "adapter_mismatch", "unsupported_protocol", "room_snapshot_unsupported", "bad_answer",
    "invalid_argument" for a report not stored, "sent_as_read" for a value sent as the endpoint reads it).
    message: the endpoint's message when it gave one, word for word (e.g. "Position is out of range."),
    else a description. key_path: where in the packet, when the library can tell
    ("players[5].game_player_id"), else "". detail: what the library found there, else "". repeated: how
    many refusals of this kind came since it was last told (they are told once in a few seconds).
    """

    status: int
    error: str
    message: str
    key_path: str = ""
    detail: str = ""
    repeated: int = 0

    def __str__(self) -> str:
        text = "%d %s: %s" % (self.status, self.error, self.message)
        if self.key_path or self.detail:
            text += " (at %s%s)" % (self.key_path or "the packet", ": " + self.detail if self.detail else "")
        if self.repeated:
            text += " [%d more since last told]" % self.repeated
        return text


@dataclass(frozen=True)
class Session:
    """The program's current session, as its status document tells it."""

    adapter_id: str
    game_slug: str
    session_expires_at: str
    room_snapshot_supported: bool


@dataclass
class Player:
    """One player of a room snapshot. life_state: "alive", "dead" or "unknown"; link_state: "connected"
    or "disconnected". game_player_id: the game's id of the player, the same for the whole life of the room
    (see the guide)."""

    game_player_id: str
    display_name: str
    x: float
    y: float
    z: float = 0.0
    facing_radians: Optional[float] = None
    life_state: str = "unknown"
    link_state: str = "connected"
    is_local_player: bool = False


@dataclass
class Lobby:
    """The lobby of a room snapshot: code of 4 or 6 capital letters, server region, and a UUID made once
    per lobby and kept while the lobby lives."""

    code: str
    region: str
    instance_id: str


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _utc_text(unix_seconds: float) -> str:
    """YYYY-MM-DDTHH:MM:SS.mmmZ, digits only: no locale plays a part."""
    millis = int(math.floor(unix_seconds * 1000.0))
    moment = datetime.fromtimestamp(millis // 1000, timezone.utc)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
        moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second, millis % 1000)


def _expired(expires_at: str) -> bool:
    match = _EXPIRY.match(expires_at)
    if not match:
        return False  # unreadable: let the endpoint say so
    year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
    fraction = float("0." + match.group(7)) if match.group(7) else 0.0
    try:
        moment = datetime(year, month, day, hour, minute, second, tzinfo=timezone.utc).timestamp() + fraction
    except ValueError:
        return False
    return moment <= time.time()


def _show(value) -> str:
    """A value as the refusals name it: texts in double quotes, as JSON writes them."""
    return json.dumps(value, ensure_ascii=False) if isinstance(value, str) else repr(value)


def _invalid(key_path: str, detail: str) -> Refusal:
    return Refusal(0, "invalid_argument", "The report was not stored.", key_path, detail)


class _Problem(Exception):
    """A report that cannot be stored; carries its refusal."""

    def __init__(self, refusal: Refusal):
        super().__init__(refusal.message)
        self.refusal = refusal


def _number(value, key_path: str) -> float:
    if not _is_number(value):
        raise _Problem(_invalid(key_path, "%s is not a number" % _show(value)))
    number = float(value)
    if not math.isfinite(number):
        # JSON has no NaN or infinity: such a reading never leaves the library.
        raise _Problem(_invalid(key_path, "%s is not a finite number"
                                % ("NaN" if math.isnan(number) else "Infinity" if number > 0 else "-Infinity")))
    return number


def _state(value, words: Tuple[str, ...], key_path: str, notices: List[Refusal]) -> str:
    """A state word as the endpoint reads it: an exact word of its list, anything else the first word's
    reading ("unknown" for life_state, "connected" for link_state), told as a notice (as every refusal: once,
    then at most once in _RETELL_AFTER while it goes on)."""
    if value in words:
        return value
    fallback = words[-1] if words is _LIFE_STATES else words[0]
    if value is not None:
        notices.append(Refusal(0, "sent_as_read", "%s %s is not one of %s: sent as \"%s\", as the endpoint reads it."
                               % (key_path, _show(value), ", ".join(words), fallback), key_path,
                               "%s sent as \"%s\"" % (_show(value), fallback)))
    return fallback


def _capture_text(captured_at) -> str:
    """captured_at as UTC text: None is now, a number Unix seconds, a datetime must carry its zone (a naive one
    could be local time or UTC)."""
    if captured_at is None:
        return _utc_text(time.time())
    if isinstance(captured_at, datetime):
        if captured_at.tzinfo is None:
            raise _Problem(_invalid("captured_at", "a datetime without a zone could be local time or UTC "
                                                   "(datetime.now(timezone.utc) has one)"))
        return _utc_text(captured_at.timestamp())
    return _utc_text(_number(captured_at, "captured_at"))


def _pose(prefix: str, x, y, z, facing, life, link, notices: List[Refusal]) -> dict:
    fields = {"position": {"x": _number(x, prefix + "position.x"), "y": _number(y, prefix + "position.y"),
                           "z": _number(z, prefix + "position.z")}}
    if facing is not None:
        fields["facing_radians"] = _number(facing, prefix + "facing_radians")
    fields["life_state"] = _state(life, _LIFE_STATES, prefix + "life_state", notices)
    fields["link_state"] = _state(link, _LINK_STATES, prefix + "link_state", notices)
    return fields


# ---- where a refused packet breaks the endpoint's rule ----

_UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
_PLAYER_ID = re.compile(r"^[A-Za-z0-9_-]{1,40}$")
_MAX_COORDINATE = 1000000.0
_MAX_FACING = 3141.592653589793


def _has_control(text: str) -> bool:
    return any(ord(c) <= 0x1F or 0x7F <= ord(c) <= 0x9F for c in text)


def _blank(text: str) -> bool:
    # The endpoint trims Unicode white space; str.strip() knows the same characters and U+FEFF is added.
    return not text.strip().strip("\ufeff")


def _locate(packet: dict, message: str, sent_at: float) -> Tuple[str, str]:
    """The key path of the first value of the packet that breaks the rule the endpoint's message names, and
    what is there; ("", "") when the library cannot tell."""
    players = packet.get("players") or []
    poses = [("", packet)] if "position" in packet else [("players[%d]." % i, p) for i, p in enumerate(players)]
    if message == "Position is out of range.":
        for prefix, pose in poses:
            for axis in ("x", "y", "z"):
                value = pose["position"][axis]
                if abs(value) > _MAX_COORDINATE:
                    return prefix + "position." + axis, "%r is beyond -1000000 to 1000000" % value
    if message == "Facing is out of range.":
        for prefix, pose in poses:
            if abs(pose.get("facing_radians", 0.0)) > _MAX_FACING:
                return prefix + "facing_radians", "%r is beyond 1000 pi (3141.59) either way" % pose["facing_radians"]
    if message == "Position packet is stale.":
        return "captured_at", "%s, sent %.1f s later" % (packet["captured_at"], sent_at - _parse_utc(packet["captured_at"]))
    if message == "A room must contain 1 to 20 players.":
        return "players", "%d players" % len(players)
    for key in ("game_player_id", "display_name"):
        if message == key + " is invalid.":
            for i, player in enumerate(players):
                if _blank(player[key]) or len(player[key].encode("utf-16-le")) > 400:
                    return "players[%d].%s" % (i, key), "%s is blank or longer than 200" % _show(player[key])
    if message == "Invalid or duplicate player identity.":
        seen: Dict[str, int] = {}
        for i, player in enumerate(players):
            identity, name = player["game_player_id"].strip(), player["display_name"].strip()
            if not _PLAYER_ID.match(identity):
                return ("players[%d].game_player_id" % i,
                        "%s is not 1 to 40 of A-Z a-z 0-9 _ -" % _show(identity))
            if identity in seen:
                return ("players[%d].game_player_id" % i,
                        "%s is also the id of players[%d]" % (_show(identity), seen[identity]))
            if len(name) > 40 or _has_control(name):
                return ("players[%d].display_name" % i,
                        "%s has more than 40 characters or a control character" % _show(name))
            seen[identity] = i
    if message == "Multiple local players.":
        local = [i for i, player in enumerate(players) if player["is_local_player"]]
        if len(local) > 1:
            return "players[%d].is_local_player" % local[1], "players[%d] is marked local too" % local[0]
    lobby = packet.get("lobby")
    if lobby is not None:
        for key in ("code", "region", "instance_id"):
            if message == key + " is invalid." and _blank(lobby[key]):
                return "lobby." + key, "%s is blank" % _show(lobby[key])
        if message == "Invalid room code, region or instance.":
            code, region, instance = lobby["code"].strip(), lobby["region"].strip(), lobby["instance_id"].strip()
            if not re.match(r"^([A-Z]{4}|[A-Z]{6})$", code):
                return "lobby.code", "%s is not 4 or 6 capital letters A-Z" % _show(code)
            if len(region) > 80 or _has_control(region):
                return "lobby.region", "%s has more than 80 characters or a control character" % _show(region)
            if not _UUID.match(instance) or instance == "00000000-0000-0000-0000-000000000000":
                return "lobby.instance_id", "%s is not a UUID, or is the nil UUID" % _show(instance)
    return "", ""


def _parse_utc(text: str) -> float:
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


# ---- one kept HTTP/1.1 connection ----

class _Failed(Exception):
    pass


class _Cut(_Failed):
    """The exchange was given up because the adapter is closing: not a sign of the endpoint."""


class _Answer:
    __slots__ = ("status", "document", "keep")

    def __init__(self, status: int, document: Optional[dict], keep: bool):
        self.status = status
        self.document = document
        self.keep = keep


class _Link:
    """The connection to the endpoint: one request at a time on a kept HTTP/1.1 connection, a new one when
    the endpoint said it closes, closed it meanwhile, or an exchange failed. A request is written again
    only when none of its bytes left on a connection that turned out closed: never a packet twice."""

    def __init__(self, port: int, closing: Callable[[], bool]):
        self._port = port
        self._closing = closing
        self._sock: Optional[socket.socket] = None
        self._last_used = 0.0
        self.connections = 0  # opened so far, for tests and curious authors
        self.cut_by_close = False  # the last exchange failed only because close() was called

    def close(self) -> None:
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
            self._sock = None

    def request(self, method: str, path: str, body: Optional[bytes] = None) -> Tuple[Optional[_Answer], bool]:
        """(answer or None, whether any byte of it was written before the exchange failed)."""
        self._drop_if_stale()
        reused = self._sock is not None
        answer, wrote = self._exchange(method, path, body)
        if answer is None and reused and not wrote and not self._closing():
            # The kept connection ended before any byte of this request left: nothing to fear in writing it
            # once on a new one.
            answer, wrote = self._exchange(method, path, body)
        return answer, wrote

    def _drop_if_stale(self) -> None:
        if self._sock is None:
            return
        if time.monotonic() - self._last_used > _IDLE_LIMIT:
            self.close()
            return
        # Readable while idle: the endpoint closed it, or sent what nobody asked for. Either way it is done.
        try:
            readable, _, broken = select.select([self._sock], [], [self._sock], 0)
        except (OSError, ValueError):
            readable, broken = [True], []
        if readable or broken:
            self.close()

    def _wait(self, writing: bool, deadline: float) -> None:
        sock = self._sock
        while True:
            if self._closing():
                raise _Cut("closing")
            left = deadline - time.monotonic()
            if left <= 0:
                raise _Failed("timed out")
            readable, writable, broken = select.select([] if writing else [sock], [sock] if writing else [],
                                                       [sock], min(left, _SLICE))
            if readable or writable or broken:
                return

    def _connect(self, deadline: float) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock = sock
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        code = sock.connect_ex((_HOST, self._port))
        if code != 0:
            if code not in _IN_PROGRESS:
                raise _Failed("refused")
            self._wait(True, deadline)
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                raise _Failed("refused")
        self.connections += 1

    def _exchange(self, method: str, path: str, body: Optional[bytes]) -> Tuple[Optional[_Answer], bool]:
        deadline = time.monotonic() + _REQUEST_TIMEOUT
        head = "%s %s HTTP/1.1\r\nHost: %s:%d\r\n" % (method, path, _HOST, self._port)
        if body is not None:
            head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
        data = (head + "\r\n").encode("ascii") + (body or b"")
        written = 0
        self.cut_by_close = False
        try:
            if self._sock is None:
                self._connect(deadline)
            while written < len(data):
                self._wait(True, deadline)
                try:
                    written += self._sock.send(data[written:])
                except (BlockingIOError, InterruptedError):
                    pass
            answer = self._read_answer(deadline)
        except (OSError, _Failed, ValueError) as failure:
            self.cut_by_close = isinstance(failure, _Cut)
            self.close()
            return None, written > 0
        self._last_used = time.monotonic()
        if not answer.keep:
            self.close()
        return answer, True

    def _receive(self, deadline: float) -> bytes:
        while True:
            self._wait(False, deadline)
            try:
                chunk = self._sock.recv(16384)
            except (BlockingIOError, InterruptedError):
                continue
            if not chunk:
                raise _Failed("closed")
            return chunk

    def _read_answer(self, deadline: float) -> _Answer:
        received = b""
        while b"\r\n\r\n" not in received:
            if len(received) > _ANSWER_LIMIT:
                raise _Failed("head too long")
            received += self._receive(deadline)
        head, _, rest = received.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status_line = lines[0].split(" ", 2)
        if len(status_line) < 2 or not status_line[0].startswith("HTTP/1.") or not status_line[1].isdigit():
            raise _Failed("not HTTP")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        tokens = [token.strip().lower() for token in headers.get("connection", "").split(",")]
        keep = ("keep-alive" in tokens) if status_line[0] == "HTTP/1.0" else ("close" not in tokens)
        length = headers.get("content-length")
        if length is not None and length.isdigit() and int(length) <= _ANSWER_LIMIT:
            while len(rest) < int(length):
                rest += self._receive(deadline)
            if len(rest) > int(length):
                keep = False  # bytes nobody asked for: the next answer could not be told from them
            body = rest[:int(length)]
        else:
            # No length to go by (the endpoint always gives one): the answer ends with the connection.
            keep = False
            try:
                while len(rest) <= _ANSWER_LIMIT:
                    rest += self._receive(deadline)
            except _Failed:
                pass
            body = rest
        try:
            document = json.loads(body.decode("utf-8"))
        except ValueError:
            document = None
        return _Answer(int(status_line[1]), document if isinstance(document, dict) else None, keep)


class _Report:
    __slots__ = ("route", "fields", "notices", "reported", "generation")

    def __init__(self, route: str, fields: dict, notices: List[Refusal], generation: int):
        self.route = route
        self.fields = fields
        self.notices = notices
        self.reported = time.monotonic()
        self.generation = generation


_NOT_NEWER = Refusal(409, "sequence_not_newer",
                     "The sequence number was not newer than the last one the program accepted.")
_EXPIRED = Refusal(410, "session_expired", "The program's session has expired; waiting for a new one.")


class PeltoAdapter:
    """Posts the newest report of a game adapter to PELTO VARAREV from a background thread.

    adapter_id: the adapter this program is ("repo_pc_v1", "among_us_pc_v1"); reports are sent only
    while the program's session is for it. on_refusal: called with a Refusal on the sender thread (keep
    it short; what it raises is ignored); a refusal of one kind (status, error, message and key path) is
    told once, and again only after something else happened and a few seconds passed. min_interval: the
    least time between two posts, in seconds: 0.05 sends at most 20 packets a second, the newest report
    each time. The sender starts at once; close() (or leaving a with block) stops it.
    """

    def __init__(self, adapter_id: str, *, port: int = DEFAULT_PORT,
                 on_refusal: Optional[Callable[[Refusal], None]] = None, min_interval: float = 0.05):
        if not isinstance(adapter_id, str) or not adapter_id.strip():
            raise ValueError("adapter_id is required")
        self._adapter_id = adapter_id.strip()
        self._port = int(port)
        self._on_refusal = on_refusal
        self._min_interval = max(0.0, float(min_interval))
        self._lock = threading.Condition()
        self._closing = False
        self._pending: Optional[_Report] = None
        self._untold: List[Refusal] = []
        self._reported_generation = 0
        self._taken_generation = 0
        self._handled_generation = 0
        self._accepted_generation = 0
        self._replaced_count = 0
        self._session: Optional[Session] = None
        self._accepted_count = 0
        self._last_accepted_sequence: Optional[int] = None
        # Rising over both routes: from the current time in milliseconds, one more per packet.
        self._last_sequence = int(time.time() * 1000) - 1
        self._last_post = 0.0
        self._told: Dict[Tuple[int, str, str], List[float]] = {}
        self._last_outcome: Optional[Tuple[int, str, str]] = None
        self._link = _Link(self._port, lambda: self._closing)
        self._thread = threading.Thread(target=self._run, name="pelto-adapter-sender", daemon=True)
        self._thread.start()

    # ---- reporting (any thread; never blocks on the network) ----

    def update_position(self, x: float, y: float, z: float = 0.0, *, facing_radians: Optional[float] = None,
                        life_state: str = "unknown", link_state: str = "connected", captured_at=None) -> bool:
        """Stores the newest position. Returns False, with nothing stored and a Refusal told
        ("invalid_argument", with the key path), for a value that is not a finite number or an unusable
        capture instant. A state word the endpoint does not know is sent as the endpoint reads it
        ("unknown", "connected") and told ("sent_as_read": at once, then at most once in a few seconds while
        it goes on)."""
        notices: List[Refusal] = []
        try:
            fields = {"captured_at": _capture_text(captured_at)}
            fields.update(_pose("", x, y, z, facing_radians, life_state, link_state, notices))
        except _Problem as problem:
            return self._refuse_later(problem.refusal)
        return self._store("/v1/position", fields, notices)

    def update_room(self, players: Sequence[Player], *, lobby: Optional[Lobby] = None, captured_at=None) -> bool:
        """Stores the newest room snapshot (games whose session supports it: Among Us). Returns False, with
        nothing stored and a Refusal told, for a player with a number that is not finite, a field of the
        wrong type, or an unusable capture instant. Identity rules (id characters, name length, lobby code)
        are the endpoint's to judge: its refusal arrives through on_refusal with the key path."""
        notices: List[Refusal] = []
        try:
            fields = {"captured_at": _capture_text(captured_at)}
            if not isinstance(players, (list, tuple)):
                raise _Problem(_invalid("players", "a %s, not a list of Player" % type(players).__name__))
            wire_players: List[dict] = []
            for i, player in enumerate(players):
                prefix = "players[%d]." % i
                if not isinstance(player, Player):
                    raise _Problem(_invalid(prefix[:-1], "a %s, not a Player" % type(player).__name__))
                for key in ("game_player_id", "display_name"):
                    if not isinstance(getattr(player, key), str):
                        raise _Problem(_invalid(prefix + key, "%s is not a text" % _show(getattr(player, key))))
                wire = {"game_player_id": player.game_player_id, "display_name": player.display_name,
                        "is_local_player": bool(player.is_local_player)}
                wire.update(_pose(prefix, player.x, player.y, player.z, player.facing_radians, player.life_state,
                                  player.link_state, notices))
                wire_players.append(wire)
            fields["players"] = wire_players
            if lobby is not None:
                if not isinstance(lobby, Lobby):
                    raise _Problem(_invalid("lobby", "a %s, not a Lobby" % type(lobby).__name__))
                for key in ("code", "region", "instance_id"):
                    if not isinstance(getattr(lobby, key), str):
                        raise _Problem(_invalid("lobby." + key, "%s is not a text" % _show(getattr(lobby, key))))
                fields["lobby"] = {"code": lobby.code, "region": lobby.region, "instance_id": lobby.instance_id}
        except _Problem as problem:
            return self._refuse_later(problem.refusal)
        return self._store("/v1/room-snapshot", fields, notices)

    def flush(self, timeout: float) -> bool:
        """Waits until the newest report so far has been answered or dropped, at most timeout seconds.
        True when the endpoint accepted it; a refusal of it has been told before this returns, unless the
        same kind (status, error, message and key path) was told in the _RETELL_AFTER before: then it is
        counted in the repeated of that kind's next telling. For the end of a run; never needed while the
        game runs."""
        deadline = time.monotonic() + timeout
        with self._lock:
            target = self._reported_generation
            while self._handled_generation < target and not self._closing:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return self._accepted_generation >= target > 0

    def close(self, timeout: Optional[float] = 5.0) -> None:
        """Stops the sender and waits for it: within a fraction of a second whatever the program does, as
        every wait on the network is short. A request in progress is left unanswered, and not told as a
        refusal: the close cut it, not the program. Reports refused before the close are told before it
        returns."""
        with self._lock:
            self._closing = True
            self._lock.notify_all()
        if self._thread is not threading.current_thread():
            self._thread.join(timeout)

    def __enter__(self) -> "PeltoAdapter":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    @property
    def session(self) -> Optional[Session]:
        """The session reports are being sent to, or None while none is known."""
        with self._lock:
            return self._session

    @property
    def accepted_count(self) -> int:
        """Packets the endpoint accepted (202)."""
        with self._lock:
            return self._accepted_count

    @property
    def replaced_count(self) -> int:
        """Reports dropped unsent because a newer one came before the sender took them."""
        with self._lock:
            return self._replaced_count

    @property
    def last_accepted_sequence(self) -> Optional[int]:
        with self._lock:
            return self._last_accepted_sequence

    @property
    def connections_opened(self) -> int:
        """Connections opened to the endpoint so far: one for many packets while it keeps them."""
        return self._link.connections

    def _store(self, route: str, fields: dict, notices: List[Refusal]) -> bool:
        with self._lock:
            if self._closing:
                return False
            if self._pending is not None and self._pending.generation > self._taken_generation:
                self._replaced_count += 1
            self._reported_generation += 1
            self._pending = _Report(route, fields, notices, self._reported_generation)
            self._lock.notify_all()
        return True

    def _refuse_later(self, refusal: Refusal) -> bool:
        """A report not stored is told on the sender thread, as every refusal is; returns False."""
        with self._lock:
            if len(self._untold) < 16:
                self._untold.append(refusal)
            self._lock.notify_all()
        return False

    # ---- the sender thread ----

    def _tell(self, refusal: Refusal, locate: Optional[Callable[[], Tuple[str, str]]] = None) -> None:
        """Tells the caller, once: a refusal of one kind (status, error, message and key path) again is told
        only after something else happened (a packet accepted, a session found, another refusal) and
        _RETELL_AFTER passed, so that a wrong field, a closed program or two adapters taking turns do not
        flood the game's log."""
        if locate is not None:
            key_path, detail = locate()
            refusal = replace(refusal, key_path=key_path, detail=detail)
        # The place is part of the kind: the same message about another key is another defect, told at once.
        kind = (refusal.status, refusal.error, refusal.message, refusal.key_path)
        now = time.monotonic()
        entry = self._told.get(kind)
        if self._last_outcome == kind or (entry is not None and now - entry[0] < _RETELL_AFTER):
            if entry is not None:
                entry[1] += 1
            self._last_outcome = kind
            return
        self._last_outcome = kind
        self._told[kind] = [now, 0]
        if len(self._told) > 32:
            del self._told[min(self._told, key=lambda k: self._told[k][0])]
        if self._on_refusal is None:
            return
        if entry is not None and entry[1]:
            refusal = replace(refusal, repeated=int(entry[1]))
        try:
            self._on_refusal(refusal)
        except Exception:  # the caller's callback must not end the sender
            pass

    def _something_else(self) -> None:
        self._last_outcome = None

    def _pause(self, seconds: float) -> bool:
        """Sleeps unless closed meanwhile; True when closing."""
        deadline = time.monotonic() + seconds
        with self._lock:
            while not self._closing:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            return self._closing

    def _unreachable(self) -> Refusal:
        return Refusal(0, "unreachable",
                       "PELTO VARAREV is not running or not reachable on %s:%d." % (_HOST, self._port))

    def _read_status(self):
        answer, _ = self._link.request("GET", "/v1/status")
        if answer is None:
            # Cut by close(): nothing to tell, the sender is ending.
            return None, None if self._link.cut_by_close else self._unreachable()
        document = answer.document
        if answer.status != 200 or document is None or not isinstance(document.get("adapter_id"), str):
            return None, Refusal(answer.status, "bad_answer", "The status document could not be read.")
        if document.get("protocol_version") != PROTOCOL_VERSION:
            return None, Refusal(answer.status, "unsupported_protocol",
                                 "The program speaks protocol version %r, this library 1."
                                 % document.get("protocol_version"))
        session = Session(adapter_id=document["adapter_id"], game_slug=str(document.get("game_slug", "")),
                          session_expires_at=str(document.get("session_expires_at", "")),
                          room_snapshot_supported=document.get("room_snapshot_supported") is True)
        if session.adapter_id != self._adapter_id:
            return None, Refusal(0, "adapter_mismatch", "The program's session is for %s, not %s."
                                 % (session.adapter_id, self._adapter_id))
        if _expired(session.session_expires_at):
            return None, _EXPIRED
        return session, None

    def _take(self) -> Tuple[Optional[_Report], List[Refusal], bool]:
        """Waits for a report newer than the last one handled, or refusals to tell; (report, refusals,
        closing)."""
        with self._lock:
            while not self._closing and not self._untold and (
                    self._pending is None or self._pending.generation <= self._handled_generation):
                self._lock.wait()
            untold, self._untold = self._untold, []
            if self._closing:
                return None, untold, True
            if self._pending is None or self._pending.generation <= self._handled_generation:
                return None, untold, False
            self._taken_generation = self._pending.generation
            return self._pending, untold, False

    def _handled(self, report: _Report, accepted_sequence: Optional[int] = None) -> None:
        with self._lock:
            self._handled_generation = max(self._handled_generation, report.generation)
            if accepted_sequence is not None:
                self._accepted_generation = max(self._accepted_generation, report.generation)
                self._accepted_count += 1
                self._last_accepted_sequence = accepted_sequence
            self._lock.notify_all()

    def _forget_session(self) -> None:
        with self._lock:
            self._session = None

    def _post(self, session: Session, report: _Report):
        """Posts a report under the next sequence number; on 409 moves the sequence past the other
        sender's (to the current time in milliseconds at least) and tries once more, unless a newer
        report is already waiting. Returns (answer or None, the packet sent, when it was sent)."""
        for attempt in range(2):
            self._last_sequence += 1
            packet = {"protocol_version": PROTOCOL_VERSION, "adapter_id": self._adapter_id,
                      "game_slug": session.game_slug, "sequence": self._last_sequence}
            packet.update(report.fields)
            # Python writes floats the same way in every locale; allow_nan=False is a last guard.
            body = json.dumps(packet, separators=(",", ":"), allow_nan=False).encode("ascii")
            self._last_post = time.monotonic()
            sent_at = time.time()
            answer, _ = self._link.request("POST", report.route, body)
            if answer is None or answer.status != 409:
                break
            self._tell(_NOT_NEWER)
            self._last_sequence = max(self._last_sequence, int(time.time() * 1000) - 1)
            with self._lock:
                if self._pending is not report:
                    break
        return answer, packet, sent_at

    def _run(self) -> None:
        try:
            self._send_until_closed()
        finally:
            self._link.close()
            # Reports refused before close() are told before it returns, wherever close() found the sender
            # (reading the status, pausing): a refusal is never dropped in silence. Telling is a call of
            # on_refusal, nothing on the network, so close() stays quick.
            self._tell_untold()

    def _tell_untold(self) -> None:
        with self._lock:
            untold, self._untold = self._untold, []
        for refusal in untold:
            self._tell(refusal)

    def _send_until_closed(self) -> None:
        backoff = _BACKOFF_FIRST
        while True:
            # Reports not stored are told also while no session is found.
            self._tell_untold()
            session = self.session
            if session is None:
                session, problem = self._read_status()
                if session is None:
                    if problem is not None:
                        self._tell(problem)
                    if self._pause(backoff):
                        return
                    backoff = min(backoff * 2, _BACKOFF_LAST)
                    continue
                with self._lock:
                    self._session = session
                self._something_else()
            pace = self._last_post + self._min_interval - time.monotonic()
            if pace > 0 and self._pause(pace):
                return
            report, untold, closing = self._take()
            for refusal in untold:
                self._tell(refusal)
            if closing:
                return
            if report is None:
                continue
            if time.monotonic() - report.reported > _REPORT_MAX_AGE:
                self._handled(report)
                continue
            for notice in report.notices:
                self._tell(notice)
            # A report counts as handled (what flush waits for) only after its refusal has been told.
            if report.route == "/v1/room-snapshot" and not session.room_snapshot_supported:
                self._tell(Refusal(0, "room_snapshot_unsupported",
                                   "The session's game (%s) takes no room snapshots." % session.game_slug))
                self._handled(report)
                continue
            answer, packet, sent_at = self._post(session, report)
            status = answer.status if answer is not None else 0
            if status == 202:
                self._handled(report, packet["sequence"])
                backoff = _BACKOFF_FIRST
                self._something_else()
                continue
            if status == 409:
                self._handled(report)  # told by _post
                continue
            document = answer.document if answer is not None else None
            error = str(document.get("error", "")) if document else ""
            message = str(document.get("message", "")) if document else ""
            if status in (400, 500):
                # The packet broke a rule, or its body did not arrive whole: the next one may pass.
                self._tell(Refusal(status, error or "invalid_packet", message or error or "HTTP %d" % status),
                           (lambda: _locate(packet, message, sent_at)) if status == 400 else None)
                self._handled(report)
                continue
            if status == 0 and self._link.cut_by_close:
                # close() gave the exchange up: the endpoint said nothing wrong, and the sender is ending.
                self._handled(report)
                return
            self._forget_session()
            if status == 0:
                # No answer, or an exchange cut short: the packet is not sent again (it may have arrived).
                self._tell(self._unreachable())
            elif status == 410:
                self._tell(_EXPIRED)
            else:
                # 404/403: not the program, or not this protocol.
                self._tell(Refusal(status, error or "bad_answer", message or error or "HTTP %d" % status))
            self._handled(report)
            # Find the session again after a pause that grows.
            if self._pause(backoff):
                return
            backoff = min(backoff * 2, _BACKOFF_LAST)
