import axios, { AxiosError, type AxiosInstance, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { invoke } from './bridge';
import { SignInError, WorkerDeletedError } from './errors';
import { warn as logWarn } from './log';
import { baseUrls } from './settings';
import { setWorkerIdInStore } from './sessionStore';

// The one client of the API service. Each request carries the app version and
// the current bearer; transient failures are retried with back-off.

const TIMEOUT_MS = 10000;
const SLOW_MS = 2000;
const MAX_ATTEMPTS = 3;
const RETRY_WINDOW_MS = 20000;
const MAX_WAIT_MS = 5000;
const RETRYABLE = new Set([408, 425, 429, 502, 503, 504]);
export const WORKER_SIGN_IN_PATH = '/api/device/workerSignIn';

interface Attempts {
	startedAt: number;
	count: number;
}

declare module 'axios' {
	interface InternalAxiosRequestConfig {
		quelvoAttempts?: Attempts;
		quelvoRetried401?: boolean;
		/** No transient retries: the caller reads every status itself. */
		quelvoNoRetry?: boolean;
	}
	interface AxiosRequestConfig {
		quelvoNoRetry?: boolean;
	}
}

export interface WorkerData {
	worker_id: string;
	userToken: string;
	app_pub_key: string;
}

export interface ApiClientOptions {
	baseURL?: string;
	sleep?: (ms: number) => Promise<void>;
	now?: () => number;
	random?: () => number;
}

/** The wait before retry `attempt` (1-based count of attempts made so far). */
export function retryWait(attempt: number, retryAfter: unknown, random: () => number): number {
	const header = typeof retryAfter === 'string' ? retryAfter.trim() : typeof retryAfter === 'number' ? String(retryAfter) : '';
	if (/^\d+(\.\d+)?$/.test(header)) return Math.min(Number(header) * 1000, MAX_WAIT_MS);
	const base = Math.min(400 * 2 ** (attempt - 1), MAX_WAIT_MS);
	return Math.round(base * (0.5 + random() * 0.5));
}

let versionCache: string | null = null;

async function appVersion(): Promise<string> {
	// The version cannot change while the page lives; a failed read is not kept.
	if (versionCache === null) versionCache = await invoke<string>('plugin:app|version');
	return versionCache;
}

export class ApiClient {
	private readonly http: AxiosInstance;
	private readonly sleep: (ms: number) => Promise<void>;
	private readonly now: () => number;
	private readonly random: () => number;
	private bearer: string | null = null;
	private workerData: WorkerData | null = null;

	constructor(options: ApiClientOptions = {}) {
		this.sleep = options.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
		this.now = options.now ?? Date.now;
		this.random = options.random ?? Math.random;
		this.http = axios.create({
			baseURL: options.baseURL ?? baseUrls.api,
			timeout: TIMEOUT_MS,
			headers: { 'Content-Type': 'application/json' }
		});
		this.http.interceptors.request.use((config) => this.beforeRequest(config));
		this.http.interceptors.response.use(
			(response) => this.onSuccess(response),
			(error) => this.onFailure(error)
		);
	}

	getInstance(): AxiosInstance {
		return this.http;
	}

	get accessToken(): string | null {
		return this.bearer;
	}

	setAccessToken(token: string): void {
		this.bearer = token;
		this.http.defaults.headers.common.Authorization = `Bearer ${token}`;
		invoke('auth_set_token', { token }).catch((err) => console.warn('[api] auth_set_token failed:', err));
	}

	setWorkerData(data: WorkerData): void {
		this.workerData = { ...data };
	}

	getWorkerData(): WorkerData | null {
		return this.workerData ? { ...this.workerData } : null;
	}

	useWorkerToken(token: string): void {
		if (this.workerData) this.workerData.userToken = token;
		if (token !== this.bearer) this.setAccessToken(token);
	}

	/** Signs the worker in; answers its worker id. */
	async loginWorker(): Promise<string> {
		const data = this.workerData;
		if (!data) throw new Error('Worker data is not set. Please set worker data before logging in.');
		try {
			const res = await this.http.post(WORKER_SIGN_IN_PATH, {
				worker_id: data.worker_id,
				userToken: data.userToken,
				app_pub_key: data.app_pub_key
			});
			const workerId = String(res.data?.worker_id ?? '');
			if (workerId !== '' && workerId !== data.worker_id) {
				if (this.workerData) this.workerData.worker_id = workerId;
				setWorkerIdInStore(workerId).catch((err) => console.warn('[api] setWorkerIdInStore failed:', err));
			}
			return workerId;
		} catch (err) {
			throw this.signInFailure(err, data);
		}
	}

	logoutWorker(): void {
		delete this.http.defaults.headers.common.Authorization;
		this.bearer = null;
		this.workerData = null;
		try {
			localStorage.removeItem('userToken');
			localStorage.removeItem('workerId');
		} catch {
			// no storage: nothing to remove
		}
		invoke('auth_clear_token', {}).catch((err) => console.warn('[api] auth_clear_token failed:', err));
	}

	private signInFailure(err: unknown, data: WorkerData): Error {
		if (!axios.isAxiosError(err)) return new Error('Unknown error');
		const res = err.response;
		if (!res) return new SignInError(`workerSignIn failed: ${err.code ?? 'no response'}`, undefined, err.code, undefined);
		const body = (res.data && typeof res.data === 'object' ? res.data : {}) as Record<string, unknown>;
		const worker = (body.worker && typeof body.worker === 'object' ? body.worker : {}) as Record<string, unknown>;
		const serverMessage = typeof body.message === 'string' ? body.message : undefined;
		if (body.error === 'WORKER_DELETED' || worker.error === 'WORKER_DELETED') {
			return new WorkerDeletedError({
				endpoint: WORKER_SIGN_IN_PATH,
				status: res.status,
				serverMessage,
				workerId: data.worker_id
			});
		}
		const errorText = typeof body.error === 'string' && body.error !== '' ? body.error : undefined;
		const message = errorText ?? (serverMessage && serverMessage !== '' ? serverMessage : `workerSignIn refused with HTTP ${res.status}`);
		return new SignInError(message, res.status, errorText ?? err.code, serverMessage);
	}

	private async beforeRequest(config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> {
		config.headers.set('X-App-Version', await appVersion());
		if (this.bearer) {
			// A 401 retry sets its own, newer bearer.
			if (!config.quelvoRetried401) config.headers.set('Authorization', `Bearer ${this.bearer}`);
		} else if (!this.isWorkerSignIn(config)) {
			throw new Error('Access token is missing!');
		}
		config.quelvoAttempts ??= { startedAt: this.now(), count: 0 };
		config.quelvoAttempts.count += 1;
		return config;
	}

	private isWorkerSignIn(config: InternalAxiosRequestConfig): boolean {
		const base = (config.baseURL ?? '').replace(/\/+$/, '');
		const url = config.url ?? '';
		const full = /^https?:\/\//.test(url) ? url : `${base}${url.startsWith('/') ? '' : '/'}${url}`;
		return full.split('?')[0] === `${base}${WORKER_SIGN_IN_PATH}`;
	}

	private onSuccess(response: AxiosResponse): AxiosResponse {
		const attempts = response.config.quelvoAttempts;
		if (attempts) {
			const took = this.now() - attempts.startedAt;
			if (took >= SLOW_MS) {
				const line = `[api] slow request ${response.config.url ?? ''} took ${took}ms`;
				console.warn(line);
				logWarn(line);
			}
		}
		return response;
	}

	private async onFailure(error: unknown): Promise<AxiosResponse> {
		if (!(error instanceof AxiosError) || !error.config || axios.isCancel(error)) throw error;
		const config = error.config;
		const attempts = config.quelvoAttempts;
		const path = config.url ?? '';
		const status = error.response?.status;
		const what = status ?? error.code ?? 'no response';
		if (!attempts) throw error;
		if (config.quelvoNoRetry) throw error;
		const retryable = status === undefined || RETRYABLE.has(status);
		const elapsed = this.now() - attempts.startedAt;
		if (!retryable) {
			console.warn(`[api] ${path} failed with ${what}: not retryable`);
			throw error;
		}
		if (attempts.count >= MAX_ATTEMPTS || elapsed >= RETRY_WINDOW_MS) {
			console.warn(`[api] ${path} gave up after ${attempts.count} attempts in ${elapsed}ms (${what})`);
			throw error;
		}
		const wait = retryWait(attempts.count, error.response?.headers?.['retry-after'], this.random);
		console.warn(`[api] ${path} failed with ${what}; retry in ${wait}ms`);
		await this.sleep(wait);
		return this.http.request(config);
	}
}

/** The one shared client of the whole interface. */
export const apiClient = new ApiClient();
