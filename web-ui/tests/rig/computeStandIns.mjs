// The real-shell rig's services for a device whose sign-in is accepted: the
// pairing, the worker sign-in, the runtime routes (who holds the worker), the
// epoch read and the device's epochs. Every hit is appended to a file as one
// JSON line, with its Authorization header.
//   node computeStandIns.mjs <port> <hits file>
import { appendFileSync } from 'node:fs';
import { startStandInServer } from '../support/standInServer.js';

const [port, hitsFile] = process.argv.slice(2);
const jwt = (claims) => `eyJhbGciOiJub25lIn0.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.c2ln`;
const bearer = jwt({ worker_id: 'w-rig', sub: 'acct-rig' });

const server = await startStandInServer({ port: Number(port) });
const record = (hit) =>
	appendFileSync(hitsFile, `${JSON.stringify({ method: hit.method, path: hit.path, auth: hit.headers.authorization ?? null, body: hit.body })}\n`);
const recorded = (answer) => ({ answer: (hit) => (record(hit), answer) });

server.script('/labeler/pair', [
	recorded({
		body: { accessToken: bearer, refreshToken: 'r-rig', expiresIn: 3600, device: { id: 'd-rig' }, merchant: { walletAddress: 'acct-rig' }, workerBinding: 'adopted' }
	})
]);
server.script('/labeler/token', [recorded({ body: { accessToken: bearer, refreshToken: 'r-rig-2', expiresIn: 3600 } })]);
server.script('/token/generate', [recorded({ body: { token: 'entity-rig', refresh_token: 'entity-r-rig' } })]);
server.script('/api/device/getAllWorkers', [recorded({ body: [{ worker_id: 'w-rig' }] })]);
server.script('/api/device/profile', [recorded({ status: 404, body: {} })]);
server.script('/api/device/deviceSpecs', [recorded({ body: {} })]);
server.script('/api/device/workerSignIn', [recorded({ body: { worker_id: 'w-rig' } })]);
// The runtime routes keep who holds the worker: a claim gives it to the
// desktop, a release gives it back to nobody.
let active = null;
const runtime = () => ({ runtimeArbitration: 'v1', activeRuntime: active, activeRuntimeId: null, draining: false });
const holding = (next) => ({ answer: (hit) => (record(hit), next !== undefined && (active = next), { body: runtime() }) });
server.script('/api/device/worker/runtime', [holding()]);
server.script('/api/device/worker/runtime/claim', [holding('desktop')]);
server.script('/api/device/worker/runtime/release', [holding(null)]);
server.script('/api/device/state-hint', [recorded({ body: {} })]);
// A third of the way into epoch 7.
server.script('/v1/me/epoch', [recorded({ body: { epoch_clock: { epoch: 7, epoch_progress_s: 4800, running: false } } })]);
server.script('/api/device-epochs', [recorded({ body: { deviceEpochs: [] } })]);
console.log(`stand-ins listening on ${server.url}`);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
