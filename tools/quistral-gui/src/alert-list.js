// The page's copy of the alert list: which alerts it holds (cap, pause, history merge, Clear) and
// which of them the table shows in which order (filter, sort, grouping). Drawing is left to the
// modules that subscribe to the list's topics.
import { bridge } from './bridge.js';
import { asText, isNumber, isRecord, kAlertTypes, parseDate } from './format.js';
import { atBatchEnd, kDefaultMaxAlerts, Phase, publish, state, subscribe, Topic } from './store.js';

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

export function maxAlerts() {
    // Nothing is cut before the start-up has read the settings: the built-in cap may lie below
    // the saved one, and what it cut would be gone for good.
    if (!state.capKnown) return Infinity;
    const cap = state.currentSettings?.max_alerts;
    return isNumber(cap) && cap > 0 ? cap : kDefaultMaxAlerts;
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

// The number of the native list's latest change that the page's list holds. "new-alert" carries
// the number its row took; `get_alerts` and `clear_alerts` answer with the number of the list
// they read or cleared. The numbers rise in the order the native list changed, while events and
// answers may reach the page in either order: an event whose number the list has seen is
// already in it, or was cleared.
let listOrder = 0;
// The number of the last list answer applied: an answer that reflects an older list than that
// one has nothing to add.
let answeredOrder = 0;
// While `get_alerts` or `clear_alerts` is out: each alert taken since the first of them was sent,
// { alert, order, held }, so that an answer can be put among them at the place of its number.
let sinceAsked = null;
let asksOut = 0;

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

export function addAlert(alert, order = 0) {
    if (!isRecord(alert)) {
        console.warn('Ignoring malformed alert:', alert);
        return;
    }
    if (order > 0) {
        if (order <= listOrder) return;
        listOrder = order;
    }
    publish(Topic.AlertArriving, alert);
    const held = state.isPaused;
    if (held) arrivingHeld.push(alert);
    else arriving.push(alert);
    sinceAsked?.push({ alert, order, held });
    atBatchEnd(joinArrivals, Phase.Model);
}

// Sends `get_alerts` or `clear_alerts`; its answer { result, order } comes with the alerts taken
// while it was out (`around`).
async function askList(command) {
    if (asksOut++ === 0) sinceAsked = [];
    const around = sinceAsked;
    try {
        return { ...(await bridge.invokeOrdered(command)), around };
    } finally {
        if (--asksOut === 0) sinceAsked = null;
    }
}

// Makes the list what it would be had the answer come among the events at the place of its
// number: `rows` is the native list as of change `order`; the alerts of later changes go on top
// of it, the earlier ones are in it already (or were cleared with it). Which alerts are which is
// told by their numbers alone: two alerts may be equal in every field. `endsPause` for a clear.
// The caller tells the modules that the list changed.
function applyListAnswer(rows, order, around, endsPause) {
    joinArrivals();
    if (order > 0 && order <= answeredOrder) return;
    answeredOrder = order;
    listOrder = Math.max(listOrder, order);
    const later = around.filter((taken) => taken.order > order);
    const earlier = new Set(around.filter((taken) => !(taken.order > order)).map((t) => t.alert));
    if (endsPause) {
        state.pausedAlerts = [];
        state.pausedAlertsDropped = 0;
        state.isPaused = false;
    } else if (earlier.size > 0) {
        state.pausedAlerts = state.pausedAlerts.filter((alert) => !earlier.has(alert));
    }
    const onTop = later.filter((taken) => endsPause || !taken.held).map((taken) => taken.alert);
    state.alerts = onTop.reverse().concat(rows);
    trimToCap();
}

// The saved cap is known now: the list is cut to it once.
function capKnown() {
    joinArrivals();
    if (trimToCap().length > 0) listChanged();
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

export async function clearAlerts() {
    let answer;
    try {
        answer = await askList('clear_alerts');
    } catch (error) {
        console.error('Failed to clear alerts:', error);
        return;
    }
    state.selectedSymbols = [];
    state.lastClickedSymbol = null;
    state.symbolSearchQuery = '';
    applyListAnswer([], answer.order, answer.around, true);
    publish(Topic.ListCleared);
    publish(Topic.PauseChanged);
    listChanged();
}

export async function loadAlerts() {
    const answer = await askList('get_alerts');
    if (!Array.isArray(answer.result)) throw new Error('not a list of alerts');
    applyListAnswer(answer.result.filter(isRecord), answer.order, answer.around, false);
    listChanged();
}

export async function loadHistory() {
    mergeHistory(await bridge.invoke('fetch_recent_alerts', {}));
}

export function attach() {
    subscribe('new-alert', addAlert);
    subscribe(Topic.EventsSkipped, eventsSkipped);
    subscribe(Topic.CapKnown, capKnown);
}
