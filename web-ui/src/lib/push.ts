// Task push registration. The desktop registers no push platform, so there is
// never a token to forget here.

export async function forgetPushToken(): Promise<void> {}
