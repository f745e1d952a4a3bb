#!/usr/bin/python3
"""Generation rate and time to first token: the sidecar against llama.cpp.

Both sides run the same model with the same thread count (llama.cpp's default
of 4, which the sidecar uses) and the sidecar's own settings: q4_0 K and V
cache, batch and micro-batch 128, a fresh context per request (prompt cache
off on the server), context size N. The sidecar lowers itself to nice 10, so
the references run at nice 10 too for the ratios with goals (generation at
least llama-bench's, time to first token at most llama-server's); their
figures at normal priority and with llama.cpp's default settings are printed
beside them. The ratios with goals come from rounds taken in turns (the
sidecar, llama-server, llama-bench), so a changing load on a shared machine
falls on both sides alike. The sidecar's own SIDECAR_TIMING lines
(QUELVO_SIDECAR_TIMINGS) say where its first token's time goes and how each
later token splits between its evaluation and the rest of its round.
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
REPS = 3
ROUNDS = 5
PER_ROUND = 2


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


def read_timings(stream, into, lines):
    """The SIDECAR_TIMING lines of the sidecar's standard error, as dicts of
    milliseconds; every line also into `lines`."""
    for line in stream:
        text = line.decode(errors="replace").strip()
        lines.append(text)
        if text.startswith("SIDECAR_TIMING"):
            into.append({k: float(v) for k, v in (f.split("=", 1) for f in text.split()[1:])})


class Sidecar:
    """The sidecar with the model loaded, answering one generation at a time."""

    def __init__(self, args, extra_env=None, gen=GEN):
        env = dict(os.environ, QUELVO_SIDECAR_TIMINGS="1", **(extra_env or {}))
        self.proc = subprocess.Popen([args.sidecar, "--models-dir", args.models, "--n-ctx", str(CTX), "--port", "0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.timings = []
        self.lines = []
        self.reader = threading.Thread(target=read_timings, args=(self.proc.stderr, self.timings, self.lines),
                                       daemon=True)
        self.reader.start()
        self.proc.stdin.write(b"bench\n")
        self.proc.stdin.flush()
        self.port = None
        for line in self.proc.stdout:
            m = re.match(rb"SIDECAR_LISTENING 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            self.stop()
            raise SystemExit("the sidecar never listened")
        _, _, _, r = sidecar_request(self.port, {"kind": "load", "model_id": "bench"})
        assert r["type"] == "result", r
        self.op = {"kind": "generate", "request_id": "b", "model_id": "bench", "prompt": prompt_text(),
                   "max_tokens": gen, "stream": True}
        self.prompt_tokens = self.generate()[2]  # warm-up
        self.measured_from = len(self.timings)

    def generate(self):
        """Time to first token (s), the rate after it (tokens/s) and the prompt's tokens."""
        t0, first, end, r = sidecar_request(self.port, self.op)
        if r is None or r["type"] != "result" or first is None or r["value"]["generated_tokens"] < 2:
            raise SystemExit("the sidecar generated no text: %r" % (r,))
        v = r["value"]
        return first - t0, (v["generated_tokens"] - 1) / (end - first), v["prompt_tokens"]

    def stderr_lines(self):
        """Its standard error so far (the start-up lines come before it listens)."""
        return list(self.lines)

    def stop(self):
        """The medians of the SIDECAR_TIMING parts of the measured generations."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.reader.join(timeout=10)
        runs = self.timings[getattr(self, "measured_from", 0):]
        return {k: median([t.get(k, 0.0) for t in runs]) for k in (runs[0] if runs else {})}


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


class Server:
    """llama-server with the model loaded, answering one completion at a time."""

    def __init__(self, args, extra, nice=True):
        self.port = free_port()
        self.proc = subprocess.Popen((NICE if nice else []) + [
            args.llama_server, "-m", args.model, "-c", str(CTX), "-t", str(THREADS), "-np", "1",
            "--port", str(self.port), "--host", "127.0.0.1"] + extra,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_ready()
            self.body = {"prompt": prompt_text(), "n_predict": GEN, "stream": True, "cache_prompt": False,
                         "temperature": 0, "ignore_eos": True}
            self.generate()  # warm-up
        except BaseException:
            self.stop()
            raise

    def wait_ready(self):
        for _ in range(600):
            if self.proc.poll() is not None:
                raise ReferenceFailed("llama-server exited with %d before it was ready" % self.proc.returncode)
            try:
                s = socket.create_connection(("127.0.0.1", self.port))
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                ok = b" 200 " in s.recv(100)
                s.close()
                if ok:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise ReferenceFailed("llama-server was not ready after 60 s")

    def generate(self):
        t0, first, end, n = server_request(self.port, self.body)
        if first is None or n < 2:
            raise ReferenceFailed("llama-server streamed %d tokens of text, not a generation" % n)
        return first - t0, (n - 1) / (end - first)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def run_server(args, extra, nice=True):
    """Medians of REPS completions on a server of its own."""
    server = Server(args, extra, nice)
    try:
        runs = [server.generate() for _ in range(REPS)]
    finally:
        server.stop()
    return median([t for t, _ in runs]), median([r for _, r in runs])


# ---- llama-bench -----------------------------------------------------------
def run_llama_bench(args, n_prompt, extra, nice=True, reps=REPS, env=None, gen=GEN):
    out = subprocess.run((NICE if nice else []) + [args.llama_bench, "-m", args.model, "-t", str(THREADS), "-p", str(n_prompt), "-n", str(gen),
                          "-r", str(reps), "-o", "json"] + extra, capture_output=True, text=True, env=env)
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


# ---- the Vulkan back-end ----------------------------------------------------
VK_ROUNDS = 3
# Tokens generated on the Vulkan device by both sides: fewer than on the CPU,
# as the software driver makes about one a second.
VK_GEN = 16
# The device ggml's Vulkan back-end offers: on a machine with a card, its own;
# here only Mesa's software driver, which is offered when selected by index.
VK_SELECT = {"GGML_VK_VISIBLE_DEVICES": os.environ.get("GGML_VK_VISIBLE_DEVICES", "0")}


def run_vulkan(args, n_prompt, same):
    """The sidecar and llama-bench, both with every layer on the Vulkan device,
    in turns; the reason as text when there is no such row."""
    if not args.vulkan:
        return "no row: this build has no Vulkan back-end"
    sidecar = Sidecar(args, VK_SELECT, gen=VK_GEN)
    try:
        device = None
        for line in sidecar.stderr_lines():
            m = re.match(r"SIDECAR_DEVICE \[\d+\] (\S+) kind=(gpu|igpu)", line)
            if m:
                device = m.group(1)
                break
        if device is None:
            return "no row: the Vulkan back-end offers no device on this machine (no Vulkan driver)"
        s_runs, b_runs = [], []
        env = dict(os.environ, **VK_SELECT)
        for _ in range(VK_ROUNDS):
            s_runs.append(sidecar.generate()[:2])
            b_runs.append(run_llama_bench(args, n_prompt, same + ["-ngl", "99"], reps=1, env=env, gen=VK_GEN)[0])
    except ReferenceFailed as e:
        return "no row: the reference failed: %s" % e
    finally:
        sidecar.stop()
    return {"device": device, "ttft": median([t for t, _ in s_runs]), "rate": median([r for _, r in s_runs]),
            "bench": median(b_runs)}


def main():
    ap = argparse.ArgumentParser()
    for a in ("--sidecar", "--models", "--model", "--llama-bench", "--llama-server"):
        ap.add_argument(a, required=True)
    ap.add_argument("--vulkan", action="store_true", help="the Vulkan back-end is beside both programs")
    args = ap.parse_args()
    same = ["-ctk", "q4_0", "-ctv", "q4_0", "-b", "128", "-ub", "128"]

    # The ratios with goals come from runs taken in turns: a round is two
    # sidecar generations and two llama-server completions, one after the
    # other, and a llama-bench run of two repetitions, so a load that comes
    # and goes on the machine falls on both sides alike.
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    sidecar = Sidecar(args)
    n_prompt = sidecar.prompt_tokens
    # The sidecar's tokens follow its prompt in the cache: llama-bench's
    # generation test starts at that depth too, not on an empty cache.
    depth = ["-d", str(n_prompt)]
    s_runs, v_runs, b_runs = [], [], []
    try:
        server = Server(args, same)
        try:
            for _ in range(ROUNDS):
                for _ in range(PER_ROUND):
                    s_runs.append(sidecar.generate()[:2])
                    v_runs.append(server.generate())
                b_runs.append(run_llama_bench(args, n_prompt, same + depth, reps=PER_ROUND)[0])
        finally:
            server.stop()
    except ReferenceFailed as e:
        sidecar.stop()
        print("reference failed: %s" % e, file=sys.stderr)
        return 1
    parts = sidecar.stop()
    s_ttft, s_rate = median([t for t, _ in s_runs]), median([r for _, r in s_runs])
    v_ttft, v_rate = median([t for t, _ in v_runs]), median([r for _, r in v_runs])
    b_tg = median(b_runs)
    # Printed beside, each run once after the rounds: normal priority and llama.cpp's defaults.
    try:
        b_tg_n, _ = run_llama_bench(args, n_prompt, same + depth, nice=False)
        b_tg_def, _ = run_llama_bench(args, n_prompt, [])
        v_ttft_n, v_rate_n = run_server(args, same, nice=False)
        v_ttft_def, v_rate_def = run_server(args, [])
    except ReferenceFailed as e:
        print("reference failed: %s" % e, file=sys.stderr)
        return 1

    vk = run_vulkan(args, n_prompt, same + depth)

    size_mb = os.path.getsize(args.model) // 1_000_000
    print("load average before: %s, after: %s" % (load_before, " ".join(open("/proc/loadavg").read().split()[:3])))
    print("model %s (%d MB), %d threads, prompt %d tokens, %d generated, context %d; medians of %d taken in turns"
          " (llama-bench: of %d runs of %d), the rows at nice 0 and with defaults of %d"
          % (os.path.basename(args.model), size_mb, THREADS, n_prompt, GEN, CTX, ROUNDS * PER_ROUND, ROUNDS,
             PER_ROUND, REPS))
    print("%-44s %12s %12s" % ("", "gen tok/s", "TTFT ms"))
    print("%-44s %12.1f %12.1f" % ("sidecar (nice 10, its own)", s_rate, s_ttft * 1000))
    print("%-44s %12.1f %12s" % ("llama-bench, sidecar settings, nice 10", b_tg, "-"))
    print("%-44s %12s %12s" % ("  (generation after the prompt: -d %d)" % n_prompt, "", ""))
    print("%-44s %12.1f %12.1f" % ("llama-server, sidecar settings, nice 10", v_rate, v_ttft * 1000))
    print("%-44s %12.1f %12s" % ("llama-bench, sidecar settings, nice 0", b_tg_n, "-"))
    print("%-44s %12.1f %12.1f" % ("llama-server, sidecar settings, nice 0", v_rate_n, v_ttft_n * 1000))
    print("%-44s %12.1f %12s" % ("llama-bench, defaults, nice 10", b_tg_def, "-"))
    print("%-44s %12.1f %12.1f" % ("llama-server, defaults, nice 10", v_rate_def, v_ttft_def * 1000))
    if isinstance(vk, str):
        print("Vulkan: %s" % vk)
    else:
        print("every layer on the Vulkan device %s, %d generated, medians of %d taken in turns:"
              % (vk["device"], VK_GEN, VK_ROUNDS))
        print("%-44s %12.1f %12.1f" % ("  sidecar (nice 10, its own)", vk["rate"], vk["ttft"] * 1000))
        print("%-44s %12.1f %12s" % ("  llama-bench, sidecar settings, nice 10", vk["bench"], "-"))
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
    if not isinstance(vk, str):
        print_result("generation on Vulkan (%s), %.1f tok/s" % (vk["device"], vk["rate"]),
                     "llama-bench on Vulkan, same settings and nice 10, %.1f tok/s" % vk["bench"],
                     vk["rate"] / vk["bench"], ">= 1.0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
