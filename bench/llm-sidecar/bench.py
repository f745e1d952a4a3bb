#!/usr/bin/python3
"""Generation rate and time to first token: the sidecar against llama.cpp.

Both sides run the same model with the same thread count (llama.cpp's default
of 4, which the sidecar uses) and the sidecar's own settings: q4_0 K and V
cache, batch and micro-batch 128, a fresh context per request (prompt cache
off on the server), context size N. The sidecar lowers itself to nice 10, so
the references run at nice 10 too for the ratios with goals (generation at
least llama-bench's, time to first token at most llama-server's); their
figures at normal priority and with llama.cpp's default settings are printed
beside them. The sidecar's own SIDECAR_TIMING lines (QUELVO_SIDECAR_TIMINGS)
say where its first token's time goes.
"""
import threading
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

THREADS = 4
# The sidecar lowers itself to nice 10 at start (below-normal priority); the
# reference runs at the same niceness so a busy machine treats both alike.
NICE = ["nice", "-n", "10"]
CTX = 2048
PROMPT_WORDS = 48
GEN = 128
REPS = 5


def prompt_text():
    return " ".join("x%d" % (i * 37 % 30000) for i in range(PROMPT_WORDS))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class ReferenceFailed(Exception):
    pass


def print_result(figure, reference, ratio, goal=""):
    """The line scripts/bench gathers into its table (bench/include/quelvo/bench/result.h)."""
    print("QUELVO_BENCH_RESULT " + json.dumps({"figure": figure, "reference": reference, "ratio": ratio, "goal": goal}))


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


# ---- the sidecar -----------------------------------------------------------
def sidecar_request(port, op):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((json.dumps({"token": "bench", "op": op}) + "\n").encode())
    f = s.makefile("rb")
    t0 = time.perf_counter()
    first = None
    last = None
    for line in f:
        frame = json.loads(line)
        if frame["type"] == "delta" and first is None:
            first = time.perf_counter()
        if frame["type"] != "delta":
            last = frame
            break
    end = time.perf_counter()
    s.close()
    return t0, first, end, last


def read_timings(stream, into):
    """The SIDECAR_TIMING lines of the sidecar's standard error, as dicts of milliseconds."""
    for line in stream:
        text = line.decode(errors="replace").strip()
        if text.startswith("SIDECAR_TIMING"):
            into.append({k: float(v) for k, v in (f.split("=", 1) for f in text.split()[1:])})


