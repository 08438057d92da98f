#!/usr/bin/python3
"""Builds the benchmark and runs the launcher against three floors, interleaved, N at a time.

    bench/run.py            # N = 10, 100, 1000, 2000, 10000, 15000; 5 runs each; 10 s idle window
    bench/run.py --quick    # N = 10, 100; 2 runs; 2 s idle window (a smoke check)
    bench/run.py --docs     # also puts the chart and the figures into docs/performance.*

The floors are ovra-bench-floor (floor.cpp): the posix_spawn floor, whose execs run one after
another, the forking floor (--fork), whose children exec side by side, and the clone floor
(--clone), whose children are cloned into its memory on a few stacks and exec side by side.
Every floor logs the launcher's lines. Each run is one ovra-bench-measure process (see
measure.cpp for what each figure means). The tables give the median (min-max) of each figure,
the ratio of the launcher's median to the best floor's (the smallest of the floors' medians of
that figure at that N) and to each floor's; they are printed and written to
<build dir>/results.md, the raw runs to results.json, the summary table to summary.md and the
chart to performance.svg.

The chart needs matplotlib: Debian's python3-matplotlib, which is for /usr/bin/python3 (the
interpreter this script names), not for a python3 of its own earlier on PATH. Without it the
tables are still printed, with a line that says why there is no chart.
"""
import argparse
import io
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ("launcher", "floor", "fork-floor", "clone-floor")
FLOORS = KINDS[1:]
LABELS = {"launcher": "launcher", "floor": "posix_spawn floor", "fork-floor": "forking floor",
          "clone-floor": "clone floor"}
SHORT = {"floor": "posix_spawn", "fork-floor": "forking", "clone-floor": "clone"}
DOCS = os.path.join(ROOT, "docs")
# The part of docs/performance.md that --docs rewrites.
BEGIN, END = "<!-- bench/run.py --docs: begin -->", "<!-- bench/run.py --docs: end -->"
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
    p.add_argument("--docs", action="store_true",
                   help="write the chart to docs/performance.svg and the summary into "
                   "docs/performance.md")
    p.add_argument("--from-results", metavar="JSON",
                   help="report and draw the runs of an earlier results.json; measure nothing")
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
    floor = os.path.join(a.build_dir, "bench", "ovra-bench-floor")
    exe = {"launcher": a.launcher or os.path.join(a.build_dir, "src", "ovra-launcher"),
           "floor": floor, "fork-floor": floor, "clone-floor": floor}[kind]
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
            for kind in KINDS:  # interleaved: A B C D A B C D ...
                r = run_once(a, kind, n, i)
                runs.append(r)
                print(f"  N={n} run {i + 1}/{a.runs} {kind}: start {r['start_ms']:.1f} ms, "
                      f"stop {r['stop_ms']:.1f} ms, PSS {r['pss_kb']} KiB", file=sys.stderr)
                time.sleep(0.3)
    return runs


def values(runs, kind, n, key):
    return [r[key] for r in runs if r["kind"] == kind and r["n"] == n]


def cell(vs):
    if not vs:
        return "-"
    fmt = (lambda v: f"{v:.0f}") if max(vs) >= 100 else (lambda v: f"{v:.1f}")
    return f"{fmt(statistics.median(vs))} ({fmt(min(vs))}-{fmt(max(vs))})"


def median(runs, kind, n, key):
    """The median of a figure, or None when the runs have none (an earlier results.json)."""
    vs = values(runs, kind, n, key)
    return statistics.median(vs) if vs else None


def quotient(l, f):
    if l is None or f is None:
        return "-"
    return f"{l / f:.2f}" if f else ("1.00" if l == 0 else "-")


def ratio(runs, n, key, floor):
    return quotient(median(runs, "launcher", n, key), median(runs, floor, n, key))


def best_floor(runs, n, key):
    """The floor with the smallest median of the figure at N, or None."""
    have = [(median(runs, f, n, key), f) for f in FLOORS if values(runs, f, n, key)]
    return min(have)[1] if have else None


def best_ratio(runs, n, key, name=True):
    """The launcher's median over the best floor's, with that floor's short name."""
    f = best_floor(runs, n, key)
    if f is None:
        return "-"
    q = ratio(runs, n, key, f)
    tied = [g for g in FLOORS if median(runs, g, n, key) == median(runs, f, n, key)]
    return f"{q} ({'tied' if len(tied) > 1 else SHORT[f]})" if name else q


