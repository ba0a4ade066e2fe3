// The symbol list of the sidebar: every symbol of the alert list with its count, a search field,
// and a selection (click, Shift for ranges, Ctrl or Cmd to add) that narrows the table and panes.
import { showContextMenu } from './context-menu.js';
import { byId, el, placeChildren } from './dom.js';
import { asText } from './format.js';
import { publish, state, subscribe, Topic } from './store.js';

// Plain character-code order, the same whatever the locale.
const byCode = (a, b) => {
    const x = asText(a);
    const y = asText(b);
    return x < y ? -1 : x > y ? 1 : 0;
};

// Items are kept per symbol and only updated, so that the list, rebuilt for every new alert,
// costs about the symbols that changed.
const items = new Map();
const symbolOfNode = new WeakMap();

function itemOf(symbol) {
    let item = items.get(symbol);
    if (!item) {
        const node = el('div', 'symbol-item');
        const count = el('span', 'symbol-count');
        node.append(el('span', 'symbol-name', asText(symbol)), count);
        symbolOfNode.set(node, symbol);
        item = { node, count };
        items.set(symbol, item);
    }
    return item;
}

export function renderSymbolList() {
    const query = state.symbolSearchQuery.toLowerCase();
    const selected = new Set(state.selectedSymbols);
    const wanted = [];
    const symbols = [...state.symbolCounts.keys()].filter((s) => asText(s).toLowerCase().includes(query));
    for (const symbol of symbols.sort(byCode)) {
        const item = itemOf(symbol);
        let cls = 'symbol-item';
        if (selected.has(symbol)) cls += ' selected';
        if (state.mutedSymbols.has(symbol)) cls += ' muted';
        if (item.node.className !== cls) item.node.className = cls;
        const count = String(state.symbolCounts.get(symbol));
        if (item.count.textContent !== count) item.count.textContent = count;
        wanted.push(item.node);
    }
    for (const symbol of items.keys()) if (!state.symbolCounts.has(symbol)) items.delete(symbol);
    placeChildren(byId('symbol-list'), wanted);
}

function selectionChanged(cleared) {
    renderSymbolList();
    publish(Topic.ViewChanged);
    publish(Topic.SelectionChanged, { cleared });
}

export function handleSymbolClick(symbol, { shiftKey = false, ctrlKey = false, metaKey = false } = {}) {
    const adding = ctrlKey || metaKey;
    const selection = state.selectedSymbols;
    if (shiftKey && state.lastClickedSymbol !== null) {
        // Ranges run in list order over every symbol, whatever the search field hides.
        const ordered = [...state.symbolCounts.keys()].sort(byCode);
        const to = ordered.indexOf(symbol);
        const from = Math.max(0, ordered.indexOf(state.lastClickedSymbol));
        const range = ordered.slice(Math.min(from, to), Math.max(from, to) + 1);
        state.selectedSymbols = adding ? selection.concat(range.filter((s) => !selection.includes(s))) : range;
    } else if (adding) {
        state.selectedSymbols = selection.includes(symbol)
            ? selection.filter((s) => s !== symbol)
            : selection.concat([symbol]);
        state.lastClickedSymbol = symbol;
    } else {
        state.selectedSymbols = selection.length === 1 && selection[0] === symbol ? [] : [symbol];
        state.lastClickedSymbol = symbol;
    }
    selectionChanged(false);
}

export function clearSymbolSelection() {
    state.selectedSymbols = [];
    state.lastClickedSymbol = null;
    selectionChanged(true);
}

function symbolAt(event) {
    const node = event.target instanceof Element ? event.target.closest('.symbol-item') : null;
    return node && symbolOfNode.has(node) ? { found: true, symbol: symbolOfNode.get(node) } : { found: false };
}

export function attach() {
    subscribe(Topic.ListChanged, renderSymbolList);
    subscribe(Topic.AlertAdded, renderSymbolList);
    subscribe(Topic.SymbolsChanged, renderSymbolList);
    subscribe(Topic.ListCleared, () => {
        byId('symbol-search-input').value = '';
    });
}

export function wireControls() {
    const list = byId('symbol-list');
    list.addEventListener('click', (event) => {
        const hit = symbolAt(event);
        if (hit.found) handleSymbolClick(hit.symbol, event);
    });
    list.addEventListener('contextmenu', (event) => {
        const hit = symbolAt(event);
        if (!hit.found) return;
        event.preventDefault();
        showContextMenu(event.clientX, event.clientY, hit.symbol);
    });
    byId('symbol-search-input').addEventListener('input', (event) => {
        state.symbolSearchQuery = event.target.value;
        renderSymbolList();
    });
    byId('clear-symbols-btn').addEventListener('click', clearSymbolSelection);
}
