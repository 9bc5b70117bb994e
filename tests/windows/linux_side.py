#!/usr/bin/python3
"""The Linux side of the tests that run under Wine (scripts/windows/test).

A test built for Windows cannot start the development backend (PostgreSQL and pelto_devbackend are Linux
programs) or run psql against it. It writes each such command as a request file into a folder this helper
watches (tests/support/dev_stack.h, PELTO_LINUX_SIDE), and this helper answers with a file beside it:

    <id>.request  {"kind": "devbackend", "arguments": [...]}   scripts/devbackend ARGUMENTS...
                  {"kind": "env", "stack": NAME}                 the stack's settings (its env file)
                  {"kind": "sql", "stack": NAME, "statement": S} psql -c S against the stack's database
    <id>.answer   {"status": N, "output": TEXT}

Nothing else is run. The folder must be the caller's alone (mode 0700): whoever may write into it may run SQL
against the stack.

    linux_side.py FOLDER   (ends when FOLDER/stop appears, or on SIGTERM)
"""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("PELTO_BUILD_DIR", ROOT / "build"))
STACK_NAME = re.compile(r"^[A-Za-z0-9_.-]+$")


def stack_env(name):
    if not STACK_NAME.match(name):
        raise ValueError(f"invalid stack name: {name}")
    path = BUILD / "devbackend" / name / "env"
    return path.read_text()


# The stacks started through this helper and not stopped yet: a test that crashed leaves its stack to the helper.
started = set()


def answer(request):
    kind = request.get("kind")
    if kind == "devbackend":
        arguments = [str(argument) for argument in request.get("arguments", [])]
        if len(arguments) >= 3 and arguments[1] == "--name":
            (started.add if arguments[0] == "start" else started.discard)(arguments[2])
        done = subprocess.run([str(ROOT / "scripts" / "devbackend"), *arguments], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=170)
        return {"status": done.returncode, "output": done.stdout.decode("utf-8", "replace")}
    if kind == "env":
        return {"status": 0, "output": stack_env(request["stack"])}
    if kind == "sql":
        settings = dict(line.split("=", 1) for line in stack_env(request["stack"]).splitlines() if "=" in line)
        done = subprocess.run(["psql", "-h", settings["PELTO_DEV_PG_DIR"], "-p", settings["PELTO_DEV_PG_PORT"], "-U",
                               "postgres", "-d", "pelto", "-qXAt", "-v", "ON_ERROR_STOP=1", "-c",
                               request["statement"]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=60)
        if done.returncode != 0:
            sys.stderr.write(done.stderr.decode("utf-8", "replace"))
        return {"status": done.returncode, "output": done.stdout.decode("utf-8", "replace")}
    return {"status": -1, "output": f"unknown request kind {kind!r}"}


def main():
    folder = Path(sys.argv[1])
    mode = folder.stat().st_mode
    if not stat.S_ISDIR(mode) or mode & 0o077:
        sys.exit(f"linux_side.py: {folder} must be a folder only its owner may enter")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        serve(folder)
    finally:
        for name in sorted(started):
            subprocess.run([str(ROOT / "scripts" / "devbackend"), "stop", "--name", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)


def serve(folder):
    while not (folder / "stop").exists():
        requests = sorted(folder.glob("*.request"))
        for path in requests:
            try:
                request = json.loads(path.read_text())
                reply = answer(request)
            except Exception as error:  # the test hears of it instead of waiting for the limit
                reply = {"status": -1, "output": f"linux_side.py: {error}"}
            path.unlink()
            pending = path.with_suffix(".writing-answer")
            pending.write_text(json.dumps(reply))
            pending.rename(path.with_suffix(".answer"))
        if not requests:
            time.sleep(0.05)


if __name__ == "__main__":
    main()
