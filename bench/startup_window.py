#!/usr/bin/env python3
"""Measures the launcher's start-up window: how late after its start a SIGTERM still ends it by
the default action, before it has blocked the stop signals.

    bench/startup_window.py                       # builds the release preset, 300 launches
    bench/startup_window.py --launcher PATH       # any other launcher binary

Each launch runs the launcher on a one-server configuration in a scratch directory (whatever
the server's fate, the launcher runs on until a stop signal), waits until a random moment 0 to
--max-ms after its spawn, sends SIGTERM and waits for the end. The spawn counts from the end of
the exec: the moment /proc/PID/auxv holds the new program's auxiliary vector, which the kernel
writes last, just before the program's first instruction. (The spawn call returns earlier, while
the kernel is still loading the program; a signal that comes then is taken on the way into the
program, before any of its code can block it, and ends any program alike.) An end by SIGTERM is the default action; exit status 0 is the orderly shutdown. It
prints how many launches each outcome had and the latest moment at which the default action
still ended the launcher; it exits with 1 when that moment is later than --goal-ms.

    bench/startup_window.py --launcher PATH --steps N

instead runs one launch instruction by instruction under ptrace from its first instruction,
until /proc/PID/status shows SIGINT and SIGTERM blocked, then sends SIGTERM and lets it go on:
it exits with 1 unless they were blocked within N instructions and the launcher then ended in
order (status 0). The count does not depend on the machine's load, which moves the timed
measurement's moments; it exits with 77 when ptrace is not permitted.
"""
import argparse
import ctypes
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--launcher", help="launcher binary (default: the release preset's, built)")
    p.add_argument("--runs", type=int, default=300)
    p.add_argument("--max-ms", type=float, default=5.0, help="latest moment of the SIGTERM")
    p.add_argument("--goal-ms", type=float, default=1.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--steps", type=int,
                   help="count the instructions before the stop signals are blocked instead")
    return p.parse_args()


def build_release():
    subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "release", "src", "ovra-launcher")


def wait_exec_end(pid):
    """Returns once the kernel has written the auxiliary vector of pid's new program."""
    while True:
        try:
            with open("/proc/%d/auxv" % pid, "rb") as f:
                if f.read(16).strip(b"\0"):
                    return
        except OSError:
            pass


def launch_once(launcher, cwd, delay_ns):
    """One launch with a SIGTERM delay_ns after the spawn. Returns (moment in ns, outcome)."""
    p = subprocess.Popen([launcher, "config.json"], cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_exec_end(p.pid)
    spawned = time.perf_counter_ns()
    while time.perf_counter_ns() - spawned < delay_ns:
        pass
    os.kill(p.pid, signal.SIGTERM)
    moment = time.perf_counter_ns() - spawned
    try:
        status = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return moment, "still running 30 s after SIGTERM"
    if status == -signal.SIGTERM:
        return moment, "default action"
    if status == 0:
        return moment, "orderly"
    return moment, "status %d" % status


PTRACE_TRACEME, PTRACE_SINGLESTEP, PTRACE_DETACH = 0, 9, 17
STOP_SIGNALS = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
NOT_PERMITTED = 77


def blocked_signals(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigBlk:"):
                return int(line.split()[1], 16)
    return 0


def wait_end(pid, timeout):
    """The launcher's outcome once it has ended, killing it after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "still running %d s after SIGTERM" % timeout
        time.sleep(0.01)
    if os.WIFSIGNALED(status):
        return "default action" if os.WTERMSIG(status) == signal.SIGTERM else \
            "signal %d" % os.WTERMSIG(status)
    return "orderly" if os.WEXITSTATUS(status) == 0 else "status %d" % os.WEXITSTATUS(status)


def count_steps(launcher, cwd, limit):
    """Runs the launcher under ptrace one instruction at a time from its first one. Returns
    (instructions run before the stop signals were blocked, or None past `limit`; the
    outcome of a SIGTERM sent then)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            if libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                os._exit(NOT_PERMITTED)
            os.execv(launcher, [launcher, "config.json"])
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)  # stopped at the end of the exec, before any instruction
    if not os.WIFSTOPPED(status):
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
        sys.exit(NOT_PERMITTED if code == NOT_PERMITTED else "could not start %s" % launcher)
    steps = 0
    while blocked_signals(pid) & STOP_SIGNALS != STOP_SIGNALS:
        if steps == limit:
            steps = None
            break
        if libc.ptrace(PTRACE_SINGLESTEP, pid, None, None) != 0:
            sys.exit("ptrace single step: %s" % os.strerror(ctypes.get_errno()))
        _, status = os.waitpid(pid, 0)
        if not os.WIFSTOPPED(status):
            return steps, "ended while stepped"
        steps += 1
    os.kill(pid, signal.SIGTERM)
    libc.ptrace(PTRACE_DETACH, pid, None, None)
    return steps, wait_end(pid, 30)


def main():
    a = parse_args()
    launcher = os.path.abspath(a.launcher) if a.launcher else build_release()
    if a.steps is not None:
        with tempfile.TemporaryDirectory(prefix="ovra-window-") as cwd:
            with open(os.path.join(cwd, "config.json"), "w") as f:
                f.write('{"servers": [{}], "clients": []}\n')
            steps, outcome = count_steps(launcher, cwd, a.steps)
        print("launcher: %s" % launcher)
        if steps is None:
            print("SIGINT and SIGTERM still unblocked after %d instructions" % a.steps)
        else:
            print("SIGINT and SIGTERM blocked after %d instructions" % steps)
        print("SIGTERM then: %s" % outcome)
        return 0 if steps is not None and outcome == "orderly" else 1
    rng = random.Random(a.seed)
    outcomes = {}
    latest_default = None
    with tempfile.TemporaryDirectory(prefix="ovra-window-") as cwd:
        with open(os.path.join(cwd, "config.json"), "w") as f:
            f.write('{"servers": [{}], "clients": []}\n')
        for _ in range(a.runs):
            moment, outcome = launch_once(launcher, cwd, int(rng.uniform(0, a.max_ms) * 1e6))
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if outcome == "default action":
                latest_default = max(latest_default or 0, moment)

    print("launcher: %s" % launcher)
    print("%d launches, SIGTERM 0 to %.1f ms after the end of the exec (seed %d)" %
          (a.runs, a.max_ms, a.seed))
    for outcome, count in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print("  %-40s %d" % (outcome, count))
    if latest_default is None:
        print("latest moment at which the default action ended the launcher: none")
    else:
        print("latest moment at which the default action ended the launcher: %.3f ms" %
              (latest_default / 1e6))
    bad = [o for o in outcomes if o not in ("default action", "orderly")]
    if bad or (latest_default is not None and latest_default > a.goal_ms * 1e6):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
