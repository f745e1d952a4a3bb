'use strict';
// Runs the built-in engine's two ONNX models for the C++ side. Arguments:
// detection model, its SHA-256, recognition model, its SHA-256, thread count.
// Each model's bytes are checked against the digest before they are loaded.
// Requests on stdin, answers on stdout; each is one JSON line, followed for
// tensors by their float32 little-endian bytes:
//   -> {"model":"det"|"rec","dims":[...],"keep":[...]?}\n<bytes>
//   <- {"ok":true,"dims":[...],"ms":<inference ms>}\n<bytes>   or   {"ok":false,"error":"..."}\n
// With "keep", only those entries of the output's last axis are sent back, in
// that order (the recogniser's classes that may be chosen: a few dozen of
// thousands). The first line out is {"ready":true} or {"ready":false,"error":"..."}.
const fs = require('fs');
const crypto = require('crypto');
const ort = require('onnxruntime-node');

const [detPath, detDigest, recPath, recDigest, threadsText] = process.argv.slice(2);
const threads = Math.max(1, parseInt(threadsText, 10) || 1);

function say(obj, data) {
  process.stdout.write(JSON.stringify(obj) + '\n');
  // The runtime's own output memory, sent as it is.
  if (data) process.stdout.write(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
}

function checked(path, digest) {
  const bytes = fs.readFileSync(path);
  const got = crypto.createHash('sha256').update(bytes).digest('hex');
  if (got !== digest) throw new Error(`${path} is not the expected file (SHA-256)`);
  return bytes;
}

async function main() {
  const options = { intraOpNumThreads: threads, interOpNumThreads: 1, executionProviders: ['cpu'] };
  let sessions;
  try {
    sessions = {
      det: await ort.InferenceSession.create(checked(detPath, detDigest), options),
      rec: await ort.InferenceSession.create(checked(recPath, recDigest), options),
    };
  } catch (e) {
    say({ ready: false, error: String(e && e.message ? e.message : e) });
    process.exit(1);
  }
  say({ ready: true });

  // Header bytes until a newline, then the tensor straight into its own
  // buffer: every input byte is copied once.
  let head = Buffer.alloc(0);
  let pending = null;  // {job, data, filled}
  let busy = Promise.resolve();
  process.stdin.on('data', (chunk) => {
    let at = 0;
    while (at < chunk.length) {
      if (!pending) {
        const nl = chunk.indexOf(10, at);
        if (nl < 0) {
          head = Buffer.concat([head, chunk.subarray(at)]);
          return;
        }
        const line = Buffer.concat([head, chunk.subarray(at, nl)]).toString('utf8');
        head = Buffer.alloc(0);
        at = nl + 1;
        const job = JSON.parse(line);
        const count = job.dims.reduce((a, b) => a * b, 1);
        pending = { job, data: new Float32Array(count), filled: 0 };
      }
      const bytes = new Uint8Array(pending.data.buffer);
      const take = Math.min(bytes.length - pending.filled, chunk.length - at);
      bytes.set(chunk.subarray(at, at + take), pending.filled);
      pending.filled += take;
      at += take;
      if (pending.filled < bytes.length) return;
      const { job, data } = pending;
      pending = null;
      busy = busy.then(() => run(sessions, job, data));
    }
  });
  process.stdin.on('end', () => busy.then(() => process.exit(0)));
}

// The entries `keep` of the last axis of `t`, for every row of the others.
function gather(t, keep) {
  const classes = t.dims[t.dims.length - 1];
  const rows = t.data.length / classes;
  const out = new Float32Array(rows * keep.length);
  for (let r = 0; r < rows; ++r) {
    const from = r * classes, to = r * keep.length;
    for (let k = 0; k < keep.length; ++k) out[to + k] = t.data[from + keep[k]];
  }
  return out;
}

async function run(sessions, job, data) {
  try {
    const session = sessions[job.model];
    if (!session) throw new Error(`no model ${job.model}`);
    const input = new ort.Tensor('float32', data, job.dims);
    const started = process.hrtime.bigint();
    const out = await session.run({ [session.inputNames[0]]: input });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const t = out[session.outputNames[0]];
    if (Array.isArray(job.keep)) {
      const dims = t.dims.slice();
      const classes = dims[dims.length - 1];
      if (job.keep.some((k) => !Number.isInteger(k) || k < 0 || k >= classes)) throw new Error('keep is out of range');
      dims[dims.length - 1] = job.keep.length;
      say({ ok: true, dims, ms }, gather(t, job.keep));
    } else {
      say({ ok: true, dims: t.dims, ms }, t.data);
    }
  } catch (e) {
    say({ ok: false, error: String(e && e.message ? e.message : e) });
  }
}

main();
