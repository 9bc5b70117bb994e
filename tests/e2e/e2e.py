#!/usr/bin/python3
"""PELTO VARAREV end to end: the real program, driven only through its accessibility tree (AT-SPI), as a
screen reader user would, against a fresh development backend stack. Started by run.sh.

    e2e.py [JOURNEY...]      all journeys, or only the named ones

Every journey starts the program afresh with an empty credential store ("restart" keeps the store between
its own launches on purpose), so none depends on another or on their order. Every step leaves a screenshot
in $PELTO_E2E_OUTPUT; a failed step leaves one named ...-FAILED.png, and the program's output is kept beside.
Nothing waits a fixed time: every wait polls the tree (or the backend) until its condition holds.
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

sys.dont_write_bytecode = True  # the source tree stays clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "common"))
from accessibility_tree import matches, pump_events, read_env_file, walk  # noqa: E402

PROGRAM = os.environ["PELTO_E2E_PROGRAM"]
ROOT = os.environ["PELTO_E2E_ROOT"]
OUTPUT = os.environ["PELTO_E2E_OUTPUT"]
STACK = os.environ["PELTO_E2E_STACK"]
ENV_FILE = os.environ["PELTO_E2E_ENV"]
HERE = os.path.dirname(os.path.abspath(__file__))

APP_NAME = "pelto_vududed"
KEYCHAIN_SERVICE = "jp.pelto.vududed"
ADAPTER = "among_us_pc_v1"
ENDPOINT_PORT = 38473
SNAPSHOT_URL = f"http://127.0.0.1:{ENDPOINT_PORT}/v1/room-snapshot"
WAIT = 25.0  # the longest wait for any one condition, in seconds
POLL = 0.15
EXIT_WAIT = 10.0  # how long a closed window may take to end the process

MSG_WRONG_PASSWORD = ("メールアドレスまたはパスワードが違います。"
                      "スマートフォン版PELTOと同じ内容を入力してください。")
MSG_CODE_SENT = "6桁コードを送りました。件名「PELTOの確認コード」の最新メールを確認してください。"
MSG_PORT_BUSY = "ローカル接続ポートを開けません。起動中のPELTO VUDUDEDを終了してください。"
MSG_PUBLISH_FAILED = "PELTOへゲーム情報を送信できません。接続コードと通信を確認してください。"

# The room post_snapshot sends, as the radar says it to a screen reader: the players nearest first.
RADAR_ROOM = "3人。自分（A）状態不明。近い順に B 距離4.2 状態不明、C 距離5.0 状態不明。"

TEXT_FIELD = re.compile("text|password text|entry")
SNAPSHOT_URL_LABEL = re.compile(r"http://127\.0\.0\.1:\d+/v1/room-snapshot")


DEV = read_env_file(ENV_FILE)
EMAIL = DEV["PELTO_DEV_EMAIL"]
PASSWORD = DEV["PELTO_DEV_PASSWORD"]


class StepFailed(Exception):
    pass


def wait_for(what, condition, timeout=WAIT):
    """Polls condition() until it returns something truthy, and returns that. Any other exception counts as
    "not yet" (the tree changes under a walk); StepFailed ends the wait at once."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except StepFailed:
            raise
        except Exception as error:
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise StepFailed(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(POLL)


# ---- The accessibility tree ------------------------------------------------------------------------------

def role_and_name(node):
    try:
        return node.getRoleName(), node.name or ""
    except Exception:
        return None, None


def text_of(node):
    return node.queryText().getText(0, -1)


class Program:
    """One process of the program, and its application in the accessibility tree."""

    def __init__(self, log_path, args=(), extra_env=None):
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("QT_QPA_PLATFORM", None)
        env.update(extra_env or {})
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen([PROGRAM, *args], env=env, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        self.pid = self.process.pid
        self._app = None

    def app(self):
        """This process's application node, looked up again whenever it was lost."""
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
                    # Every read goes to the program itself: cached names and states go stale.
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
        return [node for node in walk(app) if (lambda r, n: r is not None and matches(role, r)
                                               and matches(name, n))(*role_and_name(node))]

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


# ---- Outside the program: screenshots, the backend, the credential store, the display --------------------

def screenshot(path):
    subprocess.run(f"xwd -root -display \"$DISPLAY\" | xwdtopnm 2>/dev/null | pnmtopng > '{path}'",
                   shell=True, check=False, stderr=subprocess.DEVNULL)


def devbackend(*args):
    # The stack's folder is beside its env file: the same state folder run.sh started it in.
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


def session_ids(where="true"):
    return set(filter(None, sql(f"select id from pelto_vududed_sessions where {where}").split("\n")))


# Every secret the journeys used or were given: none may reach the program's log (checked after all journeys).
SECRETS = {PASSWORD}


def remember_stored_secrets(bus):
    """The tokens and verifiers the program keeps in the Secret Service join the secrets of the run."""
    found = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "SearchItems", GLib.Variant("(a{ss})", ({"server": KEYCHAIN_SERVICE},)),
                          GLib.VariantType("(aoao)"), Gio.DBusCallFlags.NONE, 10000, None)
    unlocked, _ = found.unpack()
    if not unlocked:
        return
    opened = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "OpenSession", GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))),
                           GLib.VariantType("(vo)"), Gio.DBusCallFlags.NONE, 10000, None)
    session = opened.unpack()[1]
    for path in unlocked:
        answer = bus.call_sync("org.freedesktop.secrets", path, "org.freedesktop.Secret.Item", "GetSecret",
                               GLib.Variant("(o)", (session,)), GLib.VariantType("((oayays))",),
                               Gio.DBusCallFlags.NONE, 10000, None)
        value = bytes(answer.unpack()[0][2]).decode("utf-8", "replace")
        try:
            stored = json.loads(value)
        except ValueError:
            continue
        if isinstance(stored, dict):
            for key in ("access_token", "refresh_token", "verifier"):
                if isinstance(stored.get(key), str):
                    SECRETS.add(stored[key])


