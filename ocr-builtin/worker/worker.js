'use strict';
// Runs the built-in engine's two ONNX models for the C++ side. Arguments:
// detection model, its SHA-256, recognition model, its SHA-256, thread count.
// Each model's bytes are checked against the digest before they are loaded.
// Requests on stdin, answers on stdout; each is one JSON line followed by the
// float32 little-endian bytes of its tensors, one after another:
//   -> {"model":"det"|"rec","inputs":[[dims],...],"keep":[...]?}\n<bytes>
//   <- {"ok":true,"outputs":[[dims],...],"ms":<wall>,"runs":[<ms>,...]}\n<bytes>
//   <- {"ok":false,"error":"..."}\n
// With "keep", only those entries of each output's last axis are sent back,
// in that order (the recogniser's classes that may be chosen: a few dozen of
// thousands). The first line out is {"ready":true}, or {"ready":false,
// "error":"...","model":"det"|"rec"} naming the model being loaded. A request
// that is not well formed, or too large, gets {"ok":false,...} and the worker
// reads on.
//
// The detector runs here on the thread count. The recogniser runs in as many
// lanes (worker threads) as the thread count (at most eight), each with a
// session of one thread, and the inputs of a request are shared out among
// them: a line of text is too small a tensor for one run to keep several
// threads busy.
const fs = require('fs');
const crypto = require('crypto');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const ort = require('onnxruntime-node');

function message(e) {
  return String(e && e.message ? e.message : e);
}

// The entries `keep` of the last axis of `t`, for every row of the others.
function gather(t, keep) {
  const classes = t.dims[t.dims.length - 1];
  if (keep.some((k) => !Number.isInteger(k) || k < 0 || k >= classes)) throw new Error('keep is out of range');
  const rows = t.data.length / classes;
  const out = new Float32Array(rows * keep.length);
  for (let r = 0; r < rows; ++r) {
    const from = r * classes, to = r * keep.length;
    for (let k = 0; k < keep.length; ++k) out[to + k] = t.data[from + keep[k]];
  }
  const dims = t.dims.slice();
  dims[dims.length - 1] = keep.length;
  return { dims, data: out };
}

async function runOne(session, dims, data, keep) {
  const started = process.hrtime.bigint();
  const out = await session.run({ [session.inputNames[0]]: new ort.Tensor('float32', data, dims) });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const t = out[session.outputNames[0]];
  const result = keep ? gather(t, keep) : { dims: t.dims.slice(), data: t.data };
  return { ...result, ms };
}

if (!isMainThread) {
  // A recognition lane: one session of one thread, one input at a time.
  (async () => {
    let session;
    try {
      session = await ort.InferenceSession.create(workerData.model, workerData.options);
    } catch (e) {
      parentPort.postMessage({ ready: false, error: message(e) });
      return;
    }
    parentPort.postMessage({ ready: true });
    parentPort.on('message', async ({ id, dims, data, keep }) => {
      try {
        const r = await runOne(session, dims, data, keep);
        // The runtime's own output memory may not be movable; a gathered one is.
        const out = keep ? r.data : new Float32Array(r.data);
        parentPort.postMessage({ id, ok: true, dims: r.dims, data: out, ms: r.ms }, [out.buffer]);
      } catch (e) {
        parentPort.postMessage({ id, ok: false, error: message(e) });
      }
    });
  })();
} else {
  main();
}

function say(obj, outputs) {
  process.stdout.write(JSON.stringify(obj) + '\n');
  // Each output's own memory, sent as it is.
  for (const d of outputs || []) process.stdout.write(new Uint8Array(d.buffer, d.byteOffset, d.byteLength));
}

function checked(path, digest) {
  const bytes = fs.readFileSync(path);
  const got = crypto.createHash('sha256').update(bytes).digest('hex');
  if (got !== digest) throw Object.assign(new Error(`${path} is not the expected file (SHA-256)`), { digest: true });
  return bytes;
}

function startLane(model, options) {
  const lane = new Worker(__filename, { workerData: { model, options } });
  // A lane that fails ends the worker: the C++ side starts a new one.
  lane.on('error', () => process.exit(1));
  lane.on('exit', () => process.exit(1));
  return new Promise((resolve, reject) => {
    lane.once('message', (m) => (m.ready ? resolve(lane) : reject(new Error(m.error))));
  });
}

// Runs every input on the first free lane, largest first; the answers in
// the inputs' order.
function onLanes(lanes, inputs, keep) {
  return new Promise((resolve) => {
    const results = new Array(inputs.length);
    const order = inputs.map((_, i) => i).sort((a, b) => inputs[b].data.length - inputs[a].data.length);
    let next = 0, done = 0, failed = null;
    const feed = (lane) => {
      if (next >= order.length) return;
      const id = order[next++];
      const { dims, data } = inputs[id];
      lane.postMessage({ id, dims, data, keep }, [data.buffer]);
    };
    for (const lane of lanes) {
      const onMessage = (m) => {
        if (m.ok) results[m.id] = m;
        else failed = failed || m.error;
        if (++done === inputs.length) {
          for (const l of lanes) l.off('message', l.handler);
          resolve(failed ? { error: failed } : { results });
        } else {
          feed(lane);
        }
      };
      lane.handler = onMessage;
      lane.on('message', onMessage);
    }
    if (inputs.length === 0) return resolve({ results });
    for (const lane of lanes) feed(lane);
  });
}

