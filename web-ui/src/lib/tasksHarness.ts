// The tasks harness runs the tasks pages against a test jobs server; this
// build leaves it switched off, so its routes render nothing.
export const TASKS_HARNESS = false;
