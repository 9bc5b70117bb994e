#!/usr/bin/python3
"""The Debian package installed into a clean Debian 12 root, as a user's apt would install it.

    check_install.py --deb PACKAGE.deb --base FOLDER --work FOLDER [--mirror URL] [--security URL] [--fresh-base]

--base is the clean root, made once with debootstrap (minbase, with Debian 12's updates and security updates) and
then reused; --fresh-base makes it again. Each run copies it twice into --work, adds desktop-file-utils as every
desktop system has it (its trigger keeps the desktop database), and, as root, in each copy:

  Depends only    apt-get install --no-install-recommends ./PACKAGE.deb: what it pulls in and how much; nothing it
                  recommends or suggests comes along; the program, run inside the root on a virtual display of this
                  machine, shows its window and ends when it is closed; the desktop database names the program for
                  the sign-in scheme; apt-get purge leaves nothing that names the program and dpkg forgets it; after
                  autoremove (and a purge of what apt keeps because the root's own packages recommend it) the root is
                  the clean one again, apart from apt's and dpkg's logs and caches.
  Recommends      apt-get install ./PACKAGE.deb with the recommended packages: how much, that the heavy CJK weights
                  stay out, that xdg-mime names the program for the scheme; the same purge; what then differs from
                  the clean root is told (the dependencies' recommended packages bring systemd and D-Bus, whose
                  maintainer scripts leave their users and folders behind).

Prints the figures and exits 1 when a check failed. Needs debootstrap, Xvfb and python3-xlib on this machine, and
Debian's mirror. The packages apt downloads are kept in WORK/archives for the next run.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # the source tree stays clean
sys.path.insert(0, str(Path(__file__).resolve().parent))

from check_package import (DESKTOP_ID, LIBRARY, LIBRARY_DIR, PACKAGE, PROGRAM,  # noqa: E402
                           RECOMMENDS, SCHEME_MIME, SUGGESTS, WAIT, fail, failures, start_display, step,
                           top_level_window, wait_until)
from Xlib import X, display as xdisplay, protocol  # noqa: E402

SUITE = "bookworm"
# What a Debian 12 system reads: the release, its updates and its security updates.
SOURCES = """deb {mirror} bookworm main
deb {mirror} bookworm-updates main
deb {security} bookworm-security main
"""
# apt's and dpkg's own bookkeeping, which installing and removing a package changes and which names no file of it:
# logs, caches, the lists of packages, dpkg's backup copies of its state. Paths relative to the root.
# dpkg's status file is compared by what it says of each package (apt rewrites the priorities of others in it).
BOOKKEEPING = re.compile(r"^(var/log/|var/cache/apt/|var/lib/apt/|var/cache/debconf/[^/]+-old$|"
                         r"var/lib/dpkg/[^/]+-old$|var/lib/dpkg/triggers/|var/lib/dpkg/status$|"
                         r"var/cache/ldconfig/aux-cache$|tmp/|proc/|root/\.)")
# What every desktop system has, and this root gets before the package: desktop-file-utils, whose trigger keeps the
# desktop database (which program handles which scheme) when a package adds or removes a desktop entry.
DESKTOP_BASE = ["desktop-file-utils"]
TRACE = re.compile(r"pelto|vududed", re.IGNORECASE)


def run(command, check=True, **kwargs):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} ended with {result.returncode}:\n"
                           f"{result.stdout[-4000:]}{result.stderr[-4000:]}")
    return result


def in_root(root, *command, check=True):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8",
           "HOME": "/root"}
    return run(["chroot", root, *command], check=check, env=env)


def make_base(base, mirror, security):
    step(f"debootstrap {SUITE} (minbase) into {base}")
    started = time.monotonic()
    partial = base.with_name(base.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    run(["debootstrap", "--variant=minbase", SUITE, partial, mirror])
    (partial / "etc/apt/sources.list").write_text(SOURCES.format(mirror=mirror, security=security))
    in_root(partial, "apt-get", "update", "-qq")
    in_root(partial, "apt-get", "upgrade", "-y", "-qq")
    in_root(partial, "apt-get", "clean")
    shutil.rmtree(base, ignore_errors=True)
    partial.rename(base)
    step(f"the clean root took {time.monotonic() - started:.0f} s")


def snapshot(root):
    """Every path of the root with its kind, mode, owner and for files a digest; the bookkeeping left out."""
    entries = {}
    for folder, folders, files in os.walk(root):
        # Not into the bookkeeping's folders, nor into /proc.
        folders[:] = [name for name in folders
                      if not BOOKKEEPING.match(str((Path(folder) / name).relative_to(root)) + "/")]
        for name in folders + files:
            path = Path(folder) / name
            relative = str(path.relative_to(root))
            if BOOKKEEPING.match(relative):
                continue
            status = path.lstat()
            if path.is_symlink():
                entry = ("link", os.readlink(path))
            elif path.is_file():
                entry = ("file", status.st_mode, status.st_uid, status.st_gid,
                         hashlib.sha256(path.read_bytes()).hexdigest())
            else:
                entry = ("other", status.st_mode, status.st_uid, status.st_gid)
            entries[relative] = entry
    status = (root / "var/lib/dpkg/status").read_text()
    for stanza in status.split("\n\n"):
        fields = dict(re.findall(r"^(Package|Status|Version): (.*)$", stanza, re.MULTILINE))
        if "Package" in fields:
            entries[f"dpkg status of {fields['Package']}"] = (fields.get("Status"), fields.get("Version"))
    return entries


def installed(root):
    """Installed packages and their Installed-Size in KiB."""
    output = in_root(root, "dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Installed-Size}\n").stdout
    packages = {}
    for line in output.splitlines():
        name, status, size = line.split("\t")
        if status == "install ok installed":
            packages[name] = int(size or 0)
    return packages


def remove_root(path):
    """Removes a copy of the root, after its /proc if a run that was stopped left it mounted."""
    if os.path.ismount(path / "proc"):
        run(["umount", path / "proc"])
    shutil.rmtree(path, ignore_errors=True)


class Root:
    """A copy of the clean root, with /proc mounted and apt's downloads shared with the other runs."""

    def __init__(self, base, work, name, archives):
        self.path = work / name
        self.archives = archives
        remove_root(self.path)
        run(["cp", "--archive", "--reflink=auto", base, self.path])
        self.proc = self.path / "proc"
        run(["mount", "-t", "proc", "proc", self.proc])

    def close(self):
        cache = self.path / "var/cache/apt/archives"
        for deb in cache.glob("*.deb"):
            if not (self.archives / deb.name).exists():
                os.link(deb, self.archives / deb.name)
        run(["umount", self.proc], check=False)

    def apt_install(self, deb, recommends):
        cache = self.path / "var/cache/apt/archives"
        for deb_file in self.archives.glob("*.deb"):
            if not (cache / deb_file.name).exists():
                os.link(deb_file, cache / deb_file.name)
        shutil.copy(deb, self.path / "tmp" / deb.name)
        option = "--install-recommends" if recommends else "--no-install-recommends"
        result = in_root(self.path, "apt-get", "install", "-y", option, f"/tmp/{deb.name}")
        (self.path / "tmp" / deb.name).unlink()
        return result.stdout


