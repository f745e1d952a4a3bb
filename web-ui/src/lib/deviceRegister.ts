import { commandQueue } from './commandQueue';

// Device registration with the deployment backend, through the application.
// Simultaneous callers share one registration; a success holds for 5 minutes.

const FRESH_MS = 5 * 60_000;

let inFlight: Promise<unknown> | null = null;
let lastSuccess: number | null = null;

export interface RegisterArgs {
	backendUrl: string;
	label?: string | null;
	attested?: boolean | null;
	strongbox?: boolean | null;
}

/** Answers the command's result, or nothing when a recent success makes it unnecessary. */
export function registerDeviceOnce(args: RegisterArgs): Promise<unknown> {
	if (inFlight) return inFlight;
	if (lastSuccess !== null && Date.now() - lastSuccess < FRESH_MS) return Promise.resolve(undefined);
	const run = commandQueue
		.enqueue('device_register_with_backend', {
			args: { backendUrl: args.backendUrl, label: args.label ?? null, attested: args.attested ?? null, strongbox: args.strongbox ?? null }
		})
		.then((result) => {
			lastSuccess = Date.now();
			return result;
		})
		.finally(() => {
			if (inFlight === run) inFlight = null;
		});
	inFlight = run;
	return run;
}

export function clearDeviceRegisterCache(): void {
	inFlight = null;
	lastSuccess = null;
}
