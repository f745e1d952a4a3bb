export interface StandIn {
	calls: { name: string; args: unknown; headers?: Record<string, string> }[];
	store: Map<string, unknown>;
	answers: Record<string, unknown>;
	emit(event: string, payload?: unknown): number;
	listening(event: string): number;
	names(): string[];
}
export function installStandInBridge(target: object, script?: Record<string, unknown>): StandIn;