def clear_credential_store():
    """Removes what the program keeps in the Secret Service, as on a computer it never signed in on."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    remember_stored_secrets(bus)
    found = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "SearchItems", GLib.Variant("(a{ss})", ({"server": KEYCHAIN_SERVICE},)),
                          GLib.VariantType("(aoao)"), Gio.DBusCallFlags.NONE, 10000, None)
    unlocked, locked = found.unpack()
    for path in unlocked + locked:
        bus.call_sync("org.freedesktop.secrets", path, "org.freedesktop.Secret.Item", "Delete", None,
                      GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000, None)


def close_window(pid):
    """Closes the program's top-level windows as a window manager does: WM_DELETE_WINDOW. There is no window
    manager, so the top-level windows are the root's children; they carry the process id in _NET_WM_PID."""
    d = xdisplay.Display()
    try:
        pid_atom = d.intern_atom("_NET_WM_PID")
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        targets = []
        for window in d.screen().root.query_tree().children:
            try:
                prop = window.get_full_property(pid_atom, X.AnyPropertyType)
                viewable = window.get_attributes().map_state == X.IsViewable
            except Exception:
                continue
            if prop is not None and len(prop.value) and prop.value[0] == pid and viewable:
                targets.append(window)
        if not targets:
            raise StepFailed(f"no mapped top-level window of process {pid}")
        for window in targets:
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
        d.sync()
    finally:
        d.close()


