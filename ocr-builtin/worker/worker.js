'use strict';
// Runs the built-in engine's two ONNX models for the C++ side. Arguments:
// detection model, its SHA-256, recognition model, its SHA-256, thread count.
// Each model's bytes are checked against the digest before they are loaded.
// Requests on stdin, answers on stdout; each is one JSON line, followed for
// tensors by their float32 little-endian bytes:
//   -> {"model":"det"|"rec","dims":[...]}\n<bytes>
//   <- {"ok":true,"dims":[...]}\n<bytes>   or   {"ok":false,"error":"..."}\n
// The first line out is {"ready":true} or {"ready":false,"error":"..."}.
const fs = require('fs');
const crypto = require('crypto');
const ort = require('onnxruntime-node');

const [detPath, detDigest, recPath, recDigest, threadsText] = process.argv.slice(2);
const threads = Math.max(1, parseInt(threadsText, 10) || 1);

function say(obj, bytes) {
  process.stdout.write(JSON.stringify(obj) + '\n');
  if (bytes) process.stdout.write(bytes);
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

  let buffer = Buffer.alloc(0);
  let pending = null;  // {model, dims, need}
  let busy = Promise.resolve();
  process.stdin.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (!pending) {
        const nl = buffer.indexOf(10);
        if (nl < 0) return;
        const head = JSON.parse(buffer.subarray(0, nl).toString('utf8'));
        buffer = buffer.subarray(nl + 1);
        const count = head.dims.reduce((a, b) => a * b, 1);
        pending = { model: head.model, dims: head.dims, need: count * 4 };
      }
      if (buffer.length < pending.need) return;
      const bytes = Buffer.from(buffer.subarray(0, pending.need));
      buffer = buffer.subarray(pending.need);
      const job = pending;
      pending = null;
      busy = busy.then(() => run(sessions, job, bytes));
    }
  });
  process.stdin.on('end', () => busy.then(() => process.exit(0)));
}

async function run(sessions, job, bytes) {
  try {
    const session = sessions[job.model];
    if (!session) throw new Error(`no model ${job.model}`);
    const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const input = new ort.Tensor('float32', data, job.dims);
    const started = process.hrtime.bigint();
    const out = await session.run({ [session.inputNames[0]]: input });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const t = out[session.outputNames[0]];
    const f = Float32Array.from(t.data);
    say({ ok: true, dims: t.dims, ms }, Buffer.from(f.buffer));
  } catch (e) {
    say({ ok: false, error: String(e && e.message ? e.message : e) });
  }
}

main();
