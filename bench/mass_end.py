#!/usr/bin/python3
"""Many instances ending at once: how long the launcher takes to report them, and how close to
15 s their restarts come, on the pidfd path and on the pid path (no pidfds).

    bench/mass_end.py                      # N = 15,000, K = 2,000; both paths, both orders
    bench/mass_end.py --n 1000 --k 200 --runs 1     # a smoke check, about a minute
    bench/mass_end.py --paths pid --orders last     # one path, one order

Each run starts the launcher with N instances (half servers, half clients, as
bench/measure.cpp configures them; the companions are the benchmark's sleeper), waits until
all N have started, then sends SIGKILL to K of them in one go: the K last-created (order
"last", the worst case for the pid path's sweep, whose waitid(P_ALL) walks the children in
creation order) or the K first-created (order "first"). It reads the launcher's standard error
through a pipe and stamps each read with the monotonic clock, so that the figures do not
depend on the log's 1 s stamps:

  ends        from the first kill until the launcher has logged the K-th "exited with error"
              line (first: until its first such line);
  restarts    per instance, its "started" line's stamp minus its "exited" line's stamp, minus
              15 s: the spread of the restart delay (min, median, 99th percentile, max);
  entry       per instance, from the first kill until its new child entered main (the
              sleeper's own report), minus 15 s.

It checks that every killed instance is reported once and restarted once, that no other
instance ends or starts, and which path the launcher took (its pidfd links in /proc/PID/fd).
The pid path is forced by running the launcher under
`ovra-bench-seccomp-wrap pidfds enosys --`, a filter that makes every pidfd call fail with
ENOSYS as on a kernel before 5.2. The build is the release preset with the benchmark
(`-DOVRA_BENCH=ON`, the companions the sleeper); results go to <build dir>/mass_end.json and
mass_end.md. Not part of CI: a run takes about 25 s, most of it the 15 s restart delay.
"""
import argparse
import fcntl
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
F_SETPIPE_SZ = 1031
STARTED = re.compile(r"started ((?:server|client)\[\d+\]) \(pid (\d+)\)$")
EXITED = re.compile(r" ((?:server|client)\[\d+\]) exited( with error)?: ")
RESTART_S = 15.0


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--n", type=int, default=15000, help="instances (default 15000)")
    p.add_argument("--k", type=int, default=2000, help="instances killed at once (default 2000)")
    p.add_argument("--runs", type=int, default=3, help="runs per path and order (default 3)")
    p.add_argument("--paths", nargs="+", default=["pidfd", "pid"], choices=["pidfd", "pid"])
    p.add_argument("--orders", nargs="+", default=["last", "first"], choices=["last", "first"])
    p.add_argument("--settle", type=float, default=2.0, help="pause before the kills, s")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build", "mass-end"))
    p.add_argument("--no-build", action="store_true", help="use the existing build")
    p.add_argument("--launcher", help="this launcher binary instead of the build's (built with "
                   "OVRA_COMPANION_DIR=<build dir>/bench/companions)")
    p.add_argument("--wrap", help="this seccomp wrapper instead of the build's")
    a = p.parse_args()
    if not 0 < a.k <= a.n:
        p.error("need 0 < K <= N")
    return a


def build(build_dir):
    companions = os.path.join(build_dir, "bench", "companions")
    subprocess.run(["cmake", "--preset", "release", "-S", ROOT, "-B", build_dir,
                    "-DOVRA_BENCH=ON", "-DOVRA_COMPANION_DIR=" + companions],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "8"], check=True,
                   stdout=subprocess.DEVNULL)


