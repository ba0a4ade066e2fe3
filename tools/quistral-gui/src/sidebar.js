// The symbol list of the sidebar: every symbol of the alert list with its count, a search field,
// and a selection (click, Shift for ranges, Ctrl or Cmd to add) that narrows the table and panes.
import { showContextMenu } from './context-menu.js';
import { byId, el, placeChildren } from './dom.js';
import { asText } from './format.js';
import { atBatchEnd, publish, state, subscribe, Topic } from './store.js';

// Plain character-code order, the same whatever the locale.
const byCode = (a, b) => {
    const x = asText(a);
    const y = asText(b);
    return x < y ? -1 : x > y ? 1 : 0;
};

// Items are kept per symbol of the list and only updated, so that the list, which changes with
// every new alert, costs about the symbols that changed.
const items = new Map();
const symbolOfNode = new WeakMap();

function itemOf(symbol) {
    let item = items.get(symbol);
    if (!item) {
        const node = el('div', 'symbol-item');
        const count = el('span', 'symbol-count');
        node.append(el('span', 'symbol-name', asText(symbol)), count);
        symbolOfNode.set(node, symbol);
        item = { node, count, shownCount: null };
        items.set(symbol, item);
    }
    return item;
}

function updateCount(item, symbol) {
    const n = state.symbolCounts.get(symbol);
    if (item.shownCount === n) return;
    item.shownCount = n;
    item.count.textContent = String(n);
}

// Every symbol of the list in plain text order, kept in step with the list's items.
let ordered = [];

function classOf(symbol, selected) {
    let cls = 'symbol-item';
    if (selected.has(symbol)) cls += ' selected';
    if (state.mutedSymbols.has(symbol)) cls += ' muted';
    return cls;
}

const matchesSearch = (symbol) => asText(symbol).toLowerCase().includes(state.symbolSearchQuery.toLowerCase());

export function renderSymbolList() {
    for (const symbol of items.keys()) if (!state.symbolCounts.has(symbol)) items.delete(symbol);
    ordered = [...state.symbolCounts.keys()].sort(byCode);
    const selected = new Set(state.selectedSymbols);
    const wanted = [];
    for (const symbol of ordered) {
        const item = itemOf(symbol);
        if (!matchesSearch(symbol)) continue;
        const cls = classOf(symbol, selected);
        if (item.node.className !== cls) item.node.className = cls;
        updateCount(item, symbol);
        wanted.push(item.node);
    }
    placeChildren(byId('symbol-list'), wanted);
}

function insertSymbol(symbol) {
    let low = 0;
    let high = ordered.length;
    while (low < high) {
        const mid = (low + high) >> 1;
        if (byCode(ordered[mid], symbol) < 0) low = mid + 1;
        else high = mid;
    }
    ordered.splice(low, 0, symbol);
    const item = itemOf(symbol);
    item.node.className = classOf(symbol, new Set(state.selectedSymbols));
    updateCount(item, symbol);
    if (!matchesSearch(symbol)) return;
    let next = null;
    for (let i = low + 1; i < ordered.length && next === null; i += 1) {
        const node = items.get(ordered[i]).node;
        if (node.isConnected) next = node;
    }
    byId('symbol-list').insertBefore(item.node, next);
}

function removeSymbol(symbol) {
    items.get(symbol).node.remove();
    items.delete(symbol);
    ordered.splice(ordered.indexOf(symbol), 1);
}

// New alerts change the counts of their symbols and of those of the alerts the cap dropped; a
// symbol that comes or goes is put in or taken out where it belongs. A batch that brings many
// new symbols draws the list once instead.
const kInsertLimit = 16;
let changedSymbols = new Set();
let drawWholeList = false;

function drawSymbols() {
    const changed = changedSymbols;
    changedSymbols = new Set();
    let moves = 0;
    for (const symbol of changed) if (items.has(symbol) !== state.symbolCounts.has(symbol)) moves += 1;
    if (drawWholeList || moves > kInsertLimit) {
        drawWholeList = false;
        renderSymbolList();
        return;
    }
    for (const symbol of changed) {
        const listed = items.has(symbol);
        if (!state.symbolCounts.has(symbol)) {
            if (listed) removeSymbol(symbol);
        } else if (listed) {
            updateCount(items.get(symbol), symbol);
        } else {
            insertSymbol(symbol);
        }
    }
}

function alertsAdded({ added, gone }) {
    for (const alert of added) changedSymbols.add(alert.symbol);
    for (const alert of gone) changedSymbols.add(alert.symbol);
    atBatchEnd(drawSymbols);
}

function listChanged() {
    drawWholeList = true;
    atBatchEnd(drawSymbols);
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
    subscribe(Topic.ListChanged, listChanged);
    subscribe(Topic.AlertsAdded, alertsAdded);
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
