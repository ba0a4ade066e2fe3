// The page's shared state and a small publish/subscribe hub. Feature modules read and change
// `state` directly and tell the others what changed through a topic; the native side's events
// are published under their own names ("new-alert", "new-news", ...), so a module that handles
// one subscribes to it like to any other topic.

// The page's list limits as the native side counts them, handed over by the bridge beside its
// token: the native side leaves out of a backlog only what lists cut by these numbers would drop.
// A page opened without the bridge cuts nothing.
const handedLimits = window.ipc_bridge?.limits ?? {};
const handedLimit = (name) => {
    const value = handedLimits[name];
    return Number.isSafeInteger(value) && value >= 0 ? value : Infinity;
};
export const limits = Object.freeze({
    // The rows the alert list keeps while the native cap is 0.
    rowsWithoutCap: handedLimit('rowsWithoutCap'),
    newsArticles: handedLimit('newsArticles'),
    patternAlerts: handedLimit('patternAlerts'),
    // The cap of settings never saved.
    defaultMaxAlerts: handedLimit('defaultMaxAlerts'),
});

export const state = {
    alerts: [],
    pausedAlerts: [],
    // Held-back alerts left out of `pausedAlerts` because a resume would cut them anyway; the
    // Pause button still counts them.
    pausedAlertsDropped: 0,
    isPaused: false,
    currentSettings: null,
    filters: {
        hod_break: true,
        lod_break: true,
        volume_acceleration: true,
        top_reversal: true,
        bottom_reversal: true,
        squeeze: true,
        micro_squeeze: true,
        tier_a: true,
        tier_b: true,
        tier_c: true,
        max_float: 0,
    },
    bannerDismissed: false,
    colorSchemes: { float: 'green-cyan-red', volume: 'orange-magenta' },
    groupingEnabled: false,
    sortColumn: 'time',
    sortDirection: 'desc',
    timeRangeMinutes: 0,
    symbolCounts: new Map(),
    // alert_type -> number of alerts of that type in `alerts`, kept with the list like
    // `symbolCounts`.
    typeCounts: new Map(),
    selectedSymbols: [],
    lastClickedSymbol: null,
    symbolSearchQuery: '',
    mutedSymbols: new Set(),
    contextMenuSymbol: null,
    newsArticles: [],
    pausedNewsArticles: [],
    // Held-back articles the native side left out because a resume would cut them anyway; the
    // pause label still counts them.
    pausedNewsDropped: 0,
    isNewsPaused: false,
    selectedNewsItem: null,
    symbolNewsArticles: [],
    isLoadingSymbolNews: false,
    filterNewsBySymbol: true,
    newsContextCache: new Map(),
    patternAlerts: [],
    filterPatternsBySymbol: true,
    audioEnabled: true,
    soundType: 'beep',
    soundVolume: 0.3,
};

// Topics the page's own modules publish.
export const Topic = Object.freeze({
    // The alert list was replaced, merged or resumed: everything drawn from it is rebuilt.
    ListChanged: 'list-changed',
    // An alert arrived, before anything else uses it; handlers may complete the record.
    AlertArriving: 'alert-arriving',
    // Alerts went on top of the list; payload { added, gone }: the added alerts newest first and
    // the Set of alerts the cap dropped.
    AlertsAdded: 'alerts-added',
    // Clear succeeded: the list, the selection and the search text are empty.
    ListCleared: 'list-cleared',
    // The pause flag or the number of held-back alerts changed.
    PauseChanged: 'pause-changed',
    // What the table shows changed (filters, sort, grouping, time range, selection, mutes).
    ViewChanged: 'view-changed',
    // A news context marked listed alerts; payload: those alerts. Only their rows change.
    AlertsMarked: 'alerts-marked',
    // The table was drawn again from the list (the float banner follows it).
    TableRendered: 'table-rendered',
    // The symbol list must be drawn again (counts, search, selection, mutes).
    SymbolsChanged: 'symbols-changed',
    // The symbol selection changed; payload { cleared } (true for the sidebar's Clear).
    SelectionChanged: 'selection-changed',
    // The settings read at start; payload: the settings object. Each module takes over its part.
    SettingsLoaded: 'settings-loaded',
    // The native side left out events of one name that were overtaken before the page could show
    // them; payload { event, count, superseded } (superseded: events a newer one had superseded,
    // whose own part, such as a news context's articles, is lost).
    EventsSkipped: 'events-skipped',
});

const subscribers = new Map();

// Returns a function that ends the subscription.
export function subscribe(topic, handler) {
    let list = subscribers.get(topic);
    if (!list) {
        list = [];
        subscribers.set(topic, list);
    }
    list.push(handler);
    return () => {
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
    };
}

// Runs the topic's handlers in the order they subscribed, with the payload and, for the native
// side's events, what the bridge gave beside it. One failing handler is logged and does not keep
// the others from running.
export function publish(topic, payload, ...more) {
    for (const handler of [...(subscribers.get(topic) ?? [])]) {
        try {
            handler(payload, ...more);
        } catch (error) {
            console.error(`Failed to handle ${topic}:`, error);
        }
    }
}

// Drawing happens once at the end of the current task, however many events or changes the task
// brought: the native side hands the page a whole batch of events in one task, and drawing per
// event would lay out the page once per alert. Model work (joining arrived alerts to the list)
// runs first, then the drawing that only writes to the document, then the drawing that also
// measures it (the alert table), so that one layout serves the whole batch.
export const Phase = Object.freeze({ Model: 0, Draw: 1, Measure: 2 });

const queued = [[], [], []];
let flushQueued = false;

function flushBatch() {
    for (;;) {
        const phase = queued.findIndex((list) => list.length > 0);
        if (phase < 0) break;
        const work = queued[phase].shift();
        try {
            work();
        } catch (error) {
            console.error('Failed to draw:', error);
        }
    }
    flushQueued = false;
}

// Runs `work` once at the end of the current task, however often it is asked for before then.
export function atBatchEnd(work, phase = Phase.Draw) {
    const list = queued[phase];
    if (list.includes(work)) return;
    list.push(work);
    if (flushQueued) return;
    flushQueued = true;
    queueMicrotask(flushBatch);
}

// Figures that change with every alert (the counters, the symbols' counts) are written at most
// once in this many milliseconds, so that a frame of a busy stream repaints the table and little
// else; a stream that is quiet for that long gets its next alert's figures at once.
export const kFigureIntervalMs = 250;

// Returns a function that asks for `work` at the end of the current task when the stream last
// had it run at least kFigureIntervalMs ago, else once that time is up, however often it is asked
// meanwhile. Its `now()` asks for it at the end of the current task whatever the time, for changes
// the user made or the whole list replaced, whose figures must follow at once; those do not count
// as the stream's.
export function atMostEveryInterval(work) {
    let lastRunAt = -Infinity;
    let timer = null;
    const run = () => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        work();
    };
    const runForStream = () => {
        lastRunAt = Date.now();
        run();
    };
    const request = () => {
        if (timer !== null) return;
        const wait = lastRunAt + kFigureIntervalMs - Date.now();
        if (wait <= 0) atBatchEnd(runForStream);
        else timer = setTimeout(runForStream, wait);
    };
    request.now = () => atBatchEnd(run);
    return request;
}