def figure(v):
    """A median as the summary shows it: three significant figures, thousands separated."""
    if v >= 1000:
        return f"{v:,.0f}"
    return f"{v:.3g}" if v >= 1 else f"{v:.2g}"


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs ({model}), Linux {platform.release()}"


def slope(runs, kind, key, ns):
    """Least-squares growth per instance of the medians over `ns`, or None without runs."""
    ns = [n for n in ns if values(runs, kind, n, key)]
    if not ns:
        return None
    ys = [statistics.median(values(runs, kind, n, key)) for n in ns]
    mx, my = statistics.mean(ns), statistics.mean(ys)
    den = sum((x - mx) ** 2 for x in ns)
    return sum((x - mx) * (y - my) for x, y in zip(ns, ys)) / den if den else 0.0


def per_instance_ns(a):
    big = [n for n in a.n if n >= 100]
    return big if len(big) > 1 else a.n


def slope_text(runs, kind, key, ns):
    v = slope(runs, kind, key, ns)
    return "-" if v is None else f"{v:.3f}"


def report(a, runs):
    lines = [f"Machine: {machine()}. {a.runs} runs per figure, interleaved launcher, "
             f"posix_spawn floor, forking floor, clone floor; idle window {a.idle:g} s. "
             "Median (min-max). The best floor is the one with the smallest median of that "
             "figure at that N.", ""]
    head = ("| figure | " + " | ".join(LABELS[k] for k in KINDS) + " | launcher/best floor | "
            + " | ".join(f"launcher/{SHORT[f]}" for f in FLOORS) + " |")
    rule = "|" + "---|" * (2 + len(KINDS) + len(FLOORS))
    for n in a.n:
        lines += [f"N = {n}", "", head, rule]
        for key, label, unit in METRICS:
            name = f"{label} ({unit})" if unit else label
            cells = " | ".join(cell(values(runs, k, n, key)) for k in KINDS)
            ratios = " | ".join(ratio(runs, n, key, f) for f in FLOORS)
            lines.append(f"| {name} | {cells} | {best_ratio(runs, n, key)} | {ratios} |")
        lines.append("")
    ns = per_instance_ns(a)
    lines += [f"Per instance (least-squares slope of the medians over N >= {min(ns)}):", "",
              "| figure | " + " | ".join(LABELS[k] for k in KINDS) + " |",
              "|" + "---|" * (1 + len(KINDS))]
    for key, label, unit in (("start_ms", "start", "ms"), ("stop_ms", "stop", "ms"),
                             ("rss_kb", "RSS", "KiB"), ("pss_kb", "PSS", "KiB")):
        slopes = " | ".join(slope_text(runs, k, key, ns) for k in KINDS)
        lines.append(f"| {label} ({unit}) | {slopes} |")
    return "\n".join(lines) + "\n"


def summary(a, runs):
    """The figures section of docs/performance.md: one row per N, medians and ratios."""
    def medians(n, key, unit):
        ms = " / ".join("-" if m is None else figure(m)
                        for m in (median(runs, k, n, key) for k in KINDS))
        return f"{ms} {unit} ({best_ratio(runs, n, key, name=False)})"

    lines = [f"`bench/run.py`, {a.runs} runs per figure, on {machine()}. Each cell is the launcher "
             "/ the posix_spawn floor / the forking floor / the clone floor, medians, with the "
             "launcher's ratio to the best floor (the smallest of the three medians) in brackets; "
             "the chart adds the min-max range.", "",
             "| N | start | stop | PSS | launcher threads | launcher idle context switches, CPU |",
             "|---|---|---|---|---|---|"]
    for n in a.n:
        lines.append(f"| {n:,} | {medians(n, 'start_ms', 'ms')} | {medians(n, 'stop_ms', 'ms')} | "
                     f"{medians(n, 'pss_kb', 'KiB')} | "
                     f"{figure(median(runs, 'launcher', n, 'threads'))}"
                     f" | {median(runs, 'launcher', n, 'ctxsw'):g}, "
                     f"{median(runs, 'launcher', n, 'cpu_ms'):g} ms |")
    ns = per_instance_ns(a)
    per = ", ".join(
        f"{label} {slope_text(runs, 'launcher', key, ns)} {unit} (floors "
        f"{slope_text(runs, 'floor', key, ns)}, {slope_text(runs, 'fork-floor', key, ns)} and "
        f"{slope_text(runs, 'clone-floor', key, ns)})"
        for key, label, unit in (("start_ms", "start", "ms"), ("stop_ms", "stop", "ms"),
                                 ("pss_kb", "PSS", "KiB")))
    lines += ["", f"Per instance (least-squares slope of the medians over N >= {min(ns):,}): "
              f"{per}."]
    return "\n".join(lines) + "\n"


