"""Reading a program through the accessibility bus (AT-SPI), as a screen reader does: the pieces that the
end-to-end test and the footprint benchmark share. Runs with Debian's /usr/bin/python3 and python3-pyatspi."""

import re

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402


def read_env_file(path):
    """The KEY=VALUE lines of a file (the development backend's env file) as a dict."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                values[key] = value
    return values


def pump_events():
    """Lets libatspi handle what the bus delivered, so nothing piles up between polls."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def walk(root):
    """Every showing node under root, root included, in reading order; hidden subtrees are skipped. A node
    that goes away midway is left out."""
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


def matches(expected, actual):
    """None matches anything, a compiled pattern the whole text, anything else by equality."""
    if expected is None:
        return True
    if isinstance(expected, re.Pattern):
        return actual is not None and expected.fullmatch(actual) is not None
    return actual == expected
