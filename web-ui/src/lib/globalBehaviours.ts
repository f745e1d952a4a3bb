import { invoke } from './bridge';
import { closeOpenTip, openTip } from './oneTip';

// Document-wide handlers that make the single page behave like a desktop
// application. Each installer answers the function that removes it.

type Remove = () => void;

function on<K extends keyof WindowEventMap>(
	target: Window | Document,
	type: K,
	handler: (e: WindowEventMap[K]) => void,
	capture = false
): Remove {
	target.addEventListener(type, handler as EventListener, capture);
	return () => target.removeEventListener(type, handler as EventListener, capture);
}

const INTERACTIVE =
	'a[href], button, input, select, textarea, [contenteditable=""], [contenteditable="true"], [role="button"], [role="link"], [role="switch"]';

// ---- history guard ----------------------------------------------------------

const APP_SECTIONS = ['/compute', '/settings', '/nodes', '/tasks', '/workers-activity', '/diagnostics'];
const under = (path: string, root: string) => path === root || path.startsWith(`${root}/`);

export type GuardDecision = 'allow' | 'close-hold' | 'cancel';

/** What to do with a back or forward step the browser made (not our own back helper). */
export function historyGuardDecision(from: string, to: string, holdOpen: boolean, signedIn: boolean): GuardDecision {
	if (holdOpen) return 'close-hold';
	const fromApp = APP_SECTIONS.some((s) => under(from, s));
	const toEntry = to === '/welcome' || under(to, '/onboarding');
	if (fromApp && toEntry && signedIn) return 'cancel';
	return 'allow';
}

export function holdOverlayOpen(): boolean {
	return document.querySelector('.window-hold, .tk-hold') !== null;
}

// ---- Enter in modal dialogs ---------------------------------------------------

export function installEnterInDialogs(): Remove {
	return on(window, 'keydown', (e) => {
		if (e.key !== 'Enter' || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
		if (e.repeat || e.isComposing || e.defaultPrevented) return;
		const dialogs = Array.from(document.querySelectorAll<HTMLElement>('[role="dialog"][aria-modal="true"]')).filter(
			(d) => !d.closest('[inert]')
		);
		const top = dialogs[dialogs.length - 1];
		if (!top) return;
		const focused = document.activeElement;
		if (focused instanceof Element && focused !== top && focused.matches(INTERACTIVE)) return;
		const primaries = Array.from(top.querySelectorAll<HTMLButtonElement>('.btn-primary')).filter(
			(b) => !b.disabled && !b.classList.contains('btn-danger')
		);
		if (primaries.length !== 1) return;
		e.preventDefault();
		primaries[0].click();
	});
}

// ---- focus ring -----------------------------------------------------------------

export function installFocusRing(): Remove {
	const root = document.documentElement;
	const offKey = on(
		window,
		'keydown',
		(e) => {
			if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) root.setAttribute('data-focus-ring', '');
		},
		true
	);
	const offPointer = on(window, 'pointerdown', () => root.removeAttribute('data-focus-ring'), true);
	return () => {
		offKey();
		offPointer();
		root.removeAttribute('data-focus-ring');
	};
}

// ---- name tips --------------------------------------------------------------------

const HOVER_MS = 400;
const GAP = 8;
const TIP_TARGET = 'button, a[href], [role="tab"], [role="switch"], [role="button"], [data-hover-tip]';

/** Visible text of an element: hidden parts, screen-reader-only parts and drawings left out. */
export function visibleText(el: Element): string {
	let text = '';
	for (const node of Array.from(el.childNodes)) {
		if (node.nodeType === Node.TEXT_NODE) text += node.textContent ?? '';
		else if (node instanceof Element) {
			if (node.matches('svg, [aria-hidden="true"], .sr-only, [hidden]')) continue;
			text += visibleText(node);
		}
	}
	return text;
}

