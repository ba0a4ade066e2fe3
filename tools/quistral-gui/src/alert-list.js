// The page's copy of the alert list: which alerts it holds (cap, pause, history merge, Clear) and
// which of them the table shows in which order (filter, sort, grouping). Drawing is left to the
// modules that subscribe to the list's topics.
import { bridge } from './bridge.js';
import { asText, isNumber, isRecord, kAlertTypes, parseDate } from './format.js';
import { atBatchEnd, limits, Phase, publish, state, subscribe, Topic } from './store.js';

const kTypeFlags = new Set(Object.keys(kAlertTypes));
const kTierFlags = { A: 'tier_a', B: 'tier_b', C: 'tier_c' };

export function passesFilter(alert, now = Date.now()) {
    const f = state.filters;
    if (state.mutedSymbols.has(alert.symbol)) return false;
    if (kTypeFlags.has(alert.alert_type) && !f[alert.alert_type]) return false;
    const tier = asText(alert.tier_display).toUpperCase();
    if (Object.hasOwn(kTierFlags, tier) && !f[kTierFlags[tier]]) return false;
    const floatShares = alert.float_shares;
    if (f.max_float > 0 && isNumber(floatShares) && floatShares !== 0 && floatShares > f.max_float) return false;
    if (state.selectedSymbols.length > 0 && !state.selectedSymbols.includes(alert.symbol)) return false;
    if (state.timeRangeMinutes > 0) {
        const date = parseDate(alert.timestamp);
        if (date && now - date.getTime() > state.timeRangeMinutes * 60_000) return false;
    }
    return true;
}

const collator = new Intl.Collator();
const instantOf = (value) => parseDate(value)?.getTime() ?? 0;
const numberOf = (value) => (isNumber(value) ? value : 0);
const kTierRank = { A: 1, B: 2, C: 3 };

const kSortKeys = {
    time: (a) => instantOf(a.timestamp),
    type: (a) => asText(a.alert_type),
    symbol: (a) => asText(a.symbol),
    price: (a) => numberOf(a.price),
    volume: (a) => numberOf(a.volume_ratio),
    float: (a) => numberOf(a.float_shares),
    split: (a) => instantOf(a.reverse_split_date),
    tier: (a) => kTierRank[asText(a.tier_display).toUpperCase()] ?? 4,
};

export function sortAlerts(list) {
    const keyOf = kSortKeys[state.sortColumn] ?? kSortKeys.time;
    const sign = state.sortDirection === 'asc' ? 1 : -1;
    // Keys are taken once per alert; the stable sort keeps equal keys in list order.
    const keyed = list.map((alert, index) => ({ alert, index, key: keyOf(alert) }));
    keyed.sort((x, y) => {
        const diff = typeof x.key === 'string' ? collator.compare(x.key, y.key) : x.key - y.key;
        return diff * sign || x.index - y.index;
    });
    return keyed.map((k) => k.alert);
}

export function groupAlerts(sorted) {
    const groups = new Map();
    for (const alert of sorted) {
        const key = `${asText(alert.symbol)}:${asText(alert.alert_type)}`;
        const group = groups.get(key);
        if (group) group.count += 1;
        else groups.set(key, { alert, count: 1 });
    }
    return [...groups.values()];
}

// The alerts the table shows, filtered and sorted, as of `now`.
export function shownAlerts(now = Date.now()) {
    return sortAlerts(state.alerts.filter((alert) => passesFilter(alert, now)));
}

// The cap the native list cuts by, as it last told the page (with the list it answered, and at
// each change); null before the first. Nothing is cut before it is known: the built-in cap may lie
// below the saved one, and what it cut would be gone for good.
let nativeCap = null;

export function maxAlerts() {
    if (nativeCap === null) return Infinity;
    return nativeCap > 0 ? nativeCap : limits.rowsWithoutCap;
}

// The native list cuts by `cap` from this point of the alert sequence on; so does this list, at
// the next alert it adds (a lower cap leaves the list as it is until then).
function capChanged(cap) {
    joinArrivals();
    const value = Number(cap);
    if (Number.isFinite(value) && value >= 0) nativeCap = value;
}

// Cuts the list to the cap from its end; returns the alerts cut off.
function trimToCap() {
    const cap = maxAlerts();
    if (state.alerts.length <= cap) return [];
    const gone = state.alerts.slice(cap);
    state.alerts.length = cap;
    return gone;
}

function countInto(counts, key, step) {
    const n = (counts.get(key) ?? 0) + step;
    if (n > 0) counts.set(key, n);
    else counts.delete(key);
}

function countAlerts(alerts, step) {
    for (const alert of alerts) {
        countInto(state.symbolCounts, alert.symbol, step);
        countInto(state.typeCounts, alert.alert_type, step);
    }
}