def write_config(path, n):
    """N/2 servers, then the clients, as bench/measure.cpp writes them."""
    servers = [{"id": i} for i in range(n // 2)]
    clients = [{"listen": {"ip": "127.0.0.1", "port": 20000 + c, **({"proto": "udp"} if c % 2
                                                                     else {})},
                "connect": {"ip": "127.0.0.1", "port": 443}, "config": {"id": n // 2 + c}}
               for c in range(n - n // 2)]
    with open(path, "w") as f:
        json.dump({"servers": servers, "clients": clients}, f)


class Lines:
    """A reader thread: every line of a descriptor with the monotonic time it was read at."""

    def __init__(self, fd):
        os.set_blocking(fd, False)
        self.fd, self.lines, self.cond, self.stopped = fd, [], threading.Condition(), False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        pending = b""
        while not self.stopped:
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                continue
            stamp = time.monotonic_ns()
            if not chunk:
                break
            pending += chunk
            *whole, pending = pending.split(b"\n")
            with self.cond:
                self.lines += [(stamp, line.decode(errors="replace")) for line in whole]
                self.cond.notify_all()

    def stop(self):
        self.stopped = True
        self.thread.join()

    def wait_for(self, pred, timeout):
        """Waits until pred(lines) is true; returns it, or None at the timeout."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                got = pred(self.lines)
                if got or time.monotonic() >= end:
                    return got
                self.cond.wait(min(0.05, max(0.0, end - time.monotonic())))

    def snapshot(self):
        with self.cond:
            return list(self.lines)


def pidfd_links(pid):
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                count += os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[pidfd]"
            except OSError:
                pass
    except OSError:
        return None
    return count


def percentile(vs, p):
    vs = sorted(vs)
    return vs[min(len(vs) - 1, int(round(p * (len(vs) - 1))))]


def one_run(a, path, order, index):
    run_dir = os.path.join(a.build_dir, "runs", f"mass-end-{path}-{order}-{index}")
    subprocess.run(["rm", "-rf", run_dir], check=True)
    os.makedirs(run_dir)
    write_config(os.path.join(run_dir, "fleet.json"), a.n)
    fifo = os.path.join(run_dir, "ready.fifo")
    os.mkfifo(fifo, 0o600)
    ready_fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    fcntl.fcntl(ready_fd, F_SETPIPE_SZ, 1 << 20)
    ready = Lines(ready_fd)
    err_r, err_w = os.pipe2(os.O_CLOEXEC)
    fcntl.fcntl(err_r, F_SETPIPE_SZ, 1 << 20)
    cmd = [a.launcher, "fleet.json"]
    if path == "pid":
        cmd = [a.wrap, "pidfds", "enosys", "--"] + cmd
    env = dict(os.environ, OVRA_BENCH_READY=fifo)
    proc = subprocess.Popen(cmd, cwd=run_dir, stdin=subprocess.DEVNULL, stdout=err_w,
                            stderr=err_w, env=env)
    os.close(err_w)
    log = Lines(err_r)
    try:
        return measure(a, path, order, proc, log, ready)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        log.stop()
        ready.stop()
        os.close(err_r)
        os.close(ready_fd)
        subprocess.run(["rm", "-rf", run_dir], check=True)


def started_lines(lines):
    out = []
    for stamp, text in lines:
        m = STARTED.search(text)
        if m:
            out.append((stamp, m.group(1), int(m.group(2))))
    return out


def exited_lines(lines):
    out = []
    for stamp, text in lines:
        m = EXITED.search(text)
        if m:
            out.append((stamp, m.group(1), text))
    return out


def measure(a, path, order, proc, log, ready):
    t_start = time.monotonic()
    if not log.wait_for(lambda ls: len(started_lines(ls)) >= a.n, 120):
        raise RuntimeError(f"{path}: {len(started_lines(log.snapshot()))} of {a.n} started; "
                           f"last lines: {log.snapshot()[-3:]}")
    start_s = time.monotonic() - t_start
    time.sleep(a.settle)
    links = pidfd_links(proc.pid)
    initial = started_lines(log.snapshot())
    before = len(log.snapshot())
    victims = initial[-a.k:] if order == "last" else initial[:a.k]
    names = {name for _, name, _ in victims}
    t0 = time.monotonic_ns()
    for _, _, pid in victims:
        os.kill(pid, signal.SIGKILL)
    t1 = time.monotonic_ns()

    def after(ls):
        return ls[before:]

    if not log.wait_for(lambda ls: len(exited_lines(after(ls))) >= a.k, 60):
        raise RuntimeError(f"{path}: {len(exited_lines(after(log.snapshot())))} of {a.k} ends "
                           "reported within 60 s")
    ok = log.wait_for(lambda ls: len(started_lines(after(ls))) >= a.k, RESTART_S + 30)
    time.sleep(2.0)  # room for a wrong extra end or start to show
    lines = after(log.snapshot())
    ends, starts = exited_lines(lines), started_lines(lines)
    problems = []
    if not ok:
        problems.append(f"{len(starts)} of {a.k} restarted")
    end_at = {}
    for stamp, name, text in ends:
        if name not in names:
            problems.append(f"an instance not killed ended: {text}")
        elif name in end_at:
            problems.append(f"{name} reported twice")
        elif "signal: killed" not in text:
            problems.append(f"{name}: {text}")
        end_at.setdefault(name, stamp)
    start_at, new_pid = {}, {}
    for stamp, name, pid in starts:
        if name not in names:
            problems.append(f"an instance not killed started: {name}")
        elif name in start_at:
            problems.append(f"{name} started twice")
        start_at.setdefault(name, stamp)
        new_pid.setdefault(name, pid)
    entries = {}
    for _, text in ready.snapshot():
        pid, ns = text.split()
        entries[int(pid)] = int(ns)
    delays = [(start_at[n] - end_at[n]) / 1e9 - RESTART_S for n in names
              if n in start_at and n in end_at]
    entry = [(entries[new_pid[n]] - t0) / 1e9 - RESTART_S for n in names
             if n in new_pid and new_pid[n] in entries]
    end_stamps = sorted(end_at.values())
    proc.send_signal(signal.SIGTERM)
    status = proc.wait(60)
    tail = log.snapshot()[-1][1] if log.snapshot() else ""
    if status != 0 or "all processes stopped" not in tail:
        problems.append(f"exit status {status}, last line {tail!r}")

    def ms(vs, f):
        return round(f(vs) * 1000, 1) if vs else None

    return {
        "path": path, "order": order, "n": a.n, "k": a.k, "start_s": round(start_s, 2),
        "pidfd_links": links, "kill_ms": round((t1 - t0) / 1e6, 1),
        "first_end_ms": round((end_stamps[0] - t0) / 1e6, 1) if end_stamps else None,
        "ends_ms": round((end_stamps[-1] - t0) / 1e6, 1) if end_stamps else None,
        "ends": len(end_at), "restarts": len(start_at),
        "delay_min_ms": ms(delays, min), "delay_median_ms": ms(delays, statistics.median),
        "delay_p99_ms": ms(delays, lambda v: percentile(v, 0.99)),
        "delay_max_ms": ms(delays, max),
        "entry_min_ms": ms(entry, min), "entry_median_ms": ms(entry, statistics.median),
        "entry_max_ms": ms(entry, max), "entries": len(entry),
        "problems": problems[:20], "problem_count": len(problems),
    }


def table(runs):
    lines = ["| path | order | pidfd links | kills | first end | all K ends logged | "
             "restart delay - 15 s: min / median / p99 / max | kill to new child's entry - 15 s: "
             "min / median / max | ends, restarts | problems |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in runs:
        lines.append(
            f"| {r['path']} | {r['order']} | {r['pidfd_links']} | {r['kill_ms']} ms | "
            f"{r['first_end_ms']} ms | {r['ends_ms']} ms | {r['delay_min_ms']} / "
            f"{r['delay_median_ms']} / {r['delay_p99_ms']} / {r['delay_max_ms']} ms | "
            f"{r['entry_min_ms']} / {r['entry_median_ms']} / {r['entry_max_ms']} ms | "
            f"{r['ends']}, {r['restarts']} | {r['problem_count']} |")
    return "\n".join(lines) + "\n"


def main():
    a = parse_args()
    a.build_dir = os.path.abspath(a.build_dir)
    if not a.no_build and not a.launcher:
        build(a.build_dir)
    a.launcher = os.path.abspath(a.launcher or os.path.join(a.build_dir, "src", "ovra-launcher"))
    a.wrap = os.path.abspath(a.wrap or os.path.join(a.build_dir, "bench",
                                                    "ovra-bench-seccomp-wrap"))
    runs = []
    for i in range(a.runs):
        for order in a.orders:
            for path in a.paths:  # interleaved
                r = one_run(a, path, order, i)
                runs.append(r)
                print(json.dumps(r), file=sys.stderr)
    with open(os.path.join(a.build_dir, "mass_end.json"), "w") as f:
        json.dump(runs, f, indent=1)
    text = (f"N = {a.n}, K = {a.k}, {a.runs} runs per path and order; times from the first "
            "kill, stamped as the launcher's standard error was read.\n\n" + table(runs))
    with open(os.path.join(a.build_dir, "mass_end.md"), "w") as f:
        f.write(text)
    print(text)
    for r in runs:
        for p in r["problems"]:
            print(f"  {r['path']} {r['order']}: {p}")
    return 1 if any(r["problem_count"] for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
