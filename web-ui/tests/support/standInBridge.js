// A scripted stand-in for the shell's command bridge, for unit tests (Node)
// and browser tests (injected before the page's scripts). Self-contained so
// it can be sent to the browser as source text.
//
// script: { store: {key: value}, answers: {command: {result} | {error} | {hang: true}},
//           platform, startLinks }

export function installStandInBridge(target, script) {
	script = script || {};
	const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
	const calls = [];
	const store = new Map(Object.entries(script.store || {}));
	const answers = Object.assign({}, script.answers || {});
	const listeners = new Map();
	let nextId = 1;

	const builtIn = {
		'plugin:store|load': () => 1,
		'plugin:store|get': (a) => [store.has(a.key) ? clone(store.get(a.key)) : null, store.has(a.key)],
		'plugin:store|set': (a) => {
			store.set(a.key, clone(a.value));
			return null;
		},
		'plugin:store|set_many': (a) => {
			a.entries.forEach(([k, v]) => store.set(k, clone(v)));
			(a.delete || []).forEach((k) => store.delete(k));
			return null;
		},
		'plugin:store|delete': (a) => store.delete(a.key),
		'plugin:store|keys': () => Array.from(store.keys()),
		'plugin:store|entries': () => Array.from(store.entries()).map(([k, v]) => [k, clone(v)]),
		'plugin:store|save': () => null,
		'plugin:store|clear': () => {
			store.clear();
			return null;
		},
		'plugin:os|platform': () => script.platform || 'linux',
		'plugin:app|version': () => '2.1.8',
		'plugin:log|log': () => null,
		'plugin:deep-link|get_current': () => script.startLinks || null,
		'plugin:window|is_visible': () => true,
		'plugin:opener|open_url': () => null
	};

	const transport = {
		invoke(name, args, options) {
			calls.push({ name, args: clone(args), headers: options && options.headers });
			const a = answers[name];
			if (a) {
				if (typeof a === 'function') return Promise.resolve().then(() => a(args, options));
				if ('error' in a) return Promise.reject(a.error);
				if (a.hang) return new Promise(() => {});
				return Promise.resolve(clone(a.result));
			}
			if (builtIn[name]) return Promise.resolve(builtIn[name](args || {}));
			return Promise.reject('Command ' + name + ' not found');
		},
		listen(event, handler) {
			const id = nextId++;
			if (!listeners.has(event)) listeners.set(event, new Map());
			listeners.get(event).set(id, handler);
			return id;
		},
		unlisten(event, id) {
			if (listeners.has(event)) listeners.get(event).delete(id);
		}
	};

	const control = {
		calls,
		store,
		answers,
		emit(event, payload) {
			const hs = listeners.has(event) ? Array.from(listeners.get(event).values()) : [];
			hs.forEach((h) => h(clone(payload)));
			return hs.length;
		},
		listening(event) {
			return listeners.has(event) ? listeners.get(event).size : 0;
		},
		names() {
			return calls.map((c) => c.name);
		}
	};
	target.__QUELVO_BRIDGE__ = transport;
	target.__standIn = control;
	return control;
}
