#!/usr/bin/env python3
"""Soak and stress runs of the built launcher against the stand-in companions, too long for
ctest: a fleet of 2,000 instances, a restart storm of 500 instances over several 15 s cycles,
SIGTERM and SIGINT at random moments of a 500-instance run (with a storm of further SIGTERMs
during the shutdown), and a run under valgrind memcheck.

    tests/stress/soak.py BUILD_DIR [--only NAME ...] [--trials N]

BUILD_DIR is a test build (its companions are BUILD_DIR/standins), e.g. build/dev. Every run
happens in a fresh temporary directory, removed afterwards, and every process a run starts is
killed at its end, also on failure. Prints figures; exits 1 when a check fails. About 7 minutes.
"""

import argparse
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
STARTED = re.compile(r"^started (\S+) \(pid (\d+)\)$")
CLOSING = ("all processes stopped", "force killing remaining processes")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("  FAIL: " + what, flush=True)
    return ok


def proc_stat(pid):
    """(state, ppid) of pid, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rfind(")") + 2:].split()
    return rest[0], int(rest[1])


def alive(pid):
    s = proc_stat(pid)
    return s is not None and s[0] != "Z"


def children_of(parent):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = proc_stat(int(name))
            if s is not None and s[1] == parent:
                out.append((int(name), s[0]))
    return out


def footprint(pid):
    """(open descriptors, threads, VmRSS kB) of pid."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return fds, int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def config(servers, clients=()):
    """A configuration: `servers` and `clients` are lists of JSON texts."""
    return '{"servers": [%s], "clients": [%s]}' % (
        ", ".join(servers), ", ".join('{"config": %s}' % c for c in clients))