def post_snapshot(url, sequence):
    """Posts a three-player room snapshot as a game adapter does; returns the HTTP status."""
    now = datetime.datetime.now(datetime.timezone.utc)
    body = {
        "protocol_version": 1, "adapter_id": ADAPTER, "game_slug": "among-us", "sequence": sequence,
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


def endpoint_free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", ENDPOINT_PORT))
            return True
        except OSError:
            return False


# ---- A journey: its steps and what a step does on screen -------------------------------------------------

class Journey:
    def __init__(self, name):
        self.name = name
        self.steps = 0
        self.step_name = "start"
        self.programs = []
        self.program = None

    def start(self, args=(), extra_env=None):
        """Starts a fresh process of the program; the journey's steps act on it from then on."""
        log = os.path.join(OUTPUT, f"{self.name}-program-{len(self.programs)}.log")
        self.program = Program(log, args, extra_env)
        self.programs.append(self.program)
        return self.program

    def stop_all(self):
        for program in self.programs:
            program.stop()

    def step(self, name):
        self.step_name = name
        self.steps += 1
        return _Step(self)

    def shot_path(self, suffix=""):
        slug = re.sub(r"[^A-Za-z0-9_-]+", "-", self.step_name).strip("-")
        return os.path.join(OUTPUT, f"{self.name}-{self.steps:02d}-{slug}{suffix}.png")

    # Finding and waiting.
    def find(self, role=None, name=None):
        return self.program.find(role, name)

    def wait_for(self, what, condition, timeout=WAIT):
        program = self.program

        def checked():
            if not program.running():
                raise StepFailed(f"the program exited (status {program.process.returncode}) while waiting for "
                                 f"{what}; its output: {program.log_path}")
            return condition()
        return wait_for(what, checked, timeout)

    def wait_shown(self, role, name, timeout=WAIT):
        return self.wait_for(f"{role or 'a node'} {name!r}", lambda: self.find(role, name), timeout)

    def wait_gone(self, role, name, timeout=WAIT):
        return self.wait_for(f"{role or 'a node'} {name!r} to go away", lambda: self.find(role, name) is None,
                             timeout)

    # Acting.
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

    def type_into(self, label, text, shows=None):
        """Puts text into the field named label, as the user's edit, and waits until the field shows `shows`
        (by default the text itself)."""
        expected = text if shows is None else shows

        def set_text():
            field = self.find(TEXT_FIELD, label)
            if field is not None and field.getState().contains(pyatspi.STATE_EDITABLE):
                field.queryEditableText().setTextContents(text)
                return field
            return None
        field = self.wait_for(f"an editable text field {label!r}", set_text)
        if field.getRoleName() == "password text":
            # A password field tells how many characters it holds, never which.
            self.wait_for(f"password field {label!r} to hold {len(expected)} characters",
                          lambda: field.queryText().characterCount == len(expected))
        else:
            self.wait_for(f"text field {label!r} to show {expected!r}", lambda: text_of(field) == expected)

    # Reading.
    def metric(self, title):
        """The value of a metric row of the connected step ("受信" → "12 packet"): the row's other label."""
        label = self.find("label", title)
        if label is None:
            return None
        row = label.parent
        others = [n for r, n in (role_and_name(row.getChildAtIndex(i)) for i in range(row.childCount))
                  if r == "label" and n != title]
        return others[0] if len(others) == 1 else None

    def radar_description(self):
        """What a screen reader reads of the radar: its description."""
        radar = self.find(None, "レーダー")
        return radar.description if radar is not None else None

    def packets(self, title):
        found = re.fullmatch(r"(\d+) packet", self.metric(title) or "")
        return int(found.group(1)) if found else 0

    # Screens.
    def on_sign_in_screen(self):
        return self.find("label", "PELTOへログイン") is not None and self.find("push button", "Googleでログイン")

    def on_connect_screen(self):
        return self.find("label", EMAIL) is not None and self.find("push button", "ログアウト") is not None

    def wait_sign_in_screen(self):
        self.wait_for("the sign-in screen", self.on_sign_in_screen)

    def wait_pairing_step(self):
        self.wait_for(f"the connect screen with {EMAIL} in its header", self.on_connect_screen)
        self.wait_shown(TEXT_FIELD, "8桁の接続コード")
        self.wait_shown("push button", "このPCを接続")

    def open_view(self, button, shows, hides):
        """Presses a button that changes the sign-in view, and waits until the new view's control shows and
        the old one's is gone (while the views cross-fade, pictures stand in for both)."""
        self.press(button)
        self.wait_shown(*shows)
        self.wait_gone(*hides)

    def sign_in_with_password(self, password):
        self.open_view("メールアドレスでログイン", ("push button", "ログイン"), ("push button", "Googleでログイン"))
        self.type_into("メールアドレス", EMAIL)
        self.type_into("パスワード", password)
        self.press("ログイン")

    def claim_code(self):
        """Makes a pairing code as the phone does and types it in lower case without its hyphen."""
        code = devbackend("pairing-code", "--adapter", ADAPTER)
        if not re.fullmatch(r"[A-Z0-9]{4}-[A-Z0-9]{4}", code):
            raise StepFailed(f"unexpected pairing code {code!r}")
        SECRETS.add(code)
        self.type_into("8桁の接続コード", code.replace("-", "").lower(), shows=code)
        self.press("このPCを接続")

    def close_window_and_wait_exit(self):
        close_window(self.program.pid)
        try:
            status = self.program.process.wait(EXIT_WAIT)
        except subprocess.TimeoutExpired:
            raise StepFailed(f"the program did not exit within {EXIT_WAIT:.0f} s of its window being closed")
        if status != 0:
            raise StepFailed(f"the program exited with status {status} after its window was closed")


class _Step:
    """A step of a journey: announced, and photographed at its end (…-FAILED.png when it failed)."""

    def __init__(self, journey):
        self.journey = journey

    def __enter__(self):
        print(f"  [{self.journey.name}] {self.journey.step_name}", flush=True)
        return self

    def __exit__(self, kind, error, tb):
        screenshot(self.journey.shot_path("" if kind is None else "-FAILED"))
        return False


# ---- The journeys ----------------------------------------------------------------------------------------

def journey_password(j):
    clear_credential_store()
    j.start()
    with j.step("sign-in screen"):
        j.wait_sign_in_screen()
    with j.step("wrong password"):
        j.sign_in_with_password(PASSWORD + "x")
        j.wait_shown("label", MSG_WRONG_PASSWORD)
        if j.on_connect_screen():
            raise StepFailed("a wrong password signed in")
    with j.step("right password"):
        j.type_into("パスワード", PASSWORD)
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

        def new_code():
            code = devbackend("mail", EMAIL)
            return code if re.fullmatch(r"\d{6}", code) and code != before else None
        code = j.wait_for(f"a new code mailed to {EMAIL}", new_code)
        SECRETS.add(code)
    with j.step("enter code"):
        j.type_into("6桁の確認コード", code)
        j.press("アカウントを確認")
        j.wait_pairing_step()


def make_browser_script_the_default():
    """browser.sh becomes this (private) home's web browser: the handler of http and https that xdg-open
    looks up first, and $BROWSER, which it and Qt fall back to. A browser installed on the computer is not
    used."""
    browser = os.path.join(HERE, "browser.sh")
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ["HOME"], ".local", "share")
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    os.makedirs(os.path.join(data, "applications"), exist_ok=True)
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(data, "applications", "pelto-e2e-browser.desktop"), "w", encoding="utf-8") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=PELTO e2e browser\nExec={browser} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=pelto-e2e-browser.desktop\n"
                "x-scheme-handler/https=pelto-e2e-browser.desktop\n")
    return browser


