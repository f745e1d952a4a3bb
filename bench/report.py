#!/usr/bin/python3
"""Gathers the benchmarks' result lines into one table (and a JSON file).

Each benchmark's output is in LOGS/NAME.log, with LOGS/NAME.failed beside it
when its run failed. A result line is
    QUELVO_BENCH_RESULT {"figure": ..., "reference": ..., "ratio": ..., "goal": ">= 0.80"}
(bench/include/quelvo/bench/result.h). A benchmark that failed, or printed no
result, is listed as failed, never as a figure.
"""
import argparse
import json
import os
import platform
import re
import subprocess
import sys
import time

PREFIX = "QUELVO_BENCH_RESULT "


def ocr_results(lines):
    """The recogniser benchmark's own printout, read when it prints no result lines."""
    out = []
    for line in lines:
        m = re.match(r"\s*tesseract[^:]*:.*words (\d+)/(\d+)", line)
        if m and int(m.group(1)) == 0:
            raise ValueError("reference failed: the tesseract command read no words (%s)" % line.strip())
    for line in lines:
        m = re.match(r"\s*(.*\bratio\b[^:]*):\s*([0-9.]+)", line)
        if m:
            out.append({"figure": m.group(1).strip(), "reference": "tesseract command", "ratio": float(m.group(2)),
                        "goal": "<= 1.0"})
    return out


ADAPTERS = {"ocr-builtin": ocr_results}


def met(ratio, goal):
    m = re.fullmatch(r"\s*(>=|<=)\s*([0-9.]+)\s*", goal or "")
    if not m:
        return None
    bound = float(m.group(2))
    return ratio >= bound if m.group(1) == ">=" else ratio <= bound


def last_error(lines):
    for line in reversed(lines):
        if line.startswith("reference failed:"):
            return line.strip()
    for line in reversed(lines):
        s = line.strip()
        if s and not s.startswith("[") and "FAILED:" not in s and not s.startswith("ninja:"):
            return s
    return "no output"


def collect(logs, names):
    rows, failed = [], []
    for name in names:
        path = os.path.join(logs, name + ".log")
        lines = open(path, errors="replace").read().splitlines() if os.path.exists(path) else []
        if os.path.exists(os.path.join(logs, name + ".failed")):
            failed.append({"benchmark": name, "message": last_error(lines)})
            continue
        try:
            results = [json.loads(l[l.index(PREFIX) + len(PREFIX):]) for l in lines if PREFIX in l]
            if not results and name in ADAPTERS:
                results = ADAPTERS[name](lines)
        except ValueError as e:
            failed.append({"benchmark": name, "message": str(e)})
            continue
        if not results:
            failed.append({"benchmark": name, "message": "it printed no result"})
        for r in results:
            rows.append({"benchmark": name, "reference": r["reference"], "figure": r["figure"],
                         "ratio": r["ratio"], "goal": r.get("goal") or None, "met": met(r["ratio"], r.get("goal"))})
    return rows, failed


def table(rows):
    head = ["benchmark", "reference", "figure", "ratio", "goal", "met"]
    cells = [[r["benchmark"], r["reference"], r["figure"], "%.3f" % r["ratio"], r["goal"] or "-",
              {True: "yes", False: "NO", None: "-"}[r["met"]]] for r in rows]
    widths = [max(len(c[i]) for c in [head] + cells) for i in range(len(head))]
    fmt = lambda c: "  ".join(x.rjust(w) if i == 3 else x.ljust(w) for i, (x, w) in enumerate(zip(c, widths))).rstrip()
    return "\n".join([fmt(head), fmt(["-" * w for w in widths])] + [fmt(c) for c in cells])


def commit():
    try:
        return subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip() or None
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--logs", required=True)
    ap.add_argument("--json")
    ap.add_argument("--load-before")
    ap.add_argument("names", nargs="+")
    args = ap.parse_args()
    rows, failed = collect(args.logs, args.names)
    print()
    if rows:
        print(table(rows))
    for f in failed:
        print("FAILED %s: %s" % (f["benchmark"], f["message"]))
    if args.json:
        doc = {"date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "commit": commit(),
               "machine": {"cpus": os.cpu_count(), "kernel": platform.release(), "load_before": args.load_before},
               "results": rows, "failed": failed}
        with open(args.json, "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
        print("table written to %s" % args.json)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
