#!/usr/bin/python3
"""PELTO VARAREV end to end: the real program, driven only through its accessibility tree (AT-SPI), as a
screen reader user would, against a fresh development backend stack. Started by run.sh.

    e2e.py [JOURNEY...]      all journeys, or only the named ones

Every journey starts the program afresh with an empty credential store (journey "restart" keeps the store
between its own launches on purpose). A screenshot is kept for every step in $PELTO_E2E_OUTPUT; a failed step
keeps one named ...-FAILED.png.
"""

import datetime
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import traceback

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402
from Xlib import X, display as xdisplay, protocol  # noqa: E402

PROGRAM = os.environ["PELTO_E2E_PROGRAM"]
ROOT = os.environ["PELTO_E2E_ROOT"]
OUTPUT = os.environ["PELTO_E2E_OUTPUT"]
STACK = os.environ["PELTO_E2E_STACK"]
ENV_FILE = os.environ["PELTO_E2E_ENV"]
HERE = os.path.dirname(os.path.abspath(__file__))

APP_NAME = "pelto_vududed"
ENDPOINT_PORT = 38473
SNAPSHOT_URL = f"http://127.0.0.1:{ENDPOINT_PORT}/v1/room-snapshot"
WAIT = 25.0  # the longest wait for any one condition, in seconds
POLL = 0.15

MSG_WRONG_PASSWORD = ("メールアドレスまたはパスワードが違います。"
                      "スマートフォン版PELTOと同じ内容を入力してください。")
MSG_CODE_SENT = "6桁コードを送りました。件名「PELTOの確認コード」の最新メールを確認してください。"
MSG_PORT_BUSY = "ローカル接続ポートを開けません。起動中のPELTO VUDUDEDを終了してください。"
MSG_PUBLISH_FAILED = "PELTOへゲーム情報を送信できません。接続コードと通信を確認してください。"


