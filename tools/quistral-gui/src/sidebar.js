// The symbol list of the sidebar: every symbol of the alert list with its count, a search field,
// and a selection (click, Shift for ranges, Ctrl or Cmd to add) that narrows the table and panes.
import { showContextMenu } from './context-menu.js';
import { byId, el, placeChildren } from './dom.js';
import { asText } from './format.js';
import { atMostEveryInterval, publish, state, subscribe, Topic } from './store.js';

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

// Items all have one height, so only those in and near the list's view are in the document,
// between two spacers that stand for the rest: laying out a list of hundreds of symbols whenever
// a count changes would cost more than the table's own layout.
const kItemHeight = 32; // `.symbol-item` height
const kDrawnBeyond = 10; // items drawn above and below the view
const topSpacer = el('div', 'symbol-spacer');
const bottomSpacer = el('div', 'symbol-spacer');
// Where the list is scrolled and how high it is, as its scroll and resize events last said, so
// that drawing never waits for a layout.
const view = { top: 0, height: window.innerHeight };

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

// The symbols of the list that the search lets through, in plain text order.
let shown = [];

function classOf(symbol, selected) {
    let cls = 'symbol-item';
    if (selected.has(symbol)) cls += ' selected';
    if (state.mutedSymbols.has(symbol)) cls += ' muted';
    return cls;
}

const matchesSearch = (symbol) => asText(symbol).toLowerCase().includes(state.symbolSearchQuery.toLowerCase());

function setHeight(spacer, height) {
    const px = `${height}px`;
    if (spacer.style.height !== px) spacer.style.height = px;
}

function drawWindow() {
    const first = Math.max(0, Math.floor(view.top / kItemHeight) - kDrawnBeyond);
    const end = Math.min(shown.length, Math.ceil((view.top + view.height) / kItemHeight) + kDrawnBeyond);
    setHeight(topSpacer, first * kItemHeight);
    setHeight(bottomSpacer, Math.max(0, shown.length - end) * kItemHeight);
    const wanted = [topSpacer];
    for (let i = first; i < end; i += 1) wanted.push(items.get(shown[i]).node);
    wanted.push(bottomSpacer);
    placeChildren(byId('symbol-list'), wanted);
}

export function renderSymbolList() {
    for (const symbol of items.keys()) if (!state.symbolCounts.has(symbol)) items.delete(symbol);
    const ordered = [...state.symbolCounts.keys()].sort(byCode);
    const selected = new Set(state.selectedSymbols);
    shown = [];
    for (const symbol of ordered) {
        const item = itemOf(symbol);
        if (!matchesSearch(symbol)) continue;
        const cls = classOf(symbol, selected);
        if (item.node.className !== cls) item.node.className = cls;
        updateCount(item, symbol);
        shown.push(symbol);
    }
    drawWindow();
}

// Where `symbol` goes in `list`, which is in plain text order.
function placeIn(list, symbol) {
    let low = 0;
    let high = list.length;
    while (low < high) {
        const mid = (low + high) >> 1;
        if (byCode(list[mid], symbol) < 0) low = mid + 1;
        else high = mid;
    }
    return low;
}

function insertSymbol(symbol) {
    const item = itemOf(symbol);
    item.node.className = classOf(symbol, new Set(state.selectedSymbols));
    updateCount(item, symbol);
    if (matchesSearch(symbol)) shown.splice(placeIn(shown, symbol), 0, symbol);
}

function removeSymbol(symbol) {
    items.delete(symbol);
    const at = shown.indexOf(symbol);
    if (at >= 0) shown.splice(at, 1);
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
    if (moves > 0) drawWindow();
}

const symbolsChanged = atMostEveryInterval(drawSymbols);

function alertsAdded({ added, gone }) {
    for (const alert of added) changedSymbols.add(alert.symbol);
    for (const alert of gone) changedSymbols.add(alert.symbol);
    symbolsChanged();
}

function listChanged() {
    drawWholeList = true;
    symbolsChanged.now();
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
    list.addEventListener('scroll', () => {
        view.top = list.scrollTop;
        drawWindow();
    });
    if (typeof ResizeObserver === 'function') {
        new ResizeObserver(() => {
            if (list.clientHeight === view.height) return;
            view.height = list.clientHeight;
            drawWindow();
        }).observe(list);
    }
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
