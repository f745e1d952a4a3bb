import * as publicEnv from '$env/static/public';

// Built-in addresses of the services the interface talks to by itself. They
// are settings: one place to change them for a build.

export const BUILT_IN = {
	api: 'https://api.quelvo.example',
	taskBroker: 'https://broker.quelvo.example',
	signIn: 'https://sso.quelvo.example',
	authManager: 'https://auth.quelvo.example',
	nodeManager: 'wss://nodes.quelvo.example',
	benchmark: 'https://bench.quelvo.example',
	activityMonitor: 'https://activity.quelvo.example',
	deploymentBackend: 'https://deploy.quelvo.example',
	webApp: 'https://app.quelvo.example',
	legal: 'https://legal.quelvo.example',
	collector: 'https://reports.quelvo.example'
} as const;

/** Trimmed, without trailing slashes; anything unusable gives the fallback. */
export function normaliseBase(value: unknown, fallback: string): string {
	if (typeof value !== 'string') return fallback;
	const v = value.trim().replace(/\/+$/, '');
	return v === '' ? fallback : v;
}

/** The sign-in service's base loses only one trailing slash. */
export function signInBase(publicValue: unknown): string {
	if (typeof publicValue === 'string' && publicValue !== '') return publicValue.replace(/\/$/, '');
	return BUILT_IN.signIn;
}

/** A public build-time value; the shipped build sets none, so each reads empty. */
function publicSetting(name: string): unknown {
	return Object.entries(publicEnv).find(([k]) => k === name)?.[1];
}

// Test builds point the services at one loopback origin through these; the
// shipped build leaves them unset and the built-in addresses hold.
const override = (name: string, builtIn: string) => normaliseBase(publicSetting(name), builtIn);

export const baseUrls = {
	api: override('PUBLIC_API_URL', BUILT_IN.api),
	taskBroker: override('PUBLIC_TASK_BROKER_URL', BUILT_IN.taskBroker),
	get signIn(): string {
		return signInBase(publicSetting('PUBLIC_AUTH_SSO_URL'));
	},
	authManager: override('PUBLIC_AUTH_MANAGER_URL', BUILT_IN.authManager),
	nodeManager: normaliseBase(BUILT_IN.nodeManager, BUILT_IN.nodeManager),
	benchmark: normaliseBase(BUILT_IN.benchmark, BUILT_IN.benchmark),
	activityMonitor: override('PUBLIC_ACTIVITY_MONITOR_URL', BUILT_IN.activityMonitor),
	deploymentBackend: override('PUBLIC_DEPLOYMENT_BACKEND_URL', BUILT_IN.deploymentBackend),
	webApp: override('PUBLIC_WEB_APP_URL', BUILT_IN.webApp),
	legal: normaliseBase(BUILT_IN.legal, BUILT_IN.legal),
	collector: normaliseBase(BUILT_IN.collector, BUILT_IN.collector)
};

/** The maker's contact address on the device-limit screen. */
export const CONTACT_ADDRESS = 'support@quelvo.example';

/** Crash-report collector: public key as user part, project 7. */
export const REPORT_DSN = (() => {
	const u = new URL(baseUrls.collector);
	return `${u.protocol}//c3a7f1e09d2b4c58a6e1f0d7b9c2e4a1@${u.host}/7`;
})();
export const RELEASE = 'com.quelvo.app@2.1.8+9029';
export const DIST = '9029';
export const CLIENT_ID = 'quelvo-mobile';

/** Addresses named in the sentences about a helper process that died at launch. */
export const hostFailureAddresses = {
	downloadPage: 'https://releases.quelvo.example/desktop/linux',
	runtimeHelp: 'https://releases.quelvo.example/desktop/linux/requirements'
};
