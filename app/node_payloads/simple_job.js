// Runs one job to its end and exits.
const started = Date.now();
let sum = 0;
for (let i = 0; i < 1e6; i++) sum += i;
console.log(JSON.stringify({ sum, ms: Date.now() - started }));