def journey_browser(j):
    clear_credential_store()
    log = os.path.join(OUTPUT, f"{j.name}-browser.log")
    for stale in (log, log + ".handover"):
        if os.path.exists(stale):
            os.remove(stale)
    browser = make_browser_script_the_default()
    first = j.start(extra_env={"BROWSER": browser, "PELTO_E2E_BROWSER_LOG": log})

    def browser_said(key):
        """What browser.sh wrote for a stage, once it got there; its failure ends the wait."""
        said = {}
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                for line in f:
                    stage, _, value = line.rstrip("\n").partition(" ")
                    said[stage] = value
        if "error" in said:
            raise StepFailed(f"the browser failed: {said['error']}")
        return said.get(key)

    with j.step("sign-in screen"):
        j.wait_sign_in_screen()
    with j.step("consent in the browser"):
        j.press("Googleでログイン")
        opened = j.wait_for("the browser to open the sign-in page", lambda: browser_said("authorize"))
        # The browser gets the page the service sends it on to (the stand-in's consent page in place of
        # Google's), named by the service's flow state alone: neither the challenge nor the program's flow.
        found = re.fullmatch(r"http://127\.0\.0\.1:\d+/auth/v1/dev/consent\?flow_state=([0-9a-f-]{36})", opened)
        if not found:
            raise StepFailed(f"the browser was opened on {opened}, not the sign-in page")
        provider = j.wait_for("the browser to read the sign-in page", lambda: browser_said("provider"))
        if provider != "google":
            raise StepFailed(f"the sign-in page is {provider!r}'s, not Google's")
        callback = j.wait_for("the consent page to redirect", lambda: browser_said("callback"))
        if not re.match(r"jp\.pelto\.vududed://login-callback/\?pelto_flow=[A-Za-z0-9_-]+&code=", callback):
            raise StepFailed(f"the consent page redirected to {callback}")
    with j.step("hand-over and signed in"):
        status = j.wait_for("the second process to hand the address over", lambda: browser_said("handover-exit"))
        if status != "0":
            raise StepFailed(f"the second process exited with status {status} (output: {log}.handover)")
        j.wait_pairing_step()
        if j.program is not first or not first.running():
            raise StepFailed("the first process did not stay")