def run_sidecar(args):
    env = dict(os.environ, QUELVO_SIDECAR_TIMINGS="1")
    proc = subprocess.Popen([args.sidecar, "--models-dir", args.models, "--n-ctx", str(CTX), "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    timings = []
    reader = threading.Thread(target=read_timings, args=(proc.stderr, timings), daemon=True)
    reader.start()
    proc.stdin.write(b"bench\n")
    proc.stdin.flush()
    port = None
    for line in proc.stdout:
        m = re.match(rb"SIDECAR_LISTENING 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    try:
        _, _, _, r = sidecar_request(port, {"kind": "load", "model_id": "bench"})
        assert r["type"] == "result", r
        op = {"kind": "generate", "request_id": "b", "model_id": "bench", "prompt": prompt_text(),
              "max_tokens": GEN, "stream": True}
        sidecar_request(port, op)  # warm-up
        ttft, rate = [], []
        for _ in range(REPS):
            t0, first, end, r = sidecar_request(port, op)
            if r is None or r["type"] != "result" or first is None or r["value"]["generated_tokens"] < 2:
                raise SystemExit("the sidecar generated no text: %r" % (r,))
            v = r["value"]
            ttft.append(first - t0)
            rate.append((v["generated_tokens"] - 1) / (end - first))
        proc.stdin.close()
        proc.wait(timeout=30)
        reader.join(timeout=10)
        runs = timings[-REPS:]
        parts = {k: median([t.get(k, 0.0) for t in runs]) for k in (runs[0] if runs else {})}
        return median(ttft), median(rate), v["prompt_tokens"], parts
    finally:
        if proc.poll() is None:
            proc.stdin.close()
            proc.wait(timeout=30)


# ---- llama-server ----------------------------------------------------------
def server_request(port, body):
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps(body).encode()
    s.sendall(b"POST /completion HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: " + str(len(data)).encode() + b"\r\n\r\n" + data)
    f = s.makefile("rb")
    t0 = time.perf_counter()
    first = None
    n = 0
    for line in f:
        if not line.startswith(b"data: "):
            continue
        ev = json.loads(line[6:])
        if ev.get("content"):
            n += 1
            if first is None:
                first = time.perf_counter()
        if ev.get("stop"):
            break
    end = time.perf_counter()
    s.close()
    return t0, first, end, n


def run_server(args, extra, nice=True):
    port = free_port()
    proc = subprocess.Popen((NICE if nice else []) + [args.llama_server, "-m", args.model, "-c", str(CTX), "-t", str(THREADS), "-np", "1",
                             "--port", str(port), "--host", "127.0.0.1"] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            if proc.poll() is not None:
                raise ReferenceFailed("llama-server exited with %d before it was ready" % proc.returncode)
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if b" 200 " in s.recv(100):
                    s.close()
                    break
                s.close()
            except OSError:
                pass
            time.sleep(0.1)
        else:
            raise ReferenceFailed("llama-server was not ready after 60 s")
        body = {"prompt": prompt_text(), "n_predict": GEN, "stream": True, "cache_prompt": False,
                "temperature": 0, "ignore_eos": True}
        server_request(port, body)  # warm-up
        ttft, rate = [], []
        for _ in range(REPS):
            t0, first, end, n = server_request(port, body)
            if first is None or n < 2:
                raise ReferenceFailed("llama-server streamed %d tokens of text, not a generation" % n)
            ttft.append(first - t0)
            rate.append((n - 1) / (end - first))
        return median(ttft), median(rate)
    finally:
        proc.terminate()
        proc.wait(timeout=30)


# ---- llama-bench -----------------------------------------------------------
def run_llama_bench(args, n_prompt, extra, nice=True):
    out = subprocess.run((NICE if nice else []) + [args.llama_bench, "-m", args.model, "-t", str(THREADS), "-p", str(n_prompt), "-n", str(GEN),
                          "-r", str(REPS), "-o", "json"] + extra, capture_output=True, text=True)
    if out.returncode != 0:
        raise ReferenceFailed("llama-bench exited with %d: %s" % (out.returncode, out.stderr.strip()[-500:]))
    try:
        res = json.loads(out.stdout)
        tg = [r["avg_ts"] for r in res if r["n_gen"] > 0][0]
        pp = [r["avg_ts"] for r in res if r["n_prompt"] > 0][0]
    except (ValueError, KeyError, IndexError, TypeError):
        raise ReferenceFailed("llama-bench printed no generation and prompt rates: %s" % out.stdout[:500])
    if not tg > 0 or not pp > 0:
        raise ReferenceFailed("llama-bench measured %r tok/s generation, %r tok/s prompt" % (tg, pp))
    return tg, pp


def main():
    ap = argparse.ArgumentParser()
    for a in ("--sidecar", "--models", "--model", "--llama-bench", "--llama-server"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    same = ["-ctk", "q4_0", "-ctv", "q4_0", "-b", "128", "-ub", "128"]

    s_ttft, s_rate, n_prompt, parts = run_sidecar(args)
    # The sidecar's tokens follow its prompt in the cache: llama-bench's
    # generation test starts at that depth too, not on an empty cache.
    depth = ["-d", str(n_prompt)]
    try:
        b_tg, b_pp = run_llama_bench(args, n_prompt, same + depth)
        b_tg_n, _ = run_llama_bench(args, n_prompt, same + depth, nice=False)
        b_tg_def, b_pp_def = run_llama_bench(args, n_prompt, [])
        v_ttft, v_rate = run_server(args, same)
        v_ttft_n, v_rate_n = run_server(args, same, nice=False)
        v_ttft_def, v_rate_def = run_server(args, [])
    except ReferenceFailed as e:
        print("reference failed: %s" % e, file=sys.stderr)
        return 1

    size_mb = os.path.getsize(args.model) // 1_000_000
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("model %s (%d MB), %d threads, prompt %d tokens, %d generated, context %d, median of %d"
          % (os.path.basename(args.model), size_mb, THREADS, n_prompt, GEN, CTX, REPS))
    print("%-44s %12s %12s" % ("", "gen tok/s", "TTFT ms"))
    print("%-44s %12.1f %12.1f" % ("sidecar (nice 10, its own)", s_rate, s_ttft * 1000))
    print("%-44s %12.1f %12s" % ("llama-bench, sidecar settings, nice 10", b_tg, "-"))
    print("%-44s %12s %12s" % ("  (generation after the prompt: -d %d)" % n_prompt, "", ""))
    print("%-44s %12.1f %12.1f" % ("llama-server, sidecar settings, nice 10", v_rate, v_ttft * 1000))
    print("%-44s %12.1f %12s" % ("llama-bench, sidecar settings, nice 0", b_tg_n, "-"))
    print("%-44s %12.1f %12.1f" % ("llama-server, sidecar settings, nice 0", v_rate_n, v_ttft_n * 1000))
    print("%-44s %12.1f %12s" % ("llama-bench, defaults, nice 10", b_tg_def, "-"))
    print("%-44s %12.1f %12.1f" % ("llama-server, defaults, nice 10", v_rate_def, v_ttft_def * 1000))
    first = {k: v for k, v in parts.items() if not k.startswith("tok_")}
    if first:
        engine = sum(first.values())
        print("the sidecar's first token, median ms: request read and parsed, connection and frames %.1f; "
              % max(0.0, s_ttft * 1000 - engine) +
              ", ".join("%s %.1f" % (k[:-3].replace("_", " "), v) for k, v in first.items()))
    if "tok_decode_ms" in parts:
        print("the sidecar's later tokens, median of the mean ms each: evaluation %.2f, sampling, text and "
              "delta frame %.3f" % (parts["tok_decode_ms"], parts.get("tok_other_ms", 0.0)))
    print("ratios (sidecar / reference, same settings; TTFT as reference / sidecar, so higher is better):")
    print("  generation vs llama-bench   %.3f (nice 0: %.3f)" % (s_rate / b_tg, s_rate / b_tg_n))
    print("  generation vs llama-server  %.3f (nice 0: %.3f)" % (s_rate / v_rate, s_rate / v_rate_n))
    print("  TTFT vs llama-server        %.3f (nice 0: %.3f)" % (v_ttft / s_ttft, v_ttft_n / s_ttft))
    print("  (defaults: generation vs llama-bench %.3f, vs llama-server %.3f, TTFT vs llama-server %.3f)"
          % (s_rate / b_tg_def, s_rate / v_rate_def, v_ttft_def / s_ttft))
    print_result("generation, %.1f tok/s" % s_rate, "llama-bench, same settings and nice 10, %.1f tok/s" % b_tg,
                 s_rate / b_tg, ">= 1.0")
    print_result("generation, %.1f tok/s" % s_rate, "llama-bench, same settings, nice 0, %.1f tok/s" % b_tg_n,
                 s_rate / b_tg_n)
    print_result("generation, %.1f tok/s" % s_rate, "llama-server, same settings and nice 10, %.1f tok/s" % v_rate,
                 s_rate / v_rate)
    print_result("time to first token, %.1f ms (ratio: reference / ours)" % (s_ttft * 1000),
                 "llama-server, same settings and nice 10, %.1f ms" % (v_ttft * 1000), v_ttft / s_ttft, ">= 1.0")
    print_result("time to first token, %.1f ms (ratio: reference / ours)" % (s_ttft * 1000),
                 "llama-server, same settings, nice 0, %.1f ms" % (v_ttft_n * 1000), v_ttft_n / s_ttft)
    return 0


if __name__ == "__main__":
    sys.exit(main())
