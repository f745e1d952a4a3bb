// Per-request latency of navigate + extract: quelvo-render-host against a warm
// headless Chromium (started once, then page.goto and page.evaluate), on the
// same local page and extraction script. Prints both and their ratio.
//   node bench.mjs HOST_BIN [ITERATIONS]
import { chromium } from 'playwright-core';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const [hostBin, iterations = '50'] = process.argv.slice(2);
const N = Number(iterations);
const WARM = 5;

// A page of ordinary size: a heading, paragraphs, a list of links, a table.
const rows = Array.from({ length: 200 }, (_, i) =>
  `<tr><td>${i}</td><td><a href="/item/${i}">item ${i}</a></td><td>${'word '.repeat(8)}</td></tr>`).join('');
const pageHtml = `<!doctype html><html><head><title>bench</title><style>td{padding:2px}</style></head>
<body><h1>Listing</h1>${'<p>' + 'Lorem ipsum dolor sit amet. '.repeat(20) + '</p>'.repeat(1)}
<table>${rows}</table><script>document.body.dataset.ready = '1';</script></body></html>`;
const script = "({title: document.title, links: document.querySelectorAll('a').length, " +
  "text: document.body.innerText.length, ready: document.body.dataset.ready})";

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(pageHtml);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

async function runChromium() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage();
  const times = [];
  let last;
  for (let i = 0; i < WARM + N; i++) {
    const t0 = process.hrtime.bigint();
    await page.goto(`${base}/chromium?${i}`, { waitUntil: 'load' });
    last = await page.evaluate(script);
    if (i >= WARM) times.push(elapsedMs(t0));
  }
  await browser.close();
  return { times, last: JSON.stringify(last) };
}

async function runHost() {
  const profile = mkdtempSync(path.join(tmpdir(), 'bench-render-host-'));
  const child = spawn(hostBin, [], {
    env: { ...process.env, RENDER_HOST_USER_DATA_DIR: profile, NO_AT_BRIDGE: '1' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const errLines = readline.createInterface({ input: child.stderr });
  await new Promise((resolve, reject) => {
    errLines.on('line', (line) => {
      if (line === '{"ready":true}') resolve();
      else if (line.startsWith('{"error":')) reject(new Error(line));
    });
    child.on('exit', (code) => reject(new Error(`render host exited with ${code}`)));
  });
  const answers = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const times = [];
  let last;
  for (let i = 0; i < WARM + N; i++) {
    const t0 = process.hrtime.bigint();
    child.stdin.write(JSON.stringify({ url: `${base}/host?${i}`, script }) + '\n');
    const { value } = await answers.next();
    if (i >= WARM) times.push(elapsedMs(t0));
    last = value;
    if (!value.startsWith('{"ok":true')) throw new Error(`render host answered ${value}`);
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  rmSync(profile, { recursive: true, force: true });
  return { times, last };
}

function stats(times) {
  const s = [...times].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95), mean: s.reduce((a, b) => a + b, 0) / s.length };
}

// A run counts only when its extraction read the whole page.
const want = { title: 'bench', links: 200, ready: '1' };
function checkExtraction(who, answer) {
  const got = answer && typeof answer === 'object' ? answer : {};
  for (const [key, value] of Object.entries(want)) {
    if (got[key] !== value) throw new Error(`${who} extracted ${JSON.stringify(answer)}, not the page (${key} should be ${value})`);
  }
}

// What scripts/bench gathers into its table (bench/include/quelvo/bench/result.h).
function printResult(figure, reference, ratio, goal = '') {
  console.log('QUELVO_BENCH_RESULT ' + JSON.stringify({ figure, reference, ratio, goal }));
}

let chrome;
try {
  chrome = await runChromium();
  checkExtraction('chromium', JSON.parse(chrome.last));
} catch (e) {
  console.error(`reference failed: headless chromium: ${e.message}`);
  process.exit(1);
}
const host = await runHost();
checkExtraction('quelvo-render-host', JSON.parse(host.last).value);
server.close();
const c = stats(chrome.times);
const h = stats(host.times);
const fmt = (x) => x.toFixed(2).padStart(8);
console.log(`navigate + extract, ${N} requests after ${WARM} warm-up requests, ms`);
console.log(`                      median      p95     mean`);
console.log(`chromium (warm)    ${fmt(c.median)} ${fmt(c.p95)} ${fmt(c.mean)}   ${chrome.last}`);
console.log(`quelvo-render-host ${fmt(h.median)} ${fmt(h.p95)} ${fmt(h.mean)}   ${host.last}`);
console.log(`ratio host/chromium: median ${(h.median / c.median).toFixed(2)} (goal: at most 1.0), p95 ${(h.p95 / c.p95).toFixed(2)}`);
printResult(`navigate + extract, median ${h.median.toFixed(2)} ms`, `warm headless chromium, ${c.median.toFixed(2)} ms`,
  h.median / c.median, '<= 1.0');
printResult(`navigate + extract, p95 ${h.p95.toFixed(2)} ms`, `warm headless chromium, ${c.p95.toFixed(2)} ms`, h.p95 / c.p95);
