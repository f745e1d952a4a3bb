// Device registration with the deployment backend. The registration itself
// comes with the authenticated layout; sign-out only needs to forget it.

let registered: Promise<unknown> | null = null;

export function clearDeviceRegisterCache(): void {
	registered = null;
}

/** Whether this page has registered the device since the last sign-out. */
export function hasRegistered(): boolean {
	return registered !== null;
}