function recount() {
    state.symbolCounts = new Map();
    state.typeCounts = new Map();
    countAlerts(state.alerts, 1);
}

function listChanged() {
    recount();
    publish(Topic.ListChanged);
}

// Alerts of the current batch that have not joined the list yet, oldest first. They join it in
// one piece at the end of the batch, or earlier when something reads the list in between (a news
// context marks the alerts that came before it).
let arriving = [];
let arrivingHeld = [];

function joinHeld() {
    if (arrivingHeld.length === 0) return;
    const held = arrivingHeld.reverse().concat(state.pausedAlerts);
    arrivingHeld = [];
    // A resume puts the held-back alerts in front of the list and cuts it to the cap, so held-back
    // alerts beyond the cap could never be shown: only their number is kept.
    const cap = maxAlerts();
    if (held.length > cap) {
        state.pausedAlertsDropped += held.length - cap;
        held.length = cap;
    }
    state.pausedAlerts = held;
    publish(Topic.PauseChanged);
}

// Puts the alerts that arrived so far into the list, as adding them one by one would.
export function joinArrivals() {
    joinHeld();
    if (arriving.length === 0) return;
    const added = arriving.reverse();
    arriving = [];
    state.alerts = added.concat(state.alerts);
    const gone = trimToCap();
    countAlerts(added, 1);
    countAlerts(gone, -1);
    // Alerts of this batch that the cap cut off again were never seen.
    const shown = added.length > state.alerts.length ? added.slice(0, state.alerts.length) : added;
    publish(Topic.AlertsAdded, { added: shown, gone: new Set(gone) });
}

export function addAlert(alert) {
    if (!isRecord(alert)) {
        console.warn('Ignoring malformed alert:', alert);
        return;
    }
    publish(Topic.AlertArriving, alert);
    if (state.isPaused) arrivingHeld.push(alert);
    else arriving.push(alert);
    atBatchEnd(joinArrivals, Phase.Model);
}

// "new-alert" events the native side left out had enough later alerts behind them for the cap to
// drop them before they could be seen; only a paused table must still count them.
function eventsSkipped({ event, count }) {
    if (event !== 'new-alert' || !state.isPaused || !(count > 0)) return;
    state.pausedAlertsDropped += count;
    publish(Topic.PauseChanged);
}

export function togglePause() {
    joinArrivals();
    state.isPaused = !state.isPaused;
    if (state.isPaused) {
        publish(Topic.PauseChanged);
        return;
    }
    const held = state.pausedAlerts;
    state.pausedAlerts = [];
    state.pausedAlertsDropped = 0;
    publish(Topic.PauseChanged);
    if (held.length === 0) return;
    state.alerts = held.concat(state.alerts);
    trimToCap();
    listChanged();
}

function historyKey(alert) {
    return `${asText(alert.symbol)}-${asText(alert.timestamp)}-${asText(alert.alert_type_code)}`;
}

function mergeHistory(rows) {
    if (!Array.isArray(rows) || rows.length === 0) return;
    joinArrivals();
    const known = new Set(state.alerts.map(historyKey));
    const added = rows.filter((row) => isRecord(row) && !known.has(historyKey(row)));
    console.log(`Loaded ${rows.length} historical alerts from API (${added.length} new after dedup)`);
    if (added.length === 0) return;
    state.alerts = added.concat(state.alerts);
    listChanged();
}

// The answers of `clear_alerts` and `get_alerts` come among the events at the place where the
// native list was cleared or read: the alerts before it are in it (or cleared with it), and those
// after it come as events once this has run.
export async function clearAlerts() {
    try {
        await bridge.invoke('clear_alerts');
    } catch (error) {
        console.error('Failed to clear alerts:', error);
        return;
    }
    joinArrivals();
    state.alerts = [];
    state.pausedAlerts = [];
    state.pausedAlertsDropped = 0;
    state.isPaused = false;
    state.selectedSymbols = [];
    state.lastClickedSymbol = null;
    state.symbolSearchQuery = '';
    publish(Topic.ListCleared);
    publish(Topic.PauseChanged);
    listChanged();
}

export async function loadAlerts() {
    try {
        const rows = await bridge.invoke('get_alerts');
        if (!Array.isArray(rows)) throw new Error('not a list of alerts');
        joinArrivals();
        state.alerts = rows.filter(isRecord);
        trimToCap();
        listChanged();
    } finally {
        // An answer that came without the native list's cap: the cap of settings never saved.
        nativeCap ??= limits.defaultMaxAlerts;
    }
}

export async function loadHistory() {
    mergeHistory(await bridge.invoke('fetch_recent_alerts', {}));
}

export function attach() {
    subscribe('new-alert', addAlert);
    subscribe(Topic.EventsSkipped, eventsSkipped);
    subscribe('@alert-cap', capChanged);
}
