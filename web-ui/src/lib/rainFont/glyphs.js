// The five scripts of the welcome page's glyph rain. Plain JavaScript: the
// build's font plug-in reads the same lists the page draws.

/** @param {number} from @param {number} to */
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String.fromCharCode(from + i));

/** @type {string[][]} */
export const SCRIPTS = [
	range(0x41, 0x5a),
	[...'网络数据智能算力节点云光电天地人山水火木金土日月星文字语言知识连接共享开放自由未来科学计信号线路'],
	[...'アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン'],
	[...range(0x627, 0x63a), ...range(0x641, 0x64a)],
	range(0x5d0, 0x5ea)
];

export const RAIN_FAMILY = 'Quelvo Rain';