def journey_pairing(j):
    clear_credential_store()
    j.start()
    with j.step("signed in"):
        j.wait_sign_in_screen()
        j.sign_in_with_password(PASSWORD)
        j.wait_pairing_step()
    with j.step("claim"):
        before = session_ids("ended_at is null")
        j.claim_code()
        j.wait_shown("label", "受付中")
        j.wait_shown("label", SNAPSHOT_URL)
        j.wait_shown(None, "ゲーム待ち")
        j.wait_shown("push button", "テスト開始")
        opened = j.wait_for("the new session at the backend", lambda: session_ids("ended_at is null") - before)
        if len(opened) != 1:
            raise StepFailed(f"{len(opened)} sessions were opened at the backend")
        session = opened.pop()
    with j.step("self-test running"):
        j.press("テスト開始")
        j.wait_shown("push button", "テスト停止")
        first = j.wait_for("packets received", lambda: j.packets("受信"))
        j.wait_for("more packets received", lambda: j.packets("受信") > first)
        j.wait_shown(None, "位置受信中")
        j.wait_for("packets sent", lambda: j.packets("送信"))
    with j.step("positions at the backend"):
        def position():
            return sql(f"select sequence from pelto_vududed_positions where session_id = '{session}'")
        sequence = int(j.wait_for("the session's position in the database", position))
        j.wait_for("a later position in the database", lambda: int(position()) > sequence)
    with j.step("self-test stopped"):
        j.press("テスト停止")
        j.wait_shown("push button", "テスト開始")
    with j.step("room snapshot"):
        url = j.wait_shown("label", SNAPSHOT_URL_LABEL).name
        sequence = int(time.time() * 1000) + 100_000_000  # above every self-test packet's
        status = post_snapshot(url, sequence)
        if status != "202":
            raise StepFailed(f"the endpoint answered {status} to a room snapshot")
        j.wait_for("参加者 3人", lambda: j.metric("参加者") == "3人")
        j.wait_for("部屋 ABCD / EU", lambda: j.metric("部屋") == "ABCD / EU")
        j.wait_for(f"the radar to say {RADAR_ROOM!r}", lambda: j.radar_description() == RADAR_ROOM)
        j.wait_for("the room snapshot in the database", lambda: sql(
            f"select lobby->>'code' from pelto_vududed_room_snapshots where session_id = '{session}' "
            f"and sequence = {sequence}") == "ABCD")
    with j.step("end connection"):
        j.press("接続を終了")
        j.wait_pairing_step()
        j.wait_for("the session to end at the backend", lambda: session not in session_ids("ended_at is null"))
        j.wait_for(f"the endpoint to stop listening on port {ENDPOINT_PORT}", endpoint_free)
    with j.step("sign out"):
        j.press("ログアウト")
        j.wait_sign_in_screen()