def chart(a, runs):
    """The three panels against N as SVG text, or (None, why) without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as plt
        from matplotlib import ticker
    except ImportError as e:
        return None, (f"no chart: matplotlib is not available to {sys.executable} ({e}); "
                      "apt-get install python3-matplotlib and run bench/run.py with "
                      "/usr/bin/python3")
    matplotlib.rcParams["svg.hashsalt"] = "ovra-bench"  # the same runs give the same file
    panels = (("start_ms", "start (ms)"), ("stop_ms", "stop (ms)"), ("pss_kb", "PSS (KiB)"))
    styles = {"launcher": ("C0", "o"), "floor": ("C1", "s"), "fork-floor": ("C2", "^"),
              "clone-floor": ("C3", "D")}
    fig, axes = plt.subplots(1, 3, figsize=(13, 4.2), constrained_layout=True)
    for ax, (key, title) in zip(axes, panels):
        for kind in KINDS:
            ns = [n for n in a.n if values(runs, kind, n, key)]
            med = [median(runs, kind, n, key) for n in ns]
            low = [m - min(values(runs, kind, n, key)) for n, m in zip(ns, med)]
            high = [max(values(runs, kind, n, key)) - m for n, m in zip(ns, med)]
            color, marker = styles[kind]
            ax.errorbar(ns, med, yerr=[low, high], color=color, marker=marker, markersize=4,
                        capsize=3, linewidth=1.2, label=LABELS[kind])
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:,.0f}"))
        ax.yaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:,g}"))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_title(title)
        ax.set_xlabel("instances N")
        ax.grid(True, which="major", linewidth=0.4, alpha=0.6)
    axes[0].legend(loc="upper left", fontsize="small")
    fig.suptitle(f"median and min-max of {a.runs} runs; {machine()}", fontsize="small")
    out = io.StringIO()
    fig.savefig(out, format="svg", metadata={"Date": None})
    plt.close(fig)
    return out.getvalue(), None


def update_docs_page(text):
    path = os.path.join(DOCS, "performance.md")
    with open(path) as f:
        page = f.read()
    if BEGIN not in page or END not in page:
        sys.exit(f"run.py: {path} has no {BEGIN} ... {END} section to replace")
    head, rest = page.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(path, "w") as f:
        f.write(f"{head}{BEGIN}\n{text}{END}{tail}")


def main():
    a = parse_args()
    a.build_dir = os.path.abspath(a.build_dir)
    if a.from_results:
        with open(a.from_results) as f:
            runs = json.load(f)
        a.n = sorted({r["n"] for r in runs})
        a.runs = max(len(values(runs, "launcher", n, "start_ms")) for n in a.n)
    else:
        if not a.no_build:
            build(a.build_dir)
        runs = collect(a)
    os.makedirs(a.build_dir, exist_ok=True)
    text = report(a, runs)
    brief = summary(a, runs)
    svg, why = chart(a, runs)
    if not a.from_results:
        with open(os.path.join(a.build_dir, "results.json"), "w") as f:
            json.dump(runs, f, indent=1)
    with open(os.path.join(a.build_dir, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(a.build_dir, "summary.md"), "w") as f:
        f.write(brief)
    print(text)
    print(brief)
    if svg is None:
        print(why)
    else:
        charts = [os.path.join(a.build_dir, "performance.svg")]
        charts += [os.path.join(DOCS, "performance.svg")] if a.docs else []
        for path in charts:
            with open(path, "w") as f:
                f.write(svg)
        print("chart: " + ", ".join(charts))
    if a.docs:
        update_docs_page(brief)
        print("docs/performance.md: figures replaced")


if __name__ == "__main__":
    main()