export function installNameTips(): Remove {
	if (!window.matchMedia?.('(hover: hover)').matches) return () => {};
	let timer: ReturnType<typeof setTimeout> | undefined;
	let hovered: HTMLElement | null = null;
	let labelTip: HTMLElement | null = null;
	let closeLabel: (() => void) | null = null;
	let explaining = false;

	const hideLabel = () => {
		closeLabel?.();
		closeLabel = null;
	};
	const closeAll = () => {
		hideLabel();
		if (explaining) closeOpenTip();
		explaining = false;
	};

	const showLabel = (el: HTMLElement, label: string) => {
		const tip = document.createElement('div');
		tip.className = 'name-tip';
		tip.setAttribute('role', 'tooltip');
		tip.textContent = label;
		document.body.appendChild(tip);
		const r = el.getBoundingClientRect();
		const t = tip.getBoundingClientRect();
		let left = r.left + r.width / 2 - t.width / 2;
		left = Math.max(GAP, Math.min(left, window.innerWidth - t.width - GAP));
		let top = r.bottom + GAP;
		if (top + t.height > window.innerHeight - GAP) top = r.top - GAP - t.height;
		tip.style.left = `${left}px`;
		tip.style.top = `${top}px`;
		labelTip = tip;
		closeLabel = openTip(() => {
			tip.remove();
			if (labelTip === tip) labelTip = null;
		});
	};

	const fire = (el: HTMLElement) => {
		const ariaDisabled = el.getAttribute('aria-disabled') === 'true' && !(el as HTMLButtonElement).disabled;
		if (ariaDisabled || el.hasAttribute('data-hover-tip')) {
			closeOpenTip();
			if (getComputedStyle(el).pointerEvents === 'none') return;
			const click = new MouseEvent('click', { bubbles: true, cancelable: true, view: window });
			// The element's own handler shows its tip; the click must not follow a link or submit.
			const stopDefault = (e: Event) => {
				if (e === click) e.preventDefault();
			};
			window.addEventListener('click', stopDefault, true);
			el.dispatchEvent(click);
			window.removeEventListener('click', stopDefault, true);
			explaining = true;
			return;
		}
		if ((el as HTMLButtonElement).disabled) return;
		const label = el.getAttribute('aria-label');
		if (label && !/\p{L}/u.test(visibleText(el))) showLabel(el, label);
	};

	const offOver = on(window, 'pointerover', (e) => {
		if (e.pointerType !== 'mouse') return;
		const el = (e.target as Element | null)?.closest?.(TIP_TARGET) as HTMLElement | null;
		if (!el || el === hovered) return;
		hovered = el;
		if (!/[\p{L}\p{N}]/u.test(visibleText(el))) el.setAttribute('data-icon-only', '');
		clearTimeout(timer);
		timer = setTimeout(() => {
			if (hovered === el) fire(el);
		}, HOVER_MS);
	});
	const offOut = on(window, 'pointerout', (e) => {
		if (!hovered) return;
		const to = e.relatedTarget as Node | null;
		if (to && hovered.contains(to)) return;
		clearTimeout(timer);
		hovered = null;
		closeAll();
	});
	const offDown = on(window, 'pointerdown', () => hideLabel(), true);
	const offKey = on(window, 'keydown', (e) => {
		if (e.key === 'Escape') closeAll();
	});
	const offScroll = on(window, 'scroll', closeAll, true);
	const offResize = on(window, 'resize', closeAll);
	const offBlur = on(window, 'blur', closeAll);
	return () => {
		clearTimeout(timer);
		closeAll();
		[offOver, offOut, offDown, offKey, offScroll, offResize, offBlur].forEach((f) => f());
	};
}

// ---- window visibility (desktop) -----------------------------------------------

const VISIBILITY_POLL_MS = 10000;
const AFTER_BLUR_MS = 400;

export function installWindowVisibility(): Remove {
	const root = document.documentElement;
	let blurTimer: ReturnType<typeof setTimeout> | undefined;
	const read = async () => {
		try {
			const visible = await invoke<boolean>('plugin:window|is_visible', { label: 'main' });
			if (visible === false) root.setAttribute('data-window-hidden', '');
			else root.removeAttribute('data-window-hidden');
		} catch {
			// unknown: leave the mark as it is
		}
	};
	void read();
	const poll = setInterval(read, VISIBILITY_POLL_MS);
	const offBlur = on(window, 'blur', () => {
		clearTimeout(blurTimer);
		blurTimer = setTimeout(read, AFTER_BLUR_MS);
	});
	const offFocus = on(window, 'focus', () => root.removeAttribute('data-window-hidden'));
	return () => {
		clearInterval(poll);
		clearTimeout(blurTimer);
		offBlur();
		offFocus();
		root.removeAttribute('data-window-hidden');
	};
}

// ---- desktop keys ----------------------------------------------------------------

const SWALLOWED_WITH_CTRL = new Set(['f', 'g', 'p', 's', 'u', 'j', 'o']);
const NON_TEXT_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);

function isEditable(target: EventTarget | null): boolean {
	if (!(target instanceof Element)) return false;
	const el = target.closest('textarea, input, [contenteditable=""], [contenteditable="true"]');
	if (!el) return false;
	if (el instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(el.type);
	return true;
}

export function installDesktopKeys(): Remove {
	const offKey = on(
		window,
		'keydown',
		(e) => {
			const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
			const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
			if (key === 'F5' || (mod && key === 'r')) {
				e.preventDefault();
				if (!e.repeat) window.dispatchEvent(new Event('app-refresh'));
				return;
			}
			if (key === 'F3' || key === 'F7' || (mod && SWALLOWED_WITH_CTRL.has(key))) e.preventDefault();
		},
		true
	);
	const offMenu = on(
		window,
		'contextmenu',
		(e) => {
			if (!isEditable(e.target)) e.preventDefault();
		},
		true
	);
	const middle = (e: MouseEvent) => {
		if (e.button === 1 && (e.target as Element | null)?.closest?.('a')) e.preventDefault();
	};
	const offAux = on(window, 'auxclick', middle, true);
	const offDown = on(window, 'mousedown', middle, true);
	return () => [offKey, offMenu, offAux, offDown].forEach((f) => f());
}

// ---- file drops -------------------------------------------------------------------

export function installDropRefusal(): Remove {
	const refuse = (e: DragEvent) => {
		if (e.defaultPrevented || !e.dataTransfer || !Array.from(e.dataTransfer.types).includes('Files')) return;
		e.preventDefault();
		e.dataTransfer.dropEffect = 'none';
	};
	const offOver = on(window, 'dragover', refuse);
	const offDrop = on(window, 'drop', refuse);
	return () => {
		offOver();
		offDrop();
	};
}
