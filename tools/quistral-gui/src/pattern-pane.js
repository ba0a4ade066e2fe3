// The pattern pane: chart patterns as the pattern feed sends them, newest first, restricted to
// the selected symbols while its Filter box is ticked, with the feed's badge. A click opens the
// symbol's chart page, a right-click its context menu.
import { bridge, openTradingView } from './bridge.js';
import { showContextMenu } from './context-menu.js';
import { byId, drawRecords, el, setPaneBadge, withTitle } from './dom.js';
import { ItemHighlight } from './flash.js';
import { asText, formatTime, isRecord } from './format.js';
import { saveFilterSettings } from './filters.js';
import {
    getPatternDirectionInfo,
    getPatternTierClass,
    patternPriceText,
    patternTierText,
    patternTypeText,
} from './pane-format.js';
import { atBatchEnd, limits, state, subscribe, Topic } from './store.js';

export function setPatternConnectionStatus(connected) {
    setPaneBadge('pattern-connection-status', connected);
}

export async function loadConnectionStatus() {
    setPatternConnectionStatus(await bridge.invoke('get_pattern_connection_status'));
}

function shownPatterns() {
    const selected = state.selectedSymbols;
    if (!state.filterPatternsBySymbol || selected.length === 0) return state.patternAlerts;
    return state.patternAlerts.filter((p) => selected.includes(p.symbol));
}

// The pattern each drawn item stands for; the list's pointer handlers look it up here.
const patternOfItem = new WeakMap();

function patternItem(pattern) {
    const item = el('div', 'pattern-item');
    const direction = getPatternDirectionInfo(pattern.direction);
    const type = patternTypeText(pattern);
    const price = patternPriceText(pattern.entry_price);
    const time = formatTime(pattern.timestamp);
    item.append(
        el('span', 'pattern-symbol', asText(pattern.symbol)),
        el('span', `pattern-direction ${direction.cls}`, direction.mark),
        // A narrow pane leaves the price and the time out of the item; the type's tooltip still
        // has them.
        withTitle(el('span', 'pattern-type', type), `${type}\n${price} ${time}`),
        el('span', 'pattern-price', price),
        el('span', `pattern-tier ${getPatternTierClass(pattern.tier)}`, patternTierText(pattern.tier)),
        el('span', 'pattern-time', time),
    );
    patternOfItem.set(item, pattern);
    return item;
}

// The web view updates a tooltip when the pointer moves, or when it looks again at what lies under
// a resting pointer because the element there has lost its box. A new item moves the others down
// under a resting pointer without that, so the tooltip would keep the text of the item that was
// there before; taking the list's box away for one style pass (undone before anything is drawn) makes
// the view look again, and the tooltip follows the item now under the pointer.
function lookAgainUnderPointer(list) {
    if (!list.matches(':hover')) return;
    const top = list.scrollTop;
    list.style.display = 'none';
    void list.offsetHeight;
    list.style.display = '';
    list.scrollTop = top;
}

// The items drawn, by pattern: a render keeps those of patterns still shown, whose items show
// nothing but their pattern.
let drawnPatterns = new Map();
const patternHighlight = new ItemHighlight();

// Draws the pane; `isNew`: for a new pattern, whose item (the first shown) is highlighted.
export function renderPatternList(isNew = false) {
    const list = byId('pattern-list');
    drawnPatterns = drawRecords(list, shownPatterns(), drawnPatterns, patternItem);
    lookAgainUnderPointer(list);
    patternHighlight.show(isNew ? list.firstElementChild : null);
}

// Patterns of one batch are drawn once, at its end, as the last of them would have been.
const drawNewPatterns = () => renderPatternList(true);

export function addPatternAlert(pattern) {
    if (!isRecord(pattern)) {
        console.warn('Ignoring malformed pattern:', pattern);
        return;
    }
    state.patternAlerts.unshift(pattern);
    if (state.patternAlerts.length > limits.patternAlerts) state.patternAlerts.length = limits.patternAlerts;
    atBatchEnd(drawNewPatterns);
}

function takeOverSettings(settings) {
    state.filterPatternsBySymbol = settings.filter_patterns_by_symbol !== false;
    byId('filter-patterns-by-symbol').checked = state.filterPatternsBySymbol;
}

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
    subscribe(Topic.SelectionChanged, () => renderPatternList());
    subscribe(Topic.ListCleared, () => renderPatternList());
    subscribe('pattern-connection-status', setPatternConnectionStatus);
    subscribe('new-pattern', addPatternAlert);
}

export function wireControls() {
    const list = byId('pattern-list');
    const patternAt = (event) => patternOfItem.get(event.target.closest?.('.pattern-item'));
    list.addEventListener('click', (event) => {
        const pattern = patternAt(event);
        if (pattern) openTradingView(asText(pattern.symbol));
    });
    list.addEventListener('contextmenu', (event) => {
        const pattern = patternAt(event);
        if (!pattern) return;
        event.preventDefault();
        showContextMenu(event.clientX, event.clientY, asText(pattern.symbol));
    });
    byId('filter-patterns-by-symbol').addEventListener('change', (event) => {
        state.filterPatternsBySymbol = event.target.checked;
        renderPatternList();
        saveFilterSettings();
    });
}