// A request line longer than this, or inputs of more floats in all, is
// refused; the tensors the worker makes are no larger than the C++ side sends.
const MAX_LINE = 64 * 1024;
const MAX_FLOATS = 64 * 1024 * 1024;

// The inputs a request line asks for, or why it is refused.
function parseRequest(line) {
  let job;
  try {
    job = JSON.parse(line);
  } catch (e) {
    return { error: `the request is not JSON: ${message(e)}` };
  }
  if (!job || typeof job !== 'object' || !Array.isArray(job.inputs)) return { error: 'the request has no inputs' };
  let total = 0;
  for (const dims of job.inputs) {
    if (!Array.isArray(dims) || dims.length === 0 || dims.some((d) => !Number.isInteger(d) || d < 0))
      return { error: 'an input has no valid dimensions' };
    const n = dims.reduce((a, b) => a * b, 1);
    total += n;
    // Its bytes follow: they are read and dropped, so the next request starts where it should.
    if (total > MAX_FLOATS) return { error: 'the request is too large', skip: job.inputs };
  }
  if (job.keep !== undefined && !Array.isArray(job.keep)) return { error: 'keep is not a list' };
  return { job };
}

async function main() {
  const [detPath, detDigest, recPath, recDigest, threadsText] = process.argv.slice(2);
  const threads = Math.max(1, parseInt(threadsText, 10) || 1);
  let det, lanes;
  let loading = 'det';
  try {
    det = await ort.InferenceSession.create(checked(detPath, detDigest),
                                            { intraOpNumThreads: threads, interOpNumThreads: 1, executionProviders: ['cpu'] });
    loading = 'rec';
    const rec = checked(recPath, recDigest);
    const one = { intraOpNumThreads: 1, interOpNumThreads: 1, executionProviders: ['cpu'] };
    // Each lane holds a session of its own: past eight the memory is not worth it.
    lanes = await Promise.all(Array.from({ length: Math.min(threads, 8) }, () => startLane(rec, one)));
  } catch (e) {
    // Only a model the runtime refused is named: a changed file is not its fault.
    say(e && e.digest ? { ready: false, error: message(e) } : { ready: false, error: message(e), model: loading });
    process.exit(1);
  }
  say({ ready: true });

  // Header bytes until a newline, then each tensor straight into its own
  // buffer: every input byte is copied once. A refused request is answered
  // in its turn and the next line read as a request.
  let head = [];
  let headLength = 0;
  let overlong = false;  // dropping the rest of a line past MAX_LINE
  let pending = null;    // {job, inputs, at, filled, refused}
  let busy = Promise.resolve();
  const answer = (f) => {
    busy = busy.then(f);
  };
  process.stdin.on('data', (chunk) => {
    let at = 0;
    while (at < chunk.length || (pending && pending.at === pending.inputs.length)) {
      if (!pending) {
        const nl = chunk.indexOf(10, at);
        const end = nl < 0 ? chunk.length : nl;
        if (!overlong) {
          head.push(chunk.subarray(at, end));
          headLength += end - at;
          if (headLength > MAX_LINE) {
            overlong = true;
            head = [];
            headLength = 0;
          }
        }
        if (nl < 0) return;
        at = nl + 1;
        if (overlong) {
          overlong = false;
          answer(() => say({ ok: false, error: 'the request line is too long' }));
          continue;
        }
        const line = Buffer.concat(head).toString('utf8');
        head = [];
        headLength = 0;
        const parsed = parseRequest(line);
        if (parsed.error && !parsed.skip) {
          answer(() => say({ ok: false, error: parsed.error }));
          continue;
        }
        // A request too large for buffers has its bytes counted off instead.
        const inputs = parsed.skip
          ? parsed.skip.map((dims) => ({ dims, bytes: dims.reduce((a, b) => a * b, 1) * 4 }))
          : parsed.job.inputs.map((dims) => ({ dims, data: new Float32Array(dims.reduce((a, b) => a * b, 1)) }));
        pending = { job: parsed.job, inputs, at: 0, filled: 0, refused: parsed.error };
      }
      if (pending.at < pending.inputs.length) {
        const input = pending.inputs[pending.at];
        const size = input.data ? input.data.byteLength : input.bytes;
        const take = Math.min(size - pending.filled, chunk.length - at);
        if (input.data) new Uint8Array(input.data.buffer).set(chunk.subarray(at, at + take), pending.filled);
        pending.filled += take;
        at += take;
        if (pending.filled < size) return;
        pending.at += 1;
        pending.filled = 0;
        continue;
      }
      const { job, inputs, refused } = pending;
      pending = null;
      if (refused) answer(() => say({ ok: false, error: refused }));
      else answer(() => run(det, lanes, job, inputs));
    }
  });
  process.stdin.on('end', () => busy.then(() => process.exit(0)));
}

async function run(det, lanes, job, inputs) {
  try {
    const started = process.hrtime.bigint();
    let results;
    if (job.model === 'det') {
      results = [];
      for (const { dims, data } of inputs) results.push(await runOne(det, dims, data, job.keep));
    } else if (job.model === 'rec') {
      const r = await onLanes(lanes, inputs, job.keep);
      if (r.error) throw new Error(r.error);
      results = r.results;
    } else {
      throw new Error(`no model ${job.model}`);
    }
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    say({ ok: true, outputs: results.map((r) => r.dims), ms, runs: results.map((r) => r.ms) },
        results.map((r) => r.data));
  } catch (e) {
    say({ ok: false, error: message(e) });
  }
}