def read_env_file(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                values[key] = value
    return values


DEV = read_env_file(ENV_FILE)
EMAIL = DEV["PELTO_DEV_EMAIL"]


class StepFailed(Exception):
    pass


# ---- The accessibility tree ------------------------------------------------------------------------------

def pump_events():
    """Lets libatspi handle what the bus delivered, so nothing piles up between polls."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def walk(root):
    """Every showing node under root (root included). Hidden subtrees are skipped. The tree changes while it
    is walked: a node that goes away midway is simply left out."""
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            if not node.getState().contains(pyatspi.STATE_SHOWING):
                continue
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        yield node
        stack.extend(reversed([c for c in children if c is not None]))


def role_and_name(node):
    try:
        return node.getRoleName(), node.name or ""
    except Exception:
        return None, None


def matches(expected, actual):
    if expected is None:
        return True
    if isinstance(expected, re.Pattern):
        return actual is not None and expected.fullmatch(actual) is not None
    return actual == expected


class Program:
    """One running process of the program and its application node in the accessibility tree."""

    def __init__(self, journey, args=(), extra_env=None):
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("QT_QPA_PLATFORM", None)
        env.update(extra_env or {})
        self.log_path = os.path.join(OUTPUT, f"{journey.name}-program-{journey.launches}.log")
        journey.launches += 1
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([PROGRAM, *args], env=env, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        self.pid = self.process.pid
        self._app = None

    def app(self):
        """The application node of this process (found again whenever it was lost)."""
        if self._app is not None:
            try:
                if self._app.get_process_id() == self.pid and self._app.childCount > 0:
                    return self._app
            except Exception:
                pass
            self._app = None
        pump_events()
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == APP_NAME and app.get_process_id() == self.pid:
                    # Read everything from the program itself each time: cached names go stale.
                    Atspi.Accessible.set_cache_mask(app, Atspi.Cache.NONE)
                    self._app = app
                    return app
            except Exception:
                continue
        return None

    def find_all(self, role=None, name=None):
        app = self.app()
        if app is None:
            return []
        pump_events()
        found = []
        for node in walk(app):
            r, n = role_and_name(node)
            if r is not None and matches(role, r) and matches(name, n):
                found.append(node)
        return found

    def find(self, role=None, name=None):
        found = self.find_all(role, name)
        return found[0] if found else None

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)


def wait_for(what, condition, timeout=WAIT):
    """Polls condition() until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the tree moved under us: try again
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise StepFailed(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(POLL)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except Exception:
        return None


# ---- Screenshots and outside helpers ---------------------------------------------------------------------

def screenshot(path):
    subprocess.run(f"xwd -root -display \"$DISPLAY\" | xwdtopnm 2>/dev/null | pnmtopng > '{path}'",
                   shell=True, check=False, stderr=subprocess.DEVNULL)


def devbackend(*args):
    env = dict(os.environ, PELTO_DEV_STATE_DIR=os.path.dirname(os.path.dirname(ENV_FILE)))
    result = subprocess.run([os.path.join(ROOT, "scripts", "devbackend"), *args, "--name", STACK], env=env,
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise StepFailed(f"scripts/devbackend {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def sql(query):
    result = subprocess.run(["psql", "-h", DEV["PELTO_DEV_PG_DIR"], "-p", DEV["PELTO_DEV_PG_PORT"], "-U", "postgres",
                             "-d", "pelto", "-qXAt", "-v", "ON_ERROR_STOP=1", "-c", query],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise StepFailed(f"SQL failed: {query}: {result.stderr.strip()}")
    return result.stdout.strip()


def clear_credential_store():
    """Removes what the program keeps in the Secret Service, as if it had never signed in here."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    found = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "SearchItems", GLib.Variant("(a{ss})", ({"server": "jp.pelto.vududed"},)),
                          GLib.VariantType("(aoao)"), Gio.DBusCallFlags.NONE, 10000, None)
    unlocked, locked = found.unpack()
    for path in unlocked + locked:
        bus.call_sync("org.freedesktop.secrets", path, "org.freedesktop.Secret.Item", "Delete", None,
                      GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000, None)


def close_window(pid):
    """Asks the program's top-level window to close, as a window manager does (WM_DELETE_WINDOW)."""
    d = xdisplay.Display()
    try:
        pid_atom = d.intern_atom("_NET_WM_PID")
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        targets = []
        for window in d.screen().root.query_tree().children:
            try:
                prop = window.get_full_property(pid_atom, X.AnyPropertyType)
                attrs = window.get_attributes()
            except Exception:
                continue
            if prop is not None and prop.value and prop.value[0] == pid and attrs.map_state == X.IsViewable:
                targets.append(window)
        if not targets:
            raise StepFailed(f"no mapped top-level window of process {pid}")
        for window in targets:
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
        d.flush()
        d.sync()
    finally:
        d.close()


def post_snapshot(url, sequence):
    now = datetime.datetime.now(datetime.timezone.utc)
    body = {
        "protocol_version": 1, "adapter_id": "among_us_pc_v1", "game_slug": "among-us", "sequence": sequence,
        "captured_at": now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z",
        "players": [
            {"game_player_id": "a", "display_name": "A", "position": {"x": 1, "y": 2, "z": 0},
             "is_local_player": True},
            {"game_player_id": "b", "display_name": "B", "position": {"x": 4, "y": -1, "z": 0},
             "is_local_player": False},
            {"game_player_id": "c", "display_name": "C", "position": {"x": -3, "y": 5, "z": 0},
             "is_local_player": False},
        ],
        "lobby": {"code": "ABCD", "region": "EU", "instance_id": "0f8fad5b-d9cb-469f-a165-70867728950e"},
    }
    result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url,
                             "-H", "Content-Type: application/json", "--data-binary", json.dumps(body)],
                            capture_output=True, text=True, timeout=30)
    return result.stdout.strip()


# ---- A journey and its steps -----------------------------------------------------------------------------

class Journey:
    def __init__(self, name):
        self.name = name
        self.steps = 0
        self.launches = 0
        self.step_name = "start"
        self.programs = []
        self.program = None

    # Starting and stopping the program.
    def start(self, args=(), extra_env=None):
        self.program = Program(self, args, extra_env)
        self.programs.append(self.program)
        return self.program

    def stop_all(self):
        for program in self.programs:
            program.stop()

    def step(self, name):
        self.step_name = name
        self.steps += 1
        return _Step(self, name)

    def shot_path(self, suffix=""):
        slug = re.sub(r"[^A-Za-z0-9_-]+", "-", self.step_name).strip("-")
        return os.path.join(OUTPUT, f"{self.name}-{self.steps:02d}-{slug}{suffix}.png")

    # The helpers a step uses, on the current program.
    def find(self, role=None, name=None):
        return self.program.find(role, name)

    def wait_for(self, what, condition, timeout=WAIT):
        def checked():
            if not self.program.running():
                raise StepFailed(f"the program exited (status {self.program.process.returncode}) "
                                 f"while waiting for {what}")
            return condition()
        try:
            return wait_for(what, checked, timeout)
        except StepFailed as failure:
            if not self.program.running():
                raise StepFailed(f"the program exited (status {self.program.process.returncode}) "
                                 f"while waiting for {what}") from failure
            raise

    def wait_shown(self, role, name, timeout=WAIT):
        return self.wait_for(f"{role} {name!r}", lambda: self.find(role, name), timeout)

    def wait_gone(self, role, name, timeout=WAIT):
        return self.wait_for(f"{role} {name!r} to go away", lambda: self.find(role, name) is None, timeout)

    def press(self, name):
        """Presses a button once it shows and takes input (a busy form disables its buttons)."""
        def enabled_button():
            for button in self.program.find_all("push button", name):
                if button.getState().contains(pyatspi.STATE_ENABLED):
                    return button
            return None
        button = self.wait_for(f"button {name!r} to be enabled", enabled_button)
        if not button.queryAction().doAction(0):
            raise StepFailed(f"the button {name!r} refused to be pressed")
        return button

    def type_into(self, label, text, shows=None):
        """Sets a field's text as the user's edit; waits until the field shows `shows` (default: text)."""
        expected = text if shows is None else shows

        def set_text():
            field = self.find(re.compile("text|password text|entry"), label)
            if field is None:
                return None
            field.queryEditableText().setTextContents(text)
            return field
        field = self.wait_for(f"text field {label!r}", set_text)
        if field.getRoleName() == "password text":
            # A password field tells only how many characters it holds.
            self.wait_for(f"password field {label!r} to hold {len(expected)} characters",
                          lambda: field.queryText().characterCount == len(expected))
        else:
            self.wait_for(f"text field {label!r} to show {expected!r}", lambda: text_of(field) == expected)
        return field

    def metric(self, title):
        """The value in a metric's row of the connected step ("受信" → "12 packet"): the row's other label."""
        label = self.find("label", title)
        if label is None:
            return None
        row = label.parent
        others = [n for r, n in (role_and_name(row.getChildAtIndex(i)) for i in range(row.childCount))
                  if r == "label" and n != title]
        return others[0] if len(others) == 1 else None

    def packets(self, title):
        value = self.metric(title) or ""
        found = re.fullmatch(r"(\d+) packet", value)
        return int(found.group(1)) if found else None

    # Screens.
    def on_sign_in(self):
        return self.find("label", "PELTOへログイン") is not None and self.find("push button", "Googleでログイン")

    def on_connect_screen(self):
        return self.find("label", EMAIL) is not None and self.find("push button", "ログアウト") is not None

    def wait_sign_in_screen(self):
        self.wait_for("the sign-in screen", self.on_sign_in)

    def wait_connect_screen(self):
        self.wait_for(f"the connect screen with {EMAIL} in its header", self.on_connect_screen)

    def wait_pairing_step(self):
        self.wait_connect_screen()
        self.wait_shown(re.compile("text|entry"), "8桁の接続コード")
        self.wait_shown("push button", "このPCを接続")

    def open_view(self, button, shows, hides):
        """Presses a button that switches views; waits until the new view's control shows and the old one's
        is gone (the views cross-fade, and during the fade both are on screen)."""
        self.press(button)
        self.wait_shown(*shows)
        self.wait_gone(*hides)

    def sign_in_with_password(self, password):
        self.open_view("メールアドレスでログイン", ("push button", "ログイン"), ("push button", "Googleでログイン"))
        self.type_into("メールアドレス", EMAIL)
        self.type_into("パスワード", password)
        self.press("ログイン")

    def close_window_and_wait_exit(self):
        close_window(self.program.pid)
        try:
            status = self.program.process.wait(10)
        except subprocess.TimeoutExpired:
            raise StepFailed("the program did not exit within 10 s of its window being closed")
        if status != 0:
            raise StepFailed(f"the program exited with status {status} after its window was closed")


class _Step:
    def __init__(self, journey, name):
        self.journey = journey
        self.name = name

    def __enter__(self):
        print(f"  [{self.journey.name}] {self.name}", flush=True)
        return self

    def __exit__(self, kind, error, tb):
        if kind is None:
            screenshot(self.journey.shot_path())
            return False
        screenshot(self.journey.shot_path("-FAILED"))
        return False


# ---- The journeys ----------------------------------------------------------------------------------------

def journey_password(j):
    clear_credential_store()
    j.start()
    with j.step("sign-in screen"):
        j.wait_sign_in_screen()
    with j.step("wrong password"):
        j.sign_in_with_password(DEV["PELTO_DEV_PASSWORD"] + "x")
        j.wait_shown("label", MSG_WRONG_PASSWORD)
        if j.on_connect_screen():
            raise StepFailed("a wrong password signed in")
    with j.step("right password"):
        j.type_into("パスワード", DEV["PELTO_DEV_PASSWORD"])
        j.press("ログイン")
        j.wait_pairing_step()


def journey_email_code(j):
    clear_credential_store()
    j.start()
    with j.step("sign-in screen"):
        j.wait_sign_in_screen()
    with j.step("code view"):
        j.open_view("メールアドレスでログイン", ("push button", "確認コードでログイン"),
                    ("push button", "Googleでログイン"))
        j.open_view("確認コードでログイン", ("push button", "確認コードを送る"), ("push button", "ログイン"))
    with j.step("send code"):
        before = devbackend("mail", EMAIL)
        j.type_into("メールアドレス", EMAIL)
        j.press("確認コードを送る")
        j.wait_shown("label", MSG_CODE_SENT)
        code = wait_for("the mailed code", lambda: (lambda c: c if re.fullmatch(r"\d{6}", c) and c != before
                                                      else None)(devbackend("mail", EMAIL)))
    with j.step("enter code"):
        j.type_into("6桁の確認コード", code)
        j.press("アカウントを確認")
        j.wait_pairing_step()


def journey_browser(j):
    clear_credential_store()
    browser_log = os.path.join(OUTPUT, f"{j.name}-browser.log")
    if os.path.exists(browser_log):
        os.remove(browser_log)
    first = j.start(extra_env={"BROWSER": os.path.join(HERE, "browser.sh"), "PELTO_E2E_BROWSER_LOG": browser_log})

    def browser_said(key):
        if key != "error" and browser_said("error"):
            raise StepFailed(f"the browser script failed: {browser_said('error')}")
        try:
            with open(browser_log, encoding="utf-8") as f:
                for line in f:
                    if line.startswith(key + " "):
                        return line[len(key) + 1:].strip()
        except FileNotFoundError:
            pass
        return None

    with j.step("sign-in screen"):
        j.wait_sign_in_screen()
    with j.step("google in the browser"):
        j.press("Googleでログイン")
        authorize = j.wait_for("the browser to be opened", lambda: browser_said("authorize"))
        if "provider=google" not in authorize:
            raise StepFailed(f"the browser was opened on {authorize}, not Google's sign-in")
        callback = j.wait_for("the consent page to redirect", lambda: browser_said("callback"))
        if not callback.startswith("jp.pelto.vududed://login-callback"):
            raise StepFailed(f"the consent page redirected to {callback}")
    with j.step("hand-over and signed in"):
        status = j.wait_for("the second process to hand the address over", lambda: browser_said("handover-exit"))
        if status != "0":
            raise StepFailed(f"the second process exited with status {status}")
        j.wait_pairing_step()
        if not first.running():
            raise StepFailed("the first process is gone")
        apps = [a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.name == APP_NAME
                and a.get_process_id() != first.pid and subprocess.run(["kill", "-0", str(a.get_process_id())],
                                                                         capture_output=True).returncode == 0]
        if apps:
            raise StepFailed("a second instance of the program is still running")


def claim_code(j):
    """Types a fresh pairing code as the phone shows it, but in lower case and without the hyphen."""
    code = devbackend("pairing-code", "--adapter", "among_us_pc_v1")
    if not re.fullmatch(r"[A-Z0-9]{4}-[A-Z0-9]{4}", code):
        raise StepFailed(f"unexpected pairing code {code!r}")
    j.type_into("8桁の接続コード", code.replace("-", "").lower(), shows=code)
    j.press("このPCを接続")
    return code


def open_sessions():
    return set(filter(None, sql("select id from pelto_vududed_sessions where ended_at is null").split("\n")))


def journey_pairing(j):
    clear_credential_store()
    j.start()
    with j.step("signed in"):
        j.wait_sign_in_screen()
        j.sign_in_with_password(DEV["PELTO_DEV_PASSWORD"])
        j.wait_pairing_step()
    with j.step("claim"):
        before = open_sessions()
        claim_code(j)
        j.wait_shown("label", "受付中")
        j.wait_shown("label", SNAPSHOT_URL)
        j.wait_shown("push button", "テスト開始")
        session = j.wait_for("the new session at the backend", lambda: (open_sessions() - before) or None)
        if len(session) != 1:
            raise StepFailed(f"{len(session)} new sessions are open at the backend")
        session = session.pop()
    with j.step("self-test running"):
        j.press("テスト開始")
        j.wait_shown("push button", "テスト停止")
        first = j.wait_for("packets received", lambda: (j.packets("受信") or 0) > 0 and j.packets("受信"))
        j.wait_for("more packets received", lambda: (j.packets("受信") or 0) > first)
        j.wait_shown(None, "位置受信中")
        j.wait_for("packets sent", lambda: (j.packets("送信") or 0) > 0)
    with j.step("positions at the backend"):
        position = j.wait_for("the session's position in the database", lambda: sql(
            f"select sequence || ' ' || x || ' ' || y from pelto_vududed_positions where session_id = '{session}'"))
        later = j.wait_for("a later position", lambda: (lambda s: s if s and s.split()[0] != position.split()[0]
                                                         else None)(sql(
            f"select sequence || ' ' || x || ' ' || y from pelto_vududed_positions where session_id = '{session}'")))
        print(f"    positions: {position} then {later}")
    with j.step("self-test stopped"):
        j.press("テスト停止")
        j.wait_shown("push button", "テスト開始")
    with j.step("room snapshot"):
        url = j.find("label", re.compile(r"http://127\.0\.0\.1:\d+/v1/room-snapshot")).name
        sequence = int(time.time() * 1000) + 100_000_000
        status = post_snapshot(url, sequence)
        if status != "202":
            raise StepFailed(f"the endpoint answered {status} to the room snapshot")
        j.wait_for("参加者 3人", lambda: j.metric("参加者") == "3人")
        j.wait_for("部屋 ABCD / EU", lambda: j.metric("部屋") == "ABCD / EU")
        j.wait_for("the snapshot at the backend", lambda: sql(
            f"select lobby->>'code' from pelto_vududed_room_snapshots where session_id = '{session}' "
            f"and sequence = {sequence}") == "ABCD")
    with j.step("end connection"):
        j.press("接続を終了")
        j.wait_pairing_step()
        j.wait_for("the session to end at the backend", lambda: session not in open_sessions())
    with j.step("sign out"):
        j.press("ログアウト")
        j.wait_sign_in_screen()


def journey_faults(j):
    clear_credential_store()
    j.start()
    with j.step("signed in"):
        j.wait_sign_in_screen()
        j.sign_in_with_password(DEV["PELTO_DEV_PASSWORD"])
        j.wait_pairing_step()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        with j.step("port taken"):
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", ENDPOINT_PORT))
            holder.listen(1)
            before = open_sessions()
            claim_code(j)
            j.wait_shown("label", MSG_PORT_BUSY)
            j.wait_for("no session left open by the failed claim", lambda: not (open_sessions() - before))
            ended = sql("select count(*) from pelto_vududed_sessions where ended_at is not null")
            print(f"    sessions ended so far: {ended}")
            j.wait_shown(re.compile("text|entry"), "8桁の接続コード")
    finally:
        holder.close()
    server = int(DEV["PELTO_DEV_SERVER_PID"])
    stopped = False
    try:
        with j.step("self-test connected"):
            claim_code(j)
            j.wait_shown("label", "受付中")
            j.press("テスト開始")
            j.wait_for("packets sent", lambda: (j.packets("送信") or 0) > 0)
            j.wait_gone("label", MSG_PUBLISH_FAILED)
        with j.step("backend paused"):
            os.kill(server, signal.SIGSTOP)
            stopped = True
            j.wait_shown("label", MSG_PUBLISH_FAILED)
        with j.step("backend back"):
            os.kill(server, signal.SIGCONT)
            stopped = False
            sent = j.packets("送信") or 0
            j.wait_gone("label", MSG_PUBLISH_FAILED)
            j.wait_for("packets sent again", lambda: (j.packets("送信") or 0) > sent)
    finally:
        if stopped:
            os.kill(server, signal.SIGCONT)
    with j.step("close window"):
        j.close_window_and_wait_exit()
        print(f"    open sessions after quitting while connected: {len(open_sessions())}")


def journey_restart(j):
    clear_credential_store()
    j.start()
    with j.step("signed in"):
        j.wait_sign_in_screen()
        j.sign_in_with_password(DEV["PELTO_DEV_PASSWORD"])
        j.wait_pairing_step()
    with j.step("quit signed in"):
        j.close_window_and_wait_exit()
    j.start()
    with j.step("reopens signed in"):
        seen_sign_in = []

        def restored():
            if j.on_sign_in():
                seen_sign_in.append(True)
            return j.on_connect_screen()
        j.wait_for("the restored session's connect screen", restored)
        j.wait_pairing_step()
        if seen_sign_in:
            raise StepFailed("the sign-in screen showed before the restored session")
    with j.step("sign out"):
        j.press("ログアウト")
        j.wait_sign_in_screen()
    with j.step("quit signed out"):
        j.close_window_and_wait_exit()
    j.start()
    with j.step("reopens signed out"):
        j.wait_sign_in_screen()


JOURNEYS = {
    "password": journey_password,
    "email-code": journey_email_code,
    "browser": journey_browser,
    "pairing": journey_pairing,
    "faults": journey_faults,
    "restart": journey_restart,
}


def endpoint_free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", ENDPOINT_PORT))
            return True
        except OSError:
            return False


def run(name):
    j = Journey(name)
    started = time.monotonic()
    try:
        # A clean start: the port of the previous journey's program is free again.
        wait_for(f"port {ENDPOINT_PORT} to be free", endpoint_free)
        JOURNEYS[name](j)
    except Exception as error:
        print(f"FAILED journey {name!r}, step {j.steps} {j.step_name!r}: {error}", flush=True)
        if not isinstance(error, StepFailed):
            traceback.print_exc()
        if not os.path.exists(j.shot_path("-FAILED")):
            screenshot(j.shot_path("-FAILED"))
        for program in j.programs:
            print(f"    program log: {program.log_path}")
        return False
    finally:
        j.stop_all()
    print(f"ok journey {name} ({time.monotonic() - started:.1f} s)", flush=True)
    return True


def main(names):
    unknown = [n for n in names if n not in JOURNEYS]
    if unknown:
        print(f"unknown journey(s): {' '.join(unknown)}; known: {' '.join(JOURNEYS)}", file=sys.stderr)
        return 2
    names = names or list(JOURNEYS)
    started = time.monotonic()
    results = {name: run(name) for name in names}
    failed = [n for n, ok in results.items() if not ok]
    print(f"{len(results) - len(failed)} passed, {len(failed)} failed ({time.monotonic() - started:.1f} s)")
    if failed:
        print("failed: " + " ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
