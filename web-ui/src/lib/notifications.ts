import { invoke } from './bridge';

/** The web view's own decision when it has one, else the notification plug-in's. */
export async function isPermissionGranted(): Promise<boolean> {
	if (typeof Notification !== 'undefined' && Notification.permission !== 'default') {
		return Notification.permission === 'granted';
	}
	return await invoke<boolean>('plugin:notification|is_permission_granted');
}

export async function requestPermission(): Promise<NotificationPermission> {
	return await Notification.requestPermission();
}

export function sendNotification(title: string, options?: NotificationOptions): Notification {
	return new Notification(title, options);
}

export async function cancel(ids: number[]): Promise<void> {
	await invoke('plugin:notification|cancel', { notifications: ids });
}
