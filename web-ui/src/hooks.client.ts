import type { HandleClientError } from '@sveltejs/kit';
import { captureError, installCspListener, installPreloadHooks, scheduleReportSetup } from '$lib/reports';

// Runs once, when the application entry loads, before any page.
installPreloadHooks();
scheduleReportSetup();
installCspListener();

export const handleError: HandleClientError = ({ error, event, status, message }) => {
	// An address that matches no route is not a fault of the app.
	if (status === 404) return { message };
	const eventId = captureError(error, {
		routeId: event.route?.id ?? 'unknown',
		path: event.url?.pathname ?? 'unknown'
	});
	return { message: 'An unexpected error occurred. Please try again.', eventId };
};