def journey_faults(j):
    clear_credential_store()
    j.start()
    with j.step("signed in"):
        j.wait_sign_in_screen()
        j.sign_in_with_password(PASSWORD)
        j.wait_pairing_step()

    # (a) Another listener holds the endpoint's port: the claim fails and leaves no session open.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        with j.step("port taken"):
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", ENDPOINT_PORT))
            holder.listen(1)
            before = session_ids()
            j.claim_code()
            j.wait_shown("label", MSG_PORT_BUSY)
            j.wait_for("no session left open by the failed claim",
                       lambda: not (session_ids("ended_at is null") - before))
            j.wait_shown(TEXT_FIELD, "8桁の接続コード")
            print(f"    the failed claim opened and ended {len(session_ids() - before)} session(s) at the backend")
    finally:
        holder.close()

    # (b) The backend stops answering while the self-test runs: the error shows, and goes after it answers.
    server = int(DEV["PELTO_DEV_SERVER_PID"])
    paused = False
    try:
        with j.step("self-test connected"):
            j.wait_for(f"port {ENDPOINT_PORT} to be free", endpoint_free)
            j.claim_code()
            j.wait_shown("label", "受付中")
            j.press("テスト開始")
            j.wait_for("packets sent", lambda: j.packets("送信"))
            j.wait_gone("label", MSG_PUBLISH_FAILED)
        with j.step("backend paused"):
            os.kill(server, signal.SIGSTOP)
            paused = True
            j.wait_shown("label", MSG_PUBLISH_FAILED)
            sent = j.packets("送信")
        with j.step("backend back"):
            os.kill(server, signal.SIGCONT)
            paused = False
            j.wait_gone("label", MSG_PUBLISH_FAILED)
            j.wait_for("packets sent again", lambda: j.packets("送信") > sent)
    finally:
        if paused:
            os.kill(server, signal.SIGCONT)

    # (c) Closing the window quits the program.
    with j.step("close window"):
        j.close_window_and_wait_exit()


def journey_restart(j):
    clear_credential_store()
    j.start()
    with j.step("signed in"):
        j.wait_sign_in_screen()
        j.sign_in_with_password(PASSWORD)
        j.wait_pairing_step()
    with j.step("quit signed in"):
        j.close_window_and_wait_exit()
    j.start()
    with j.step("reopens signed in"):
        sign_in_seen = []

        def restored():
            if j.on_sign_in_screen():
                sign_in_seen.append(True)
            return j.on_connect_screen()
        j.wait_for("the connect screen of the kept session", restored)
        if sign_in_seen:
            raise StepFailed("the sign-in screen showed before the kept session was restored")
        j.wait_pairing_step()
    with j.step("sign out"):
        j.press("ログアウト")
        j.wait_sign_in_screen()
    with j.step("quit signed out"):
        j.close_window_and_wait_exit()
    j.start()
    with j.step("reopens signed out"):
        j.wait_sign_in_screen()


