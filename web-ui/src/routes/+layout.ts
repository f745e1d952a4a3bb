// Every page renders in the client; there is no server behind the window.
export const ssr = false;
export const prerender = false;
