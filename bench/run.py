#!/usr/bin/env python3
"""Builds the benchmark and runs the launcher against the floor, interleaved, N at a time.

    bench/run.py            # N = 10, 100, 1000, 2000, 10000, 15000; 5 runs each; 10 s idle window
    bench/run.py --quick    # N = 10, 100; 2 runs; 2 s idle window (a smoke check)

Each run is one ovra-bench-measure process (see measure.cpp for what each figure means). The
tables give the median (min-max) of each figure and the ratio launcher/floor of the medians;
they are printed and written to <build dir>/results.md, the raw runs to results.json.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ("launcher", "floor")
METRICS = (  # key, label, unit
    ("start_ms", "start", "ms"),
    ("stop_ms", "stop", "ms"),
    ("rss_kb", "RSS", "KiB"),
    ("pss_kb", "PSS", "KiB"),
    ("ctxsw", "idle context switches", ""),
    ("cpu_ms", "idle CPU time", "ms"),
    ("threads", "threads", ""),
)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--quick", action="store_true", help="N = 10, 100; 2 runs; 2 s idle")
    p.add_argument("--n", type=int, nargs="+", help="instance counts (half servers, half clients)")
    p.add_argument("--runs", type=int, help="runs per contestant and N (default 5)")
    p.add_argument("--idle", type=float, help="idle window in seconds (default 10)")
    p.add_argument("--settle", type=float, default=1.0, help="pause before the idle window, s")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--no-build", action="store_true", help="use the existing build")
    p.add_argument("--launcher", help="measure this launcher binary instead of the build's; "
                   "it must be built with OVRA_COMPANION_DIR=<build dir>/bench/companions")
    a = p.parse_args()
    a.n = a.n or ([10, 100] if a.quick else [10, 100, 1000, 2000, 10000, 15000])
    a.runs = a.runs or (2 if a.quick else 5)
    a.idle = a.idle if a.idle is not None else (2.0 if a.quick else 10.0)
    return a


def build(build_dir):
    companions = os.path.join(build_dir, "bench", "companions")
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF", "-DOVRA_BENCH=ON",
                    "-DOVRA_COMPANION_DIR=" + companions], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)


def run_once(a, kind, n, index):
    exe = {"launcher": a.launcher or os.path.join(a.build_dir, "src", "ovra-launcher"),
           "floor": os.path.join(a.build_dir, "bench", "ovra-bench-floor")}[kind]
    run_dir = os.path.join(a.build_dir, "runs", f"{kind}-{n}-{index}")
    shutil.rmtree(run_dir, ignore_errors=True)
    out = subprocess.run([os.path.join(a.build_dir, "bench", "ovra-bench-measure"), kind, exe,
                          str(n), run_dir, str(a.idle), str(a.settle)],
                         check=True, capture_output=True, text=True)
    shutil.rmtree(run_dir, ignore_errors=True)
    return json.loads(out.stdout)


def collect(a):
    runs = []
    for n in a.n:
        for i in range(a.runs):
            for kind in KINDS:  # interleaved: A B A B ...
                r = run_once(a, kind, n, i)
                runs.append(r)
                print(f"  N={n} run {i + 1}/{a.runs} {kind}: start {r['start_ms']:.1f} ms, "
                      f"stop {r['stop_ms']:.1f} ms, PSS {r['pss_kb']} KiB", file=sys.stderr)
                time.sleep(0.3)
    return runs


def values(runs, kind, n, key):
    return [r[key] for r in runs if r["kind"] == kind and r["n"] == n]


def cell(vs):
    fmt = (lambda v: f"{v:.0f}") if max(vs) >= 100 else (lambda v: f"{v:.1f}")
    return f"{fmt(statistics.median(vs))} ({fmt(min(vs))}-{fmt(max(vs))})"


def ratio(runs, n, key):
    l = statistics.median(values(runs, "launcher", n, key))
    f = statistics.median(values(runs, "floor", n, key))
    return f"{l / f:.2f}" if f else ("1.00" if l == 0 else "-")


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs ({model}), Linux {platform.release()}"


def slope(runs, kind, key, ns):
    """Least-squares growth per instance of the medians over `ns`."""
    ys = [statistics.median(values(runs, kind, n, key)) for n in ns]
    mx, my = statistics.mean(ns), statistics.mean(ys)
    den = sum((x - mx) ** 2 for x in ns)
    return sum((x - mx) * (y - my) for x, y in zip(ns, ys)) / den if den else 0.0


def report(a, runs):
    lines = [f"Machine: {machine()}. {a.runs} runs per figure, interleaved launcher/floor; "
             f"idle window {a.idle:g} s. Median (min-max).", ""]
    for n in a.n:
        lines += [f"N = {n}", "", "| figure | launcher | floor | launcher/floor |",
                  "|---|---|---|---|"]
        for key, label, unit in METRICS:
            name = f"{label} ({unit})" if unit else label
            lines.append(f"| {name} | {cell(values(runs, 'launcher', n, key))} | "
                         f"{cell(values(runs, 'floor', n, key))} | {ratio(runs, n, key)} |")
        lines.append("")
    lines += ["Per instance (least-squares slope of the medians over N >= 100):", "",
              "| figure | launcher | floor |", "|---|---|---|"]
    big = [n for n in a.n if n >= 100]
    big = big if len(big) > 1 else a.n
    for key, label, unit in (("start_ms", "start", "ms"), ("stop_ms", "stop", "ms"),
                             ("rss_kb", "RSS", "KiB"), ("pss_kb", "PSS", "KiB")):
        lines.append(f"| {label} ({unit}) | {slope(runs, 'launcher', key, big):.3f} | "
                     f"{slope(runs, 'floor', key, big):.3f} |")
    return "\n".join(lines) + "\n"


def main():
    a = parse_args()
    a.build_dir = os.path.abspath(a.build_dir)
    if not a.no_build:
        build(a.build_dir)
    runs = collect(a)
    text = report(a, runs)
    with open(os.path.join(a.build_dir, "results.json"), "w") as f:
        json.dump(runs, f, indent=1)
    with open(os.path.join(a.build_dir, "results.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
