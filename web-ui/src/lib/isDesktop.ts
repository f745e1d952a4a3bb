import { invoke } from './bridge';

/** The operating system's platform name, as the os plug-in reports it. */
export async function platformName(): Promise<string> {
	return await invoke<string>('plugin:os|platform');
}

/** One platform test for the whole interface: everything but the phone systems is desktop. */
export async function isDesktop(): Promise<boolean> {
	try {
		const name = await platformName();
		return name !== 'android' && name !== 'ios';
	} catch (err) {
		console.warn('[platform] could not determine platform; assuming mobile:', err);
		return false;
	}
}