def install(root, deb, recommends):
    before = installed(root.path)
    started = time.monotonic()
    output = root.apt_install(deb, recommends)
    after = installed(root.path)
    added = {name: size for name, size in after.items() if name not in before}
    apt_says = re.search(r"After this operation, ([\d.,]+ [kMG]B) of additional disk space will be used", output)
    if PACKAGE not in added:
        fail(f"apt-get did not install {PACKAGE}:\n{output}")
    total = sum(added.values())
    step(f"installed {len(added)} packages in {time.monotonic() - started:.0f} s: {total / 1024:.0f} MiB "
         f"by their Installed-Size (apt: {apt_says.group(1) if apt_says else '?'}), "
         f"{PACKAGE} itself {added.get(PACKAGE, 0)} KiB")
    heaviest = sorted(added.items(), key=lambda item: -item[1])[:8]
    print("   heaviest: " + ", ".join(f"{name} {size / 1024:.1f} MiB" for name, size in heaviest))
    return added


def check_program_starts(root):
    """The installed program, run inside the root, shows its window on a display of this machine."""
    step("starting the installed program under Xvfb")
    home = root.path / "tmp/home"
    home.mkdir(parents=True)
    (root.path / "tmp/run").mkdir(mode=0o700)
    log_path = root.path / "tmp/program.log"
    server, display_name = start_display()
    program = display = None
    try:
        # The X server's abstract socket is reachable from inside the root; nothing of this machine's set-up goes in.
        env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp/home", "XDG_RUNTIME_DIR": "/tmp/run", "DISPLAY": display_name,
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus", "LANG": "C.UTF-8"}
        with open(log_path, "w") as log:
            program = subprocess.Popen([shutil.which("chroot"), root.path, f"/usr/bin/{PROGRAM}"], env=env,
                                       stdout=log, stderr=subprocess.STDOUT)
        display = xdisplay.Display(display_name)
        window = wait_until(lambda: program.poll() is not None or top_level_window(display, program.pid))
        if program.poll() is not None or window is None:
            fail(f"the installed program showed no window (ended: {program.returncode}):\n{log_path.read_text()}")
            return
        with open(f"/proc/{program.pid}/maps") as maps:
            loaded = {line.split()[-1] for line in maps if line.rstrip().endswith(LIBRARY)}
        wanted = str(root.path / LIBRARY_DIR / LIBRARY)
        if loaded != {wanted}:
            fail(f"the installed program loaded {sorted(loaded)}, expected {wanted}")
        step(f"window {window.id:#x} of process {program.pid}, class {window.get_wm_class()}")
        protocols, delete = display.intern_atom("WM_PROTOCOLS"), display.intern_atom("WM_DELETE_WINDOW")
        window.send_event(protocol.event.ClientMessage(window=window, client_type=protocols,
                                                       data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                          event_mask=X.NoEventMask)
        display.sync()
        if not wait_until(lambda: program.poll() is not None):
            fail(f"the installed program did not end within {WAIT:.0f} s of its window being closed")
        elif program.returncode != 0:
            fail(f"the installed program ended with {program.returncode}:\n{log_path.read_text()}")
    finally:
        if display is not None:
            display.close()
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(root.path / "tmp/run", ignore_errors=True)
        log_path.unlink(missing_ok=True)


def registered_handler(root):
    """What the desktop database written by desktop-file-utils' trigger names for the sign-in scheme."""
    cache = root.path / "usr/share/applications/mimeinfo.cache"
    if not cache.is_file():
        return None
    for line in cache.read_text().splitlines():
        if line.startswith(f"{SCHEME_MIME}="):
            return line.split("=", 1)[1]
    return ""


def check_scheme_registered(root, with_xdg_mime):
    handler = registered_handler(root)
    if handler != f"{DESKTOP_ID};":
        fail(f"the desktop database names {handler!r} for {SCHEME_MIME}, expected {DESKTOP_ID!r} "
             "(is desktop-file-utils, whose trigger writes it, installed?)")
    else:
        step(f"the desktop database names {DESKTOP_ID} for {SCHEME_MIME}")
    if with_xdg_mime:
        answer = in_root(root.path, "env", "HOME=/tmp", "XDG_DATA_HOME=/tmp/none", "XDG_CONFIG_HOME=/tmp/none",
                         "xdg-mime", "query", "default", SCHEME_MIME, check=False).stdout.strip()
        if answer != DESKTOP_ID:
            fail(f"xdg-mime query default {SCHEME_MIME} answered {answer!r}, expected {DESKTOP_ID!r}")
        else:
            step(f"xdg-mime query default {SCHEME_MIME}: {answer}")


def check_purged(root):
    """apt-get purge: nothing names the program any more, in file names or in files, and dpkg does not know it."""
    step("apt-get purge")
    in_root(root.path, "apt-get", "purge", "-y", "-qq", PACKAGE)
    if registered_handler(root):
        fail(f"after the purge the desktop database still names a handler of {SCHEME_MIME}")
    status = in_root(root.path, "dpkg-query", "-W", "-f", "${Status}", PACKAGE, check=False)
    if status.returncode == 0 and status.stdout.strip():
        fail(f"dpkg still knows {PACKAGE} after the purge: {status.stdout.strip()!r}")
    traces = []
    for folder, folders, files in os.walk(root.path):
        folders[:] = [name for name in folders if not (folder == str(root.path) and name == "proc")]
        traces += [Path(folder) / name for name in folders + files if TRACE.search(name)]
    for path in traces:
        if not BOOKKEEPING.match(str(path.relative_to(root.path))):
            fail(f"after the purge {path} is left")
    # Names in files: alternatives, the desktop database, the icon cache, dpkg's database.
    for folder in ("etc", "usr/share/applications", "usr/share/icons", "var/lib/dpkg"):
        found = run(["grep", "-rlIE", "pelto|vududed", root.path / folder], check=False).stdout.split()
        for path in found:
            if not BOOKKEEPING.match(str(Path(path).relative_to(root.path))):
                fail(f"after the purge {path} still names the program")


def check_as_before(root, before, packages_before, strict):
    """apt-get autoremove --purge of what the package pulled in, then a purge of what apt keeps because the root's own
    packages recommend it: with strict, the root must be the clean one again. Without, the differences are only
    told: the recommended packages of the package's dependencies bring systemd and D-Bus, whose maintainer scripts
    leave their system users, /etc/machine-id and folders behind by design."""
    step("apt-get autoremove --purge")
    in_root(root.path, "apt-get", "autoremove", "--purge", "-y", "-qq")
    kept = sorted(installed(root.path).keys() - packages_before.keys())
    if kept:
        print(f"   apt keeps {len(kept)} packages that the root's own packages recommend, purged now: {' '.join(kept)}")
        in_root(root.path, "apt-get", "purge", "-y", "-qq", *kept)
    after = snapshot(root.path)
    changed = sorted(path for path in before.keys() | after.keys() if before.get(path) != after.get(path))
    if not strict:
        print(f"   {len(changed)} paths differ from the clean root, none naming the program: "
              f"{' '.join(sorted({path.split('/')[0] + '/' + path.split('/')[1] for path in changed if '/' in path}))}")
        return
    for path in changed:
        fail(f"after purge and autoremove the root differs from the clean one at {path}: "
             f"{'added' if path not in before else 'removed' if path not in after else 'changed'}")
    if not changed:
        step("the root is the clean one again")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True, type=Path)
    parser.add_argument("--base", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--mirror", default="http://deb.debian.org/debian")
    parser.add_argument("--security", default="http://deb.debian.org/debian-security")
    parser.add_argument("--fresh-base", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("check_install.py needs root (debootstrap, chroot, mount)", file=sys.stderr)
        return 2
    started = time.monotonic()
    deb, base, work = args.deb.resolve(), args.base.resolve(), args.work.resolve()
    archives = work / "archives"
    archives.mkdir(parents=True, exist_ok=True)
    if args.fresh_base or not (base / "etc/debian_version").is_file():
        make_base(base, args.mirror, args.security)
    step(f"the clean root: Debian {(base / 'etc/debian_version').read_text().strip()}, "
         f"{len(installed(base))} packages")

    figures = {}
    for name, recommends in (("depends-only", False), ("with-recommends", True)):
        step(f"---- {name}")
        root = Root(base, work, name, archives)
        try:
            in_root(root.path, "apt-get", "update", "-qq")
            in_root(root.path, "apt-get", "install", "-y", "-qq", "--no-install-recommends", *DESKTOP_BASE)
            before, packages_before = snapshot(root.path), installed(root.path)
            added = install(root, deb, recommends)
            figures[name] = (len(added), sum(added.values()))
            # Depends alone pull in nothing the package recommends or suggests; with the recommended packages the
            # heavy CJK weights still stay out (gnome-keyring may come, recommended by libqt6keychain1).
            unwanted = {"fonts-noto-cjk-extra"} if recommends else RECOMMENDS | SUGGESTS
            for package in sorted(unwanted & added.keys()):
                fail(f"{name}: apt installed {package}, which the package only "
                     f"{'suggests' if package in SUGGESTS else 'recommends'}")
            if not recommends:
                check_program_starts(root)
            check_scheme_registered(root, with_xdg_mime=recommends)
            check_purged(root)
            check_as_before(root, before, packages_before, strict=not recommends)
        except RuntimeError as error:
            fail(f"{name}: {error}")
        finally:
            root.close()
        remove_root(root.path)

    for name, (count, size) in figures.items():
        print(f"{name}: {count} packages, {size / 1024:.0f} MiB installed")
    if failures:
        print(f"{len(failures)} check(s) failed ({time.monotonic() - started:.0f} s)")
        return 1
    print(f"install: all checks passed ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
