#!/usr/bin/python3
"""What an adapter at a game's rate costs the endpoint: the bridge harness (the real endpoint and forwarding
loop, no window) beside pelto_bare_server (the least a server with kept connections does), each fed by
adapter_poster.py at 30 and 60 packets a second. Runs alternate between the servers, so a change in the
machine's load touches all of them alike. The servers run on core 0, the poster on core 1.

    adapter_rate.py HARNESS BARE_SERVER [--runs N] [--seconds S] [--json FILE]

For each server and rate: CPU time of the server process (utime + stime from /proc/PID/stat over the wall
time) as a share of one core, and the sockets left in TIME_WAIT on its port after the run (counted with ss).
The harness is also fed with one connection per packet (--close), as adapters did before it kept them.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
POSTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adapter_poster.py")
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def time_wait(port):
    out = subprocess.run(["ss", "-Htan", "state", "time-wait", f"( sport = :{port} or dport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def wait_listening(port, limit=20):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def measure(command, port, rate, seconds, close):
    server = subprocess.Popen(["taskset", "-c", "0", *command], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        # The harness's first packets set up its session; the measured window starts once it runs steadily.
        warm = subprocess.run(["taskset", "-c", "1", "/usr/bin/python3", POSTER, str(rate), "2", str(port)],
                              capture_output=True, text=True, check=True)
        before_wait = time_wait(port)
        started, cpu = time.monotonic(), cpu_seconds(server.pid)
        poster = subprocess.run(["taskset", "-c", "1", "/usr/bin/python3", POSTER,
                                 *(["--close"] if close else []), str(rate), str(seconds), str(port)],
                                capture_output=True, text=True, check=True)
        share = (cpu_seconds(server.pid) - cpu) / (time.monotonic() - started)
        result = json.loads(poster.stdout)
        result.update(cpu=share, time_wait=time_wait(port) - before_wait, warm=json.loads(warm.stdout))
        return result
    finally:
        server.terminate()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("bare")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--json")
    options = parser.parse_args()

    kinds = {
        "harness, kept": lambda port: ([options.harness, "--port", str(port)], False),
        "harness, a connection per packet": lambda port: ([options.harness, "--port", str(port)], True),
        "bare C server, kept": lambda port: ([options.bare, str(port)], False),
    }
    samples = {(kind, rate): [] for kind in kinds for rate in (30, 60)}
    for run in range(options.runs):
        for rate in (30, 60):
            for kind, make in kinds.items():
                port = free_port()
                command, close = make(port)
                result = measure(command, port, rate, options.seconds, close)
                samples[(kind, rate)].append(result)
                print(f"run {run + 1} {rate:2d} Hz {kind:34s} {100 * result['cpu']:5.2f} % of a core, "
                      f"{result['connections']} connections, {result['time_wait']} in TIME_WAIT, "
                      f"statuses {result['statuses']}", flush=True)
    print()
    print(f"medians of {options.runs} runs of {options.seconds:.0f} s (load {os.getloadavg()[0]:.2f} at the end)")
    for rate in (30, 60):
        floor = statistics.median(r["cpu"] for r in samples[("bare C server, kept", rate)])
        for kind in kinds:
            cpus = [r["cpu"] for r in samples[(kind, rate)]]
            waits = [r["time_wait"] for r in samples[(kind, rate)]]
            print(f"{rate:2d} Hz {kind:34s} {100 * statistics.median(cpus):5.2f} % "
                  f"(runs {', '.join(f'{100 * c:.2f}' for c in cpus)}), {statistics.median(cpus) / floor:4.1f}x "
                  f"the floor, TIME_WAIT {statistics.median(waits):.0f}")
    if options.json:
        with open(options.json, "w") as f:
            json.dump({f"{kind} @ {rate}": value for (kind, rate), value in samples.items()}, f, indent=1)


if __name__ == "__main__":
    main()
