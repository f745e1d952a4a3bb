// The real-shell rig's services: the stand-in server on the rig's loopback
// port, with the removal scenario. Every hit is appended to a file as one
// JSON line; the worker sign-in is held until a release file exists.
//   node standIns.mjs <port> <hits file> <release file>
import { appendFileSync, existsSync } from 'node:fs';
import { startStandInServer } from '../support/standInServer.js';

const [port, hitsFile, releaseFile] = process.argv.slice(2);
const jwt = (claims) => `eyJhbGciOiJub25lIn0.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.c2ln`;
const bearer = jwt({ worker_id: 'w-rig', sub: 'acct-rig' });

const server = await startStandInServer({ port: Number(port) });
const record = (hit) => appendFileSync(hitsFile, `${JSON.stringify({ method: hit.method, path: hit.path, body: hit.body })}\n`);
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
// Held (at most 8 s, inside the client's time-out) until the test has read the store.
server.script('/api/device/workerSignIn', [
	{
		answer: (hit) => {
			record(hit);
			const until = Date.now() + 8000;
			while (!existsSync(releaseFile) && Date.now() < until) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
			return { status: 409, body: { error: 'WORKER_DELETED', message: 'removed by the account owner' } };
		}
	}
]);
console.log(`stand-ins listening on ${server.url}`);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
