import axios, { type AxiosInstance } from 'axios';
import { QuelvoAuthError } from './errors';
import { baseUrls, CLIENT_ID } from './settings';

// Clients of the sign-in service and the auth manager. Neither has
// interceptors: their failures go straight to the session code.

export interface UserTokenPair {
	accessToken: string;
	refreshToken: string;
	expiresIn?: number;
}

export interface EntityTokenPair {
	token: string;
	refresh_token: string;
}

function authError(err: unknown, fallback: string): QuelvoAuthError {
	if (axios.isAxiosError(err) && err.response) {
		const body = (err.response.data && typeof err.response.data === 'object' ? err.response.data : {}) as Record<string, unknown>;
		const text = (k: string) => (typeof body[k] === 'string' && body[k] !== '' ? (body[k] as string) : undefined);
		return new QuelvoAuthError(
			text('error_description') ?? text('message') ?? text('error') ?? fallback,
			err.response.status,
			text('code') ?? text('error')
		);
	}
	const message = err instanceof Error && err.message !== '' ? err.message : fallback;
	return new QuelvoAuthError(message, 0, axios.isAxiosError(err) ? err.code : undefined);
}

export class SignInClient {
	private http: AxiosInstance | null = null;

	constructor(private readonly base: () => string = () => baseUrls.signIn) {}

	private client(): AxiosInstance {
		this.http ??= axios.create({ baseURL: this.base(), timeout: 15000, headers: { 'Content-Type': 'application/json' } });
		return this.http;
	}

	async post<T>(path: string, body: unknown, fallback: string): Promise<T> {
		try {
			return (await this.client().post<T>(path, body)).data;
		} catch (err) {
			throw authError(err, fallback);
		}
	}

	/** Renews the user pair. */
	refresh(refreshToken: string): Promise<UserTokenPair> {
		return this.post<UserTokenPair>('/labeler/token', { grantType: 'refresh_token', clientId: CLIENT_ID, refreshToken }, 'Token refresh failed');
	}

	/** Ends the pair at the service. */
	async revoke(refreshToken: string): Promise<void> {
		await this.post<unknown>('/terminal/revoke', { clientId: CLIENT_ID, refreshToken }, 'Revoke failed');
	}
}

export class AuthManagerClient {
	constructor(
		private readonly base: () => string = () => baseUrls.authManager,
		private readonly timeoutMs = 15000
	) {}

	private async post(path: string, body: unknown): Promise<EntityTokenPair> {
		const controller = new AbortController();
		const timer = setTimeout(() => controller.abort(), this.timeoutMs);
		try {
			const res = await fetch(`${this.base()}${path}`, {
				method: 'POST',
				headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
				body: JSON.stringify(body),
				signal: controller.signal
			});
			const text = await res.text();
			if (!res.ok) throw new Error(`auth-manager ${path} ${res.status}: ${text}`);
			let parsed: Partial<EntityTokenPair> = {};
			try {
				parsed = JSON.parse(text) as Partial<EntityTokenPair>;
			} catch {
				// handled as a missing token below
			}
			if (!parsed || typeof parsed.token !== 'string' || parsed.token === '') {
				throw new Error(`auth-manager ${path}: missing token in response`);
			}
			return { token: parsed.token, refresh_token: String(parsed.refresh_token ?? '') };
		} finally {
			clearTimeout(timer);
		}
	}

	generate(userToken: string, appPubKey: string, workerId: string): Promise<EntityTokenPair> {
		return this.post('/token/generate', { user_token: userToken, app_pub_key: appPubKey, worker_id: workerId });
	}

	refresh(token: string, refreshToken: string): Promise<EntityTokenPair> {
		return this.post('/token/refresh', { token, refresh_token: refreshToken });
	}
}

export const signInClient = new SignInClient();
export const authManagerClient = new AuthManagerClient();
