// Writes the two task cue sounds: a hiss of filtered noise and a rattle of
// clicks, mono 16-bit WAV. Seeded, so a rerun gives the same bytes.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const RATE = 22050;
let seed = 0x2545f491;
const noise = () => {
	seed ^= seed << 13;
	seed ^= seed >>> 17;
	seed ^= seed << 5;
	return ((seed >>> 0) / 0xffffffff) * 2 - 1;
};

function wav(samples) {
	const data = Buffer.alloc(samples.length * 2);
	samples.forEach((s, i) => data.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(s * 32767))), i * 2));
	const head = Buffer.alloc(44);
	head.write('RIFF', 0);
	head.writeUInt32LE(36 + data.length, 4);
	head.write('WAVEfmt ', 8);
	head.writeUInt32LE(16, 16);
	head.writeUInt16LE(1, 20);
	head.writeUInt16LE(1, 22);
	head.writeUInt32LE(RATE, 24);
	head.writeUInt32LE(RATE * 2, 28);
	head.writeUInt16LE(2, 32);
	head.writeUInt16LE(16, 34);
	head.writeUInt32LE(data.length, 40);
	return Buffer.concat([head, data]);
}

function hiss(seconds) {
	const out = [];
	let lp = 0;
	for (let i = 0; i < seconds * RATE; i++) {
		const n = noise();
		lp += 0.35 * (n - lp);
		out.push((n - lp) * 0.6);
	}
	return out;
}

function rattle(seconds) {
	const out = new Array(Math.round(seconds * RATE)).fill(0);
	let at = 0;
	while (at < out.length) {
		const len = 160 + Math.floor((noise() + 1) * 120);
		for (let j = 0; j < len && at + j < out.length; j++) out[at + j] += noise() * Math.exp(-j / 40) * 0.8;
		at += Math.floor(RATE * (0.025 + (noise() + 1) * 0.02));
	}
	return out;
}

const dir = (name) => fileURLToPath(new URL(`../static/sounds/${name}`, import.meta.url));
writeFileSync(dir('task-hiss.wav'), wav(hiss(0.41)));
writeFileSync(dir('task-rattle.wav'), wav(rattle(2.5)));