class Reader:
    """A second accessibility client (reader.py) walking the program's whole tree every 150 ms."""

    def __init__(self, pid, name):
        self.status = os.path.join(OUTPUT, f"{name}-reader.status")
        if os.path.exists(self.status):
            os.remove(self.status)
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "reader.py"), str(pid), self.status],
                                        stdin=subprocess.DEVNULL)

    def walks(self):
        try:
            with open(self.status, encoding="utf-8") as f:
                return int(re.search(r"walks=(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            return 0

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def journey_reader(j):
    """Every screen change while a second client reads the whole tree: the changes happen between its walks,
    so it always holds a reading from just before."""
    clear_credential_store()
    # Freed and fresh memory filled with a pattern, not reused at once: a read past the end of a list or of a
    # freed object shows at once instead of finding the old value there by chance.
    j.start(extra_env={"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165"})
    with j.step("sign-in screen"):
        j.wait_sign_in_screen()
    reader = Reader(j.program.pid, j.name)
    try:
        def change(press, *then):
            walked = reader.walks()
            j.wait_for("the reader to walk the tree once more", lambda: reader.walks() > walked)
            press()
            for condition in then:
                condition()

        with j.step("views under the reader"):
            change(lambda: j.press("メールアドレスでログイン"), lambda: j.wait_shown("push button", "ログイン"))
            change(lambda: j.press("確認コードでログイン"), lambda: j.wait_shown("push button", "確認コードを送る"))
            change(lambda: j.press("ログイン方法を選び直す"), j.wait_sign_in_screen)
            change(lambda: j.press("はじめての使い方"), lambda: j.wait_shown("push button", "わかった"))
            change(lambda: j.press("わかった"), lambda: j.wait_gone("push button", "わかった"))
        with j.step("signed in under the reader"):
            change(lambda: j.sign_in_with_password(PASSWORD), j.wait_pairing_step)
        with j.step("connected under the reader"):
            change(j.claim_code, lambda: j.wait_shown("label", "受付中"))
            url = j.wait_shown("label", SNAPSHOT_URL_LABEL).name
            change(lambda: post_snapshot(url, int(time.time() * 1000)), lambda: j.wait_for(
                "参加者 3人", lambda: j.metric("参加者") == "3人"))
            change(lambda: j.press("テスト開始"), lambda: j.wait_shown("push button", "テスト停止"))
            change(lambda: j.press("テスト停止"), lambda: j.wait_shown("push button", "テスト開始"))
            change(lambda: j.press("使い方"), lambda: j.wait_shown("push button", "わかった"))
            change(lambda: j.press("閉じる"), lambda: j.wait_gone("push button", "わかった"))
        with j.step("connection ended under the reader"):
            change(lambda: j.press("接続を終了"), j.wait_pairing_step)
        with j.step("signed out while connected under the reader"):
            j.wait_for(f"port {ENDPOINT_PORT} to be free", endpoint_free)
            change(j.claim_code, lambda: j.wait_shown("label", "受付中"))
            change(lambda: j.press("ログアウト"), j.wait_sign_in_screen)
            walked = reader.walks()
            j.wait_for("the reader to walk the sign-in screen", lambda: reader.walks() > walked + 1)
            print(f"    the reader walked the tree {reader.walks()} times")
    finally:
        reader.stop()


JOURNEYS = {
    "password": journey_password,
    "email-code": journey_email_code,
    "browser": journey_browser,
    "pairing": journey_pairing,
    "faults": journey_faults,
    "restart": journey_restart,
    "reader": journey_reader,
}


def run(name):
    j = Journey(name)
    started = time.monotonic()
    try:
        # A clean start: no program of an earlier journey holds the endpoint's port.
        wait_for(f"port {ENDPOINT_PORT} to be free", endpoint_free)
        JOURNEYS[name](j)
    except Exception as error:
        print(f"FAILED journey {name!r}, step {j.steps} {j.step_name!r}: {error}", flush=True)
        if not isinstance(error, StepFailed):
            traceback.print_exc()
        if not os.path.exists(j.shot_path("-FAILED")):
            screenshot(j.shot_path("-FAILED"))
        print(f"    screenshot: {j.shot_path('-FAILED')}")
        for program in j.programs:
            print(f"    program output: {program.log_path}")
        return False
    finally:
        j.stop_all()
    print(f"ok journey {name} ({time.monotonic() - started:.1f} s)", flush=True)
    return True


def log_holds_no_secret():
    """The program's log, all its files across the journeys' starts: written, and free of every secret the run
    used."""
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ["HOME"], ".local", "share")
    remember_stored_secrets(Gio.bus_get_sync(Gio.BusType.SESSION, None))
    logs = [os.path.join(folder, name) for folder, _, names in os.walk(data) for name in names
            if name.startswith("pelto_vududed.log")]
    if not logs:
        print(f"FAILED the program wrote no log under {data}", flush=True)
        return False
    text = b"".join(open(path, "rb").read() for path in logs)
    leaked = [secret for secret in SECRETS if len(secret) >= 6 and secret.encode() in text]
    if leaked or b"started" not in text:
        print(f"FAILED the log ({', '.join(logs)}) holds {len(leaked)} secret(s) of the run "
              f"(lengths {[len(secret) for secret in leaked]})", flush=True)
        return False
    print(f"ok the log ({len(text)} bytes in {len(logs)} file(s)) holds none of the run's {len(SECRETS)} secrets",
          flush=True)
    return True


def main(names):
    unknown = [n for n in names if n not in JOURNEYS]
    if unknown:
        print(f"unknown journey(s): {' '.join(unknown)}; known: {' '.join(JOURNEYS)}", file=sys.stderr)
        return 2
    started = time.monotonic()
    results = {name: run(name) for name in names or JOURNEYS}
    results["log"] = log_holds_no_secret()
    failed = [n for n, ok in results.items() if not ok]
    print(f"journeys took {time.monotonic() - started:.1f} s" + (f"; failed: {' '.join(failed)}" if failed else ""))
    print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