class Run:
    """One launcher run in a scratch directory; its standard error goes to a file."""

    def __init__(self, build, cfg, prefix=(), limits=None):
        self.dir = tempfile.mkdtemp(prefix="ovra-soak-")
        self.records = os.path.join(self.dir, "records")
        os.mkdir(self.records)
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write(cfg)
        env = dict(os.environ, OVRA_STANDIN_RECORD_DIR=self.records)
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.err = open(self.err_path, "wb")
        self.out = open(os.path.join(self.dir, "stdout.log"), "wb")
        launcher = os.path.join(build, "src", "ovra-launcher")

        def prepare():  # in the child, before exec: a process group of its own, limits
            os.setpgid(0, 0)
            # The stop signals at their default action, as a service manager or a shell's
            # foreground job hands them over: a script started in the background of a
            # non-interactive shell inherits SIGINT ignored, and an ignored signal that comes
            # before the launcher's first instruction is discarded, not ended on.
            for sig in (signal.SIGINT, signal.SIGTERM):
                signal.signal(sig, signal.SIG_DFL)
            for res, lim in (limits or {}).items():
                resource.setrlimit(res, lim)

        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(
            list(prefix) + [launcher, "config.json"], cwd=self.dir, env=env,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, preexec_fn=prepare)
        self.spawned_at = time.monotonic()  # the exec has begun: Popen waits for that
        self.pid = self.proc.pid
        self._seen = 0
        self._lines = []

    def lines(self):
        """Messages of the lines written so far (stamps checked and removed)."""
        with open(self.err_path, "rb") as f:
            f.seek(self._seen)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self._seen += end
        for raw in data[:end].decode(errors="replace").splitlines():
            m = STAMP.match(raw)
            self._lines.append(m.group(1) if m else raw)
        return self._lines

    def wait_for(self, pred, timeout, step=0.02):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred(self.lines()):
                return True
            if self.proc.poll() is not None:
                return pred(self.lines())
            time.sleep(step)
        return pred(self.lines())

    def started(self):
        """{pid: name} of every "started" line."""
        out = {}
        for line in self.lines():
            m = STARTED.match(line)
            if m:
                out[int(m.group(2))] = m.group(1)
        return out

    def record_pids(self):
        pids = set()
        for name in os.listdir(self.records):
            m = re.match(r"^ovra-(?:server|client)-(\d+)\.start$", name)
            if m:
                pids.add(int(m.group(1)))
        return pids

    def exit_status(self, timeout):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return "still running"
        return "exit status %d" % rc if rc >= 0 else "signal %d" % -rc

    def close(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()
        # A child that left the process group would escape the kill above.
        for pid in self.record_pids():
            try:
                if os.readlink("/proc/%d/cwd" % pid) == self.dir:
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.err.close()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def names(servers, clients):
    return ["server[%d]" % i for i in range(servers)] + ["client[%d]" % i for i in range(clients)]


def still_ours(run, pid):
    """Whether `pid` still runs as one of `run`'s children: in the launcher's process group and
    working directory. A pid the system gave to another process since (pid_max may be as low as
    32,768 on a busy machine) is not."""
    try:
        return (alive(pid) and os.getpgid(pid) == run.pid
                and os.readlink("/proc/%d/cwd" % pid) == os.path.realpath(run.dir))
    except OSError:
        return False


def expect_children_gone(run, pids, grace=1.0):
    """Every pid in `pids` has ended `grace` seconds after the launcher exited."""
    time.sleep(grace)
    left = [p for p in pids if still_ours(run, p)]
    check(not left, "%d children outlived the launcher by %.0f s, e.g. %s" % (
        len(left), grace, left[:5]))


def scenario_load(build, args):
    n = 1000
    # One pidfd per child: 2,000 instances need more descriptors than the usual soft limit of
    # 1,024, which an operator raises for such a fleet (LimitNOFILE=, ulimit -n).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    nofile = hard if hard == resource.RLIM_INFINITY else min(hard, max(soft, 8192))
    print("load: %d servers and %d clients, RLIMIT_NOFILE %s" % (n, n, nofile), flush=True)
    run = Run(build, config(["{}"] * n, ["{}"] * n),
              limits={resource.RLIMIT_NOFILE: (nofile, hard)})
    try:
        want = names(n, n)
        ok = run.wait_for(lambda ls: sum(1 for l in ls if l.startswith("started ")) >= 2 * n
                          or any(l.startswith("failed") for l in ls), 120)
        t_started = time.monotonic() - run.started_at
        started = run.started()
        check(ok, "not every instance started within 120 s")
        failed = [l for l in run.lines() if l.startswith("failed")]
        check(not failed, "%d failed starts, e.g. %s" % (len(failed), failed[:3]))
        counts = {}
        for name in started.values():
            counts[name] = counts.get(name, 0) + 1
        check(sorted(counts) == sorted(want) and set(counts.values()) == {1},
              "\"started\" lines are not exactly one per instance (%d lines, %d names)" % (
                  len(started), len(counts)))
        time.sleep(2)
        fds, threads, rss = footprint(run.pid)
        records = len(run.record_pids())
        check(records == 2 * n, "%d start records, not %d" % (records, 2 * n))
        t0 = time.monotonic()
        run.proc.send_signal(signal.SIGTERM)
        status = run.exit_status(60)
        t_stop = time.monotonic() - t0
        check(status == "exit status 0", "load: launcher ended with " + status)
        check(run.lines() and run.lines()[-1] == "all processes stopped",
              "load: last line %r" % (run.lines()[-1:],))
        stopping = sum(1 for l in run.lines() if l.startswith("stopping "))
        check(stopping == 2 * n, "%d stopping lines, not %d" % (stopping, 2 * n))
        expect_children_gone(run, list(started))
        print("  all %d started in %.2f s; steady: %d fds, %d threads, VmRSS %d kB; "
              "SIGTERM to exit %.2f s" % (len(started), t_started, fds, threads, rss, t_stop),
              flush=True)
    finally:
        run.close()


def scenario_storm(build, args):
    n, cycles = 500, 5
    print("restart storm: %d servers that end at once, %d start cycles" % (n, cycles), flush=True)
    entries = ['{"exitAfterMs": 0, "exitStatus": %d}' % (i % 2 * 3) for i in range(n)]
    run = Run(build, config(entries))
    try:
        figures = []  # per cycle: (starts so far, fds, threads, rss)
        zombie_first = {}
        max_zombie_age = 0.0
        deadline = time.monotonic() + cycles * 15 + 30
        next_sample = None
        while time.monotonic() < deadline and len(figures) < cycles:
            now = time.monotonic()
            for pid, state in children_of(run.pid):
                if state == "Z":
                    first = zombie_first.setdefault(pid, now)
                    max_zombie_age = max(max_zombie_age, now - first)
            starts = len(run.started())
            # Sample once the cycle's starts are complete and the children have ended.
            if starts >= (len(figures) + 1) * n and next_sample is None:
                next_sample = now + 5
            if next_sample is not None and now >= next_sample:
                figures.append((starts,) + footprint(run.pid))
                next_sample = None
            if run.proc.poll() is not None:
                break
            time.sleep(0.1)
        check(len(figures) == cycles, "only %d of %d cycles seen" % (len(figures), cycles))
        for i, (starts, fds, threads, rss) in enumerate(figures):
            print("  cycle %d: %d starts so far, %d fds, %d threads, VmRSS %d kB" % (
                i, starts, fds, threads, rss), flush=True)
        if len(figures) >= 3:
            base = figures[1]  # cycle 0 includes the one-time start-up
            for starts, fds, threads, rss in figures[2:]:
                check(fds == base[1], "descriptors grew: %d -> %d" % (base[1], fds))
                check(threads == base[2], "threads grew: %d -> %d" % (base[2], threads))
                check(rss <= base[3] * 1.10 + 1024, "VmRSS grew: %d -> %d kB" % (base[3], rss))
        print("  longest-lived zombie seen: %.2f s (%d zombies seen in all)" % (
            max_zombie_age, len(zombie_first)), flush=True)
        check(max_zombie_age < 1.0, "a zombie child lived %.2f s" % max_zombie_age)
        failed = [l for l in run.lines() if l.startswith("failed")]
        check(not failed, "%d failed starts, e.g. %s" % (len(failed), failed[:3]))
        run.proc.send_signal(signal.SIGTERM)
        status = run.exit_status(60)
        check(status == "exit status 0", "storm: launcher ended with " + status)
        check(run.lines()[-1:] and run.lines()[-1] in CLOSING,
              "storm: last line %r" % (run.lines()[-1:],))
        expect_children_gone(run, list(run.started()))
    finally:
        run.close()


def start_up_time(build, n):
    run = Run(build, config(["{}"] * (n // 2), ["{}"] * (n - n // 2)))
    try:
        run.wait_for(lambda ls: sum(1 for l in ls if l.startswith("started ")) >= n, 60)
        return time.monotonic() - run.started_at
    finally:
        run.close()


# A stop signal this soon after the launcher's exec has begun may come before any of its code
# runs: the kernel still carrying out the exec, or a dynamic build's loader (bench/startup_window.py
# measures that window; the static launcher's is asserted by the startup_window test). An end by
# the default action is reported then, and is a failure at any later moment.
LOADER_WINDOW = 0.05


def scenario_signals(build, args):
    n = 500
    t_up = start_up_time(build, n)
    span = 1.5 * t_up + 0.5
    print("signals: %d trials each of SIGTERM and SIGINT at random moments in [0, %.2f s] "
          "(start-up of %d instances takes %.2f s); every other SIGTERM trial followed by "
          "1,000 more SIGTERMs" % (args.trials, span, n, t_up), flush=True)
    rng = random.Random(args.seed)
    cfg = config(["{}"] * (n // 2), ["{}"] * (n - n // 2))
    early_deaths = []
    results = {}
    for sig in (signal.SIGTERM, signal.SIGINT):
        for trial in range(args.trials):
            # A few trials land in the first milliseconds after exec, before main has blocked
            # the stop signals; the rest anywhere up to and beyond the end of the start-up.
            delay = rng.uniform(0, 0.005) if trial % 10 == 0 else rng.uniform(0, span)
            storm = sig == signal.SIGTERM and trial % 2 == 1
            run = Run(build, cfg)
            try:
                time.sleep(max(0.0, run.started_at + delay - time.monotonic()))
                run.proc.send_signal(sig)
                sent = time.monotonic() - run.spawned_at
                if storm:
                    for _ in range(1000):
                        try:
                            os.kill(run.pid, signal.SIGTERM)
                        except ProcessLookupError:
                            break
                status = run.exit_status(60)
                lines = run.lines()
                key = (sig.name, status, lines[-1] if lines else "")
                results[key] = results.get(key, 0) + 1
                pids = set(run.started()) | run.record_pids()
                if status == "signal %d" % sig and sent < LOADER_WINDOW:
                    early_deaths.append((sig.name, sent, len(lines)))
                else:
                    check(status == "exit status 0",
                          "%s at %.4f s: launcher ended with %s" % (sig.name, delay, status))
                    check(lines and lines[-1] in CLOSING,
                          "%s at %.4f s: last line %r" % (sig.name, delay, lines[-1:]))
                    check(lines.count("shutting down...") == 1,
                          "%s at %.4f s: %d \"shutting down...\" lines" % (
                              sig.name, delay, lines.count("shutting down...")))
                time.sleep(1)
                left = [p for p in pids if still_ours(run, p)]
                check(not left, "%s at %.4f s: %d children alive 1 s after the exit: %s" % (
                    sig.name, delay, len(left), left[:5]))
            finally:
                run.close()
    for (name, status, last), count in sorted(results.items()):
        print("  %s: %3d x %s, last line %r" % (name, count, status, last), flush=True)
    for name, sent, nlines in early_deaths:
        print("  %s %.4f s after the spawn ended the launcher by the default action (%d lines "
              "logged): in the first %.0f ms, which a dynamic launcher's loader may take" % (
                  name, sent, nlines, LOADER_WINDOW * 1000), flush=True)


def scenario_valgrind(build, args):
    if shutil.which("valgrind") is None:
        check(False, "valgrind is not installed")
        return
    print("valgrind memcheck: 2 servers (one restarting), 1 client, SIGTERM", flush=True)
    vlog = tempfile.NamedTemporaryFile(prefix="ovra-valgrind-", suffix=".log", delete=False)
    vlog.close()
    cfg = config(['{"exitAfterMs": 0, "exitStatus": 3}', "{}"], ["{}"])
    run = Run(build, cfg, prefix=["valgrind", "--tool=memcheck", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                                  "--log-file=" + vlog.name])
    try:
        # The second start attempt of server[0]: its restart, 15 s after it ended. Valgrind
        # before 3.20 does not know pidfd_open; every start then fails and is retried, which
        # still runs every path but the wait on a child.
        attempt = re.compile(r"^(started server\[0\] |failed to start server\[0\]: )")
        retried = run.wait_for(lambda ls: sum(1 for l in ls if attempt.match(l)) >= 2, 60, 0.2)
        check(retried, "valgrind: server[0] was not started again within 60 s")
        no_child = any("pidfd_open: Function not implemented" in l for l in run.lines())
        if no_child:
            print("  covered: the start-up, every start failing and retried 15 s later, and the "
                  "shutdown; not a running child's wait and stop: this valgrind lacks pidfd_open, "
                  "so no child could be started under it", flush=True)
        else:
            print("  covered: the start-up, the starts, a restart 15 s after an end, and the "
                  "shutdown of running children", flush=True)
        run.proc.send_signal(signal.SIGTERM)
        status = run.exit_status(120)
        check(status == "exit status 0", "valgrind: launcher ended with " + status)
        check(run.lines()[-1:] and run.lines()[-1] in CLOSING,
              "valgrind: last line %r" % (run.lines()[-1:],))
        with open(vlog.name) as f:
            report = f.read()
        summary = re.findall(r"ERROR SUMMARY: (\d+) errors", report)
        definite = re.findall(r"definitely lost: ([\d,]+) bytes", report)
        check(summary and summary[-1] == "0", "valgrind: errors:\n" + report[-3000:])
        check(not definite or definite[-1] == "0", "valgrind: definite leak:\n" + report[-3000:])
        print("  %s; ERROR SUMMARY %s errors; definitely lost %s bytes" % (
            status, summary[-1] if summary else "?", definite[-1] if definite else "0"),
            flush=True)
    finally:
        run.close()
        os.unlink(vlog.name)


SCENARIOS = {"load": scenario_load, "storm": scenario_storm, "signals": scenario_signals,
             "valgrind": scenario_valgrind}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", help="a test build directory, e.g. build/dev")
    p.add_argument("--only", action="append", choices=sorted(SCENARIOS))
    p.add_argument("--trials", type=int, default=50, help="signal trials per signal")
    p.add_argument("--seed", type=int, default=int(time.time()))
    args = p.parse_args()
    build = os.path.abspath(args.build)
    for program in ("src/ovra-launcher", "standins/ovra-server", "standins/ovra-client"):
        if not os.access(os.path.join(build, program), os.X_OK):
            sys.exit("soak: %s/%s is missing: build the tests first" % (build, program))
    print("soak: seed %d" % args.seed, flush=True)
    t0 = time.monotonic()
    for name in args.only or list(SCENARIOS):
        t = time.monotonic()
        SCENARIOS[name](build, args)
        print("  (%s: %.0f s)" % (name, time.monotonic() - t), flush=True)
    print("soak: %s in %.0f s" % ("%d failures" % len(failures) if failures else "all passed",
                                  time.monotonic() - t0), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
