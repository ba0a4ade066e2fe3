// The alert monitor's page: header, alert table and start-up. Everything the page knows comes
// from the native side through the bridge that the shell places on the window before any of the
// page's scripts run; every text from a record goes into the page as text, never as markup.

// ---------------------------------------------------------------------------------------------
// Bridge

// The shell injects `ipc_bridge` at document start. It is looked up on each call so that a page
// opened without it fails call by call (each failure is logged) instead of at load.
const bridge = {
    invoke(command, args = {}) {
        return Promise.resolve().then(() => window.ipc_bridge.invoke(command, args));
    },
    listen(event, handler) {
        return Promise.resolve().then(() => window.ipc_bridge.listen(event, handler));
    },
};

// ---------------------------------------------------------------------------------------------
// Page state

const kDefaultMaxAlerts = 1000;
const kHighlightMs = 1000;

export const state = {
    alerts: [],
    pausedAlerts: [],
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
    selectedSymbols: [],
    lastClickedSymbol: null,
    symbolSearchQuery: '',
    mutedSymbols: new Set(),
    contextMenuSymbol: null,
    newsArticles: [],
    pausedNewsArticles: [],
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

// ---------------------------------------------------------------------------------------------
// Value helpers: a record from the feed may miss a field or carry the wrong kind of value, and
// one such record must not stop the table from drawing.

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isPresent = (v) => v !== undefined && v !== null;
const asText = (v) => (isPresent(v) ? String(v) : '');
const asList = (v) => (Array.isArray(v) ? v : []);
const isRecord = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

function fixed(value, digits) {
    return isNumber(value) ? value.toFixed(digits) : '-';
}

// A class name made from record text keeps only the characters a class token may safely hold;
// anything else (blanks above all, which the class list refuses) becomes "_".
function classToken(value) {
    return asText(value).toLowerCase().replace(/[^a-z0-9_-]/g, '_');
}

function el(tag, className, textValue) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (textValue !== undefined) node.textContent = textValue;
    return node;
}

function parseDate(value) {
    if (typeof value !== 'string') return null;
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? null : date;
}

const timeOfDay = new Intl.DateTimeFormat('en-US', {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
});

export function formatTime(value) {
    const date = parseDate(value);
    return date ? timeOfDay.format(date) : String(new Date(Number.NaN));
}

const pad2 = (n) => String(n).padStart(2, '0');

export function formatDateTime(value) {
    const date = parseDate(value);
    if (!date) return '';
    return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
        `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

// ---------------------------------------------------------------------------------------------
// Cell formats

const kAlertTypes = {
    hod_break: { text: 'HOD Break', cls: 'type-hod', counter: 'stat-hod-count' },
    lod_break: { text: 'LOD Break', cls: 'type-lod', counter: 'stat-lod-count' },
    volume_acceleration: { text: 'Vol Accel', cls: 'type-vol', counter: 'stat-vol-count' },
    top_reversal: { text: 'Top Rev', cls: 'type-top', counter: 'stat-top-count' },
    bottom_reversal: { text: 'Bot Rev', cls: 'type-bot', counter: 'stat-bot-count' },
    squeeze: { text: 'Squeeze', cls: 'type-sq', counter: 'stat-sq-count' },
    micro_squeeze: { text: 'μSQZ', cls: 'type-msq', counter: 'stat-msq-count' },
};

function alertTypeInfo(alertType) {
    return Object.hasOwn(kAlertTypes, alertType) ? kAlertTypes[alertType] : null;
}

export function formatAlertType(alertType) {
    const info = alertTypeInfo(alertType);
    return info ? { text: info.text, cls: info.cls } : { text: asText(alertType), cls: '' };
}

const kAlpha3ToAlpha2 = {
    USA: 'US', GBR: 'GB', CAN: 'CA', CHN: 'CN', JPN: 'JP', DEU: 'DE', FRA: 'FR', AUS: 'AU', IND: 'IN',
    BRA: 'BR', KOR: 'KR', MEX: 'MX', ITA: 'IT', ESP: 'ES', NLD: 'NL', CHE: 'CH', SWE: 'SE', NOR: 'NO',
    DNK: 'DK', FIN: 'FI', IRL: 'IE', ISR: 'IL', SGP: 'SG', HKG: 'HK', TWN: 'TW', NZL: 'NZ', ZAF: 'ZA',
    RUS: 'RU', POL: 'PL', BEL: 'BE', AUT: 'AT', PRT: 'PT', GRC: 'GR', CZE: 'CZ', HUN: 'HU', TUR: 'TR',
    THA: 'TH', MYS: 'MY', IDN: 'ID', PHL: 'PH', VNM: 'VN', ARE: 'AE', SAU: 'SA', ARG: 'AR', CHL: 'CL',
    COL: 'CO', PER: 'PE', LUX: 'LU', BMU: 'BM', CYM: 'KY',
};

// The two-letter code of a country text, or null. Only plain ASCII letters form a code, so no
// other text (punctuation, digits, letters that upper-case into two) ever names a flag file.
export function countryToFlag(country) {
    if (typeof country !== 'string') return null;
    if (/^[A-Za-z]{2}$/.test(country)) return country.toUpperCase();
    if (/^[A-Za-z]{3}$/.test(country)) return kAlpha3ToAlpha2[country.toUpperCase()] ?? null;
    return null;
}

function volumeRatioClass(ratio) {
    const suffix = state.colorSchemes.volume === 'orange-magenta' ? 'om' : 'yr';
    if (ratio >= 5.0) return `ratio-high-${suffix}`;
    if (ratio >= 2.0) return `ratio-medium-${suffix}`;
    return 'ratio-normal';
}

function floatClass(floatShares) {
    if (!isNumber(floatShares) || floatShares === 0) return 'float-normal';
    const suffix = state.colorSchemes.float === 'green-cyan-red' ? 'gcr' : 'gyr';
    if (floatShares < 1_000_000) return `float-tiny-${suffix}`;
    if (floatShares < 10_000_000) return `float-low-${suffix}`;
    if (floatShares > 50_000_000) return `float-high-${suffix}`;
    return 'float-normal';
}

function reverseSplitClass(value, now) {
    const date = parseDate(value);
    if (!date) return 'split-old';
    const days = (now - date.getTime()) / 86_400_000;
    if (days <= 30) return 'split-recent';
    if (days <= 90) return 'split-medium';
    return 'split-old';
}

function formatReverseSplitDate(value) {
    const date = parseDate(value);
    return date ? `${pad2(date.getMonth() + 1)}/${pad2(date.getDate())}` : '-';
}

function formatBarTime(value) {
    return isPresent(value) ? formatTime(value) : '-';
}

function sentimentOf(alert) {
    return isNumber(alert.news_sentiment) ? alert.news_sentiment : 0;
}

function newsIcon(alert, now) {
    const newsTs = alert.latest_news_ts;
    const newsDate = parseDate(newsTs);
    const dimmed = newsDate !== null && now - newsDate.getTime() > 30 * 60_000;
    const s = sentimentOf(alert);
    let color;
    if (s >= 0.7) color = dimmed ? '#16a34a' : '#22c55e';
    else if (s <= -0.7) color = dimmed ? '#dc2626' : '#ef4444';
    else color = dimmed ? '#d97706' : '#f97316';
    const label = dimmed ? 'Recent News' : 'Breaking News';
    const headline = asText(alert.news_headline);
    const keywords = asList(alert.breaking_news_keywords).map(asText);
    const tooltip = [
        label + (isPresent(newsTs) ? ` (${formatTime(newsTs)})` : ''),
        headline || 'Breaking news available',
        keywords.length ? `Keywords: ${keywords.join(', ')}` : 'No keywords',
        `Sentiment: ${s > 0 ? '+' : ''}${s.toFixed(2)}`,
    ].join('\n');
    const icon = el('span', 'news-icon', dimmed ? '📰' : '⚡');
    icon.style.color = color;
    icon.title = tooltip;
    return icon;
}

const kKeywordClasses = {
    FDA: 'news-badge-fda',
    Crypto: 'news-badge-crypto',
    AI: 'news-badge-ai',
    'Prediction Market': 'news-badge-pred',
};

function newsKeywords(alert) {
    const keywords = asList(alert.breaking_news_keywords).map(asText);
    if (alert.has_breaking_news !== true || keywords.length === 0) return null;
    const box = el('div', 'news-keywords');
    keywords.slice(0, 3).forEach((keyword, i) => {
        if (i > 0) box.append(' ');
        const extra = Object.hasOwn(kKeywordClasses, keyword) ? ` ${kKeywordClasses[keyword]}` : '';
        box.append(el('span', `news-badge${extra}`, keyword));
    });
    if (keywords.length > 3) box.append(` +${keywords.length - 3}`);
    return box;
}

function alertDetails(alert) {
    const details = asText(alert.details);
    const signals = asList(alert.reversal_signals).map(asText);
    if (signals.length > 0) {
        const span = el('span', 'reversal-signals', signals.join(', '));
        span.title = details;
        return [span];
    }
    if (alert.alert_type_code === 'H' || alert.alert_type === 'hod_break') {
        const nodes = [details];
        const piece = (node) => nodes.push(' ', node);
        const breaks = alert.break_count;
        if (isPresent(breaks)) {
            let cls = 'break-count-normal';
            if (breaks >= 5) cls = 'break-count-high';
            else if (breaks >= 3) cls = 'break-count-medium';
            piece(el('span', `break-count ${cls}`, `#${asText(breaks)}`));
        }
        const accel = alert.acceleration_ratio;
        if (isPresent(accel)) {
            let cls = 'ratio-normal';
            if (accel >= 5.0) cls = 'ratio-high-yr';
            else if (accel >= 2.0) cls = 'ratio-medium-yr';
            piece(el('span', cls, `Accel:${fixed(accel, 1)}x`));
        }
        if (isPresent(alert.break_velocity) && breaks > 1) {
            piece(el('span', 'break-velocity', `${fixed(alert.break_velocity, 1)}/min`));
        }
        const fromClose = alert.move_from_close;
        if (isPresent(fromClose)) {
            const up = isNumber(fromClose) && fromClose >= 0;
            piece(el('span', up ? 'positive' : 'negative', `${up ? '+' : ''}${fixed(fromClose, 1)}%close`));
        }
        return nodes;
    }
    return [details];
}

function headlineText(alert) {
    const chars = Array.from(asText(alert.news_headline));
    const cut = chars.length > 120 ? `${chars.slice(0, 117).join('')}...` : chars.join('');
    const ts = alert.latest_news_ts;
    return `⚡ ${cut}${isPresent(ts) ? ` (${formatTime(ts)})` : ''}`;
}

function hasHeadlineRow(alert) {
    return alert.has_breaking_news === true && typeof alert.news_headline === 'string' &&
        alert.news_headline !== '';
}

// Builds the two or three table rows of one alert. `count` above 1 marks a group of that many
// alerts; `now` is the moment the rows are drawn for (age-dependent classes and icons).
export function createAlertRows(alert, isNew, count = 0, now = Date.now()) {
    const rowClass = (n) => {
        let cls = `tier-${classToken(alert.tier_display)} alert-row-${n}`;
        if (count > 1) cls += ' grouped';
        if (isNew) cls += ' new-row';
        return cls;
    };
    const tierClass = `tier-${classToken(alert.tier_display)}`;

    const row1 = el('tr', rowClass(1));
    row1.append(el('td', 'time', formatTime(alert.timestamp)));

    const typeCell = el('td');
    const type = formatAlertType(alert.alert_type);
    typeCell.append(el('span', type.cls ? `type-badge ${type.cls}` : 'type-badge', type.text));
    if (count > 1) typeCell.append(el('span', 'group-count', String(count)));
    row1.append(typeCell);

    const breaking = alert.has_breaking_news === true;
    const symbolCell = el('td', breaking ? 'symbol has-breaking-news' : 'symbol', asText(alert.symbol));
    if (breaking) symbolCell.append(' ', newsIcon(alert, now));
    row1.append(symbolCell);

    const move = alert.move_percent;
    const priceCell = el('td', 'price', isNumber(alert.price) ? `$${fixed(alert.price, 2)} ` : '- ');
    if (isNumber(move)) {
        const up = move >= 0;
        priceCell.append(el('span', up ? 'move positive' : 'move negative', `${up ? '+' : ''}${fixed(move, 1)}%`));
    } else {
        priceCell.append(el('span', 'move', '-'));
    }
    row1.append(priceCell);

    const ratio = alert.volume_ratio;
    const volumeCell = el('td', 'volume', `${asText(alert.volume_display)} `);
    volumeCell.append(el('span', `volume-ratio ${volumeRatioClass(ratio)}`,
        isNumber(ratio) ? `(${fixed(ratio, 1)}x)` : '(-)'));
    row1.append(volumeCell);

    row1.append(el('td', `float ${floatClass(alert.float_shares)}`, asText(alert.float_display) || '-'));
    row1.append(el('td', `reverse-split ${reverseSplitClass(alert.reverse_split_date, now)}`,
        formatReverseSplitDate(alert.reverse_split_date)));

    const tierCell = el('td');
    tierCell.append(el('span', `tier-badge ${tierClass}`, asText(alert.tier_display)));
    row1.append(tierCell);

    const row2 = el('tr', rowClass(2));
    row2.append(el('td'));

    const countryCell = el('td', 'country-cell');
    const country = el('span', 'country');
    const code = countryToFlag(alert.country);
    if (code) {
        const flag = el('img', 'flag-icon');
        flag.src = `flags/${code.toLowerCase()}.svg`;
        flag.alt = code;
        country.append(flag);
    }
    country.append(asText(alert.country));
    countryCell.append(country);
    row2.append(countryCell);

    const companyCell = el('td', 'company-cell');
    const company = el('span', 'company-name', asText(alert.company_name) || '-');
    if (isPresent(alert.company_name)) company.title = asText(alert.company_name);
    companyCell.append(company);
    row2.append(companyCell);

    const sectorText = [alert.sector, alert.industry].filter((v) => isPresent(v) && v !== '').map(asText)
        .join(' / ') || '-';
    const sectorCell = el('td', 'sector-industry', sectorText);
    sectorCell.title = sectorText;
    row2.append(sectorCell);

    const subscription = isPresent(alert.subscription_type) ? ` [${asText(alert.subscription_type)}]` : '';
    row2.append(el('td', 'source', `${asText(alert.data_source) || '-'}${subscription}`));

    const detailsCell = el('td', 'details');
    detailsCell.append(...alertDetails(alert));
    row2.append(detailsCell);

    const keywordsCell = el('td', 'news-keywords-cell');
    const keywords = newsKeywords(alert);
    if (keywords) keywordsCell.append(keywords);
    row2.append(keywordsCell);

    row2.append(el('td', 'bar-time', formatBarTime(alert.bar_timestamp)));

    const rows = [row1, row2];
    if (hasHeadlineRow(alert)) {
        const s = sentimentOf(alert);
        let cls = 'news-headline-neutral';
        if (s >= 0.7) cls = 'news-headline-positive';
        else if (s <= -0.7) cls = 'news-headline-negative';
        const row3 = el('tr', rowClass(3));
        row3.append(el('td'));
        const cell = el('td', `news-headline-cell ${cls}`, headlineText(alert));
        cell.colSpan = 7;
        row3.append(cell);
        rows.push(row3);
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Filtering, sorting and grouping of what the table shows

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

// ---------------------------------------------------------------------------------------------
// The alert table. It holds up to `max_alerts` alerts of two or three rows each; drawing all of
// them would make every added alert re-lay-out the whole table. So only the alerts in and near
// the visible part are in the document, between two spacer rows that stand for the height of
// the rest. Row heights vary (wrapping details, the headline row), so each alert's height is
// measured once it has been drawn and estimated from the measured ones until then.

class AlertTableView {
    constructor(container, tbody, onRowClick) {
        this.container = container;
        this.tbody = tbody;
        this.entries = [];
        this.heights = new WeakMap();
        this.measured = { 2: { sum: 0, n: 0 }, 3: { sum: 0, n: 0 } };
        this.estimates = { 2: null, 3: null };
        this.generation = 0;
        this.drawn = new Map();
        this.rowOwner = new WeakMap();
        this.showingEmpty = false;
        this.lastWidth = 0;
        this.topSpacer = this.spacer();
        this.bottomSpacer = this.spacer();
        container.addEventListener('scroll', () => this.update(true));
        tbody.addEventListener('click', (event) => {
            const row = event.target instanceof Element ? event.target.closest('tr') : null;
            const entry = row ? this.rowOwner.get(row) : undefined;
            if (entry) onRowClick(entry.alert);
        });
        if (typeof ResizeObserver === 'function') {
            new ResizeObserver(() => {
                const width = this.container.clientWidth;
                if (width === this.lastWidth) return;
                this.lastWidth = width;
                // Wrapping changes with the width, so every stored height is stale.
                this.heights = new WeakMap();
                this.measured = { 2: { sum: 0, n: 0 }, 3: { sum: 0, n: 0 } };
                this.estimates = { 2: null, 3: null };
                this.generation += 1;
                this.update(true);
            }).observe(container);
        }
    }

    spacer() {
        const row = el('tr', 'table-spacer');
        const cell = el('td');
        cell.colSpan = 8;
        row.append(cell);
        return row;
    }

    // Replaces everything shown, as a complete redrawing of the table does.
    setEntries(entries) {
        this.entries = entries;
        this.drawn.clear();
        // Estimates change only here, so that the space standing for rows above the view does
        // not move while the user scrolls.
        for (const kind of [2, 3]) {
            const m = this.measured[kind];
            this.estimates[kind] = m.n > 0 ? m.sum / m.n : null;
        }
        this.generation += 1;
        this.update(false);
    }

    // Adds an entry on top and takes out the entries of alerts that left the page's list. Like
    // rows inserted into a plain table, this moves what is below by the rows' height.
    prepend(entry, gone) {
        if (gone.size > 0) this.entries = this.entries.filter((e) => !gone.has(e.alert));
        this.entries.unshift(entry);
        this.update(false);
    }

    removeAlerts(gone) {
        if (gone.size === 0) return;
        const before = this.entries.length;
        this.entries = this.entries.filter((entry) => !gone.has(entry.alert));
        if (this.entries.length !== before) this.update(false);
    }

    clearHighlights() {
        for (const entry of this.entries) entry.isNew = false;
        for (const row of this.tbody.querySelectorAll('tr.new-row')) {
            row.classList.remove('new-row');
            row.style.animationDelay = '';
        }
    }

    kindOf(entry) {
        return hasHeadlineRow(entry.alert) ? 3 : 2;
    }

    // Heights are read for every entry at each drawing, so each entry keeps its own until the
    // estimates change (`generation`).
    heightOf(entry) {
        if (entry.heightGeneration === this.generation) return entry.height;
        const known = this.heights.get(entry.alert);
        const slot = entry.count > 1 ? 'grouped' : 'plain';
        if (known && known[slot] !== undefined) return this.keepHeight(entry, known[slot]);
        const kind = this.kindOf(entry);
        if (this.estimates[kind] !== null) return this.keepHeight(entry, this.estimates[kind]);
        // No estimate yet: the first measurements are still coming in, so nothing is kept.
        const m = this.measured[kind];
        if (m.n > 0) return m.sum / m.n;
        return kind === 3 ? 96 : 72;
    }

    keepHeight(entry, height) {
        entry.height = height;
        entry.heightGeneration = this.generation;
        return height;
    }

    remember(entry, height) {
        const slot = entry.count > 1 ? 'grouped' : 'plain';
        let known = this.heights.get(entry.alert);
        if (!known) {
            known = {};
            this.heights.set(entry.alert, known);
        }
        if (known[slot] === undefined) {
            const m = this.measured[this.kindOf(entry)];
            m.sum += height;
            m.n += 1;
        }
        known[slot] = height;
        this.keepHeight(entry, height);
    }

    rowsOf(entry) {
        let rows = this.drawn.get(entry);
        if (rows) return rows;
        try {
            rows = createAlertRows(entry.alert, entry.isNew, entry.count, entry.drawnAt);
        } catch (error) {
            console.error('Failed to draw alert:', error);
            rows = [];
        }
        if (entry.isNew) {
            // Drawn again while it still flashes: continue the flash where it stands.
            const elapsed = Date.now() - entry.newSince;
            if (elapsed > 0) for (const row of rows) row.style.animationDelay = `-${elapsed}ms`;
        }
        for (const row of rows) this.rowOwner.set(row, entry);
        return rows;
    }

    showEmpty() {
        if (this.showingEmpty) return;
        const row = el('tr', 'empty-row');
        const cell = el('td', 'empty-state');
        cell.colSpan = 8;
        cell.append(el('h2', '', 'No alerts yet'), el('p', '', 'Waiting for alerts...'));
        row.append(cell);
        this.tbody.replaceChildren(row);
        this.drawn.clear();
        this.showingEmpty = true;
    }

    // The first drawn entry that reaches into the view, with the position of its first row.
    findAnchor() {
        const viewTop = this.container.getBoundingClientRect().top;
        for (const [entry, rows] of this.drawn) {
            if (rows.length === 0 || !rows[0].isConnected) continue;
            if (rows[rows.length - 1].getBoundingClientRect().bottom > viewTop) {
                return { entry, top: rows[0].getBoundingClientRect().top };
            }
        }
        return null;
    }

    // `keepView`: keep the rows in view where they are while heights get measured (scrolling);
    // otherwise the table behaves as its contents changed under a fixed scroll offset.
    update(keepView) {
        if (this.entries.length === 0) {
            this.showEmpty();
            return;
        }
        const anchor = keepView && !this.showingEmpty && this.container.scrollTop > 0 ? this.findAnchor() : null;
        this.showingEmpty = false;
        for (let pass = 0; pass < 3; pass += 1) {
            const covered = this.drawWindow();
            if (anchor) this.restoreAnchor(anchor);
            if (covered) break;
        }
    }

    // Scrolls so that the anchor's first row is where it was. The scroll offset snaps to whole
    // pixels; the fraction left over is taken up by the spacer above the drawn rows.
    restoreAnchor(anchor) {
        const rows = this.drawn.get(anchor.entry);
        if (!rows || rows.length === 0) return;
        const shift = rows[0].getBoundingClientRect().top - anchor.top;
        if (Math.abs(shift) < 0.01) return;
        this.container.scrollTop += shift;
        const rest = rows[0].getBoundingClientRect().top - anchor.top;
        const spacerHeight = Number.parseFloat(this.topSpacer.firstChild.style.height) || 0;
        if (Math.abs(rest) >= 0.01 && spacerHeight - rest >= 0) this.setSpacer(this.topSpacer, spacerHeight - rest);
    }

    // Draws the entries in and around the view; returns whether the drawn rows cover the view.
    drawWindow() {
        const entries = this.entries;
        const box = this.container.getBoundingClientRect();
        const bodyTop = this.tbody.getBoundingClientRect().top;
        const viewHeight = Math.max(this.container.clientHeight, 300);
        const viewTop = box.top - bodyTop;
        const from = viewTop - viewHeight;
        const to = viewTop + 2 * viewHeight;

        let first = 0;
        let y = 0;
        while (first < entries.length - 1 && y + this.heightOf(entries[first]) <= from) {
            y += this.heightOf(entries[first]);
            first += 1;
        }
        const firstTop = y;
        let last = first;
        y += this.heightOf(entries[first]);
        while (last < entries.length - 1 && y < to) {
            last += 1;
            y += this.heightOf(entries[last]);
        }

        const drawn = new Map();
        const rows = [];
        for (let i = first; i <= last; i += 1) {
            const entryRows = this.rowsOf(entries[i]);
            drawn.set(entries[i], entryRows);
            rows.push(...entryRows);
        }
        this.drawn = drawn;
        this.setSpacer(this.topSpacer, firstTop);
        this.placeRows([this.topSpacer, ...rows, this.bottomSpacer]);

        // Measure what was drawn, all reads together: each entry runs from its first row to the
        // next entry's.
        const drawnBottom = rows.length ? rows[rows.length - 1].getBoundingClientRect().bottom : 0;
        const drawnTop = rows.length ? rows[0].getBoundingClientRect().top : 0;
        let next = drawnBottom;
        for (let i = last; i >= first; i -= 1) {
            const entryRows = drawn.get(entries[i]);
            if (entryRows.length === 0) {
                this.remember(entries[i], 0);
                continue;
            }
            const top = entryRows[0].getBoundingClientRect().top;
            this.remember(entries[i], Math.max(0, next - top));
            next = top;
        }
        this.setSpacer(this.bottomSpacer, this.restHeight(last + 1));

        const coversTop = first === 0 || drawnTop <= box.top;
        const coversBottom = last === entries.length - 1 || drawnBottom >= box.top + viewHeight;
        return coversTop && coversBottom;
    }

    // Brings the body's rows into the given order, touching only rows that come or go: rows that
    // stay attached keep their layout, so a change costs about the rows it adds.
    placeRows(wanted) {
        const keep = new Set(wanted);
        for (const row of [...this.tbody.children]) if (!keep.has(row)) row.remove();
        let cursor = this.tbody.firstElementChild;
        for (const row of wanted) {
            if (row === cursor) {
                cursor = cursor.nextElementSibling;
            } else {
                this.tbody.insertBefore(row, cursor);
            }
        }
    }

    restHeight(from) {
        let rest = 0;
        for (let i = from; i < this.entries.length; i += 1) rest += this.heightOf(this.entries[i]);
        return rest;
    }

    setSpacer(row, height) {
        const px = `${Math.max(0, height)}px`;
        if (row.firstChild.style.height !== px) row.firstChild.style.height = px;
        const display = height > 0 ? '' : 'none';
        if (row.style.display !== display) row.style.display = display;
    }
}

let tableView = null;

// ---------------------------------------------------------------------------------------------
// Alert list

function maxAlerts() {
    const cap = state.currentSettings?.max_alerts;
    return isNumber(cap) && cap > 0 ? cap : kDefaultMaxAlerts;
}

function trimToCap() {
    const cap = maxAlerts();
    if (state.alerts.length <= cap) return new Set();
    const gone = new Set(state.alerts.slice(cap));
    state.alerts.length = cap;
    return gone;
}

function updateSymbolCounts() {
    const counts = new Map();
    for (const alert of state.alerts) counts.set(alert.symbol, (counts.get(alert.symbol) ?? 0) + 1);
    state.symbolCounts = counts;
}

export function updateStats() {
    const counts = {};
    for (const info of Object.values(kAlertTypes)) counts[info.counter] = 0;
    for (const alert of state.alerts) {
        const info = alertTypeInfo(alert.alert_type);
        if (info) counts[info.counter] += 1;
    }
    for (const [id, n] of Object.entries(counts)) setText(id, String(n));
    setText('stat-total-count', String(state.alerts.length));
}

function setText(id, value) {
    const node = document.getElementById(id);
    if (node && node.textContent !== value) node.textContent = value;
}

// Drawn by the symbol sidebar, the news pane and the pattern pane, which are not built yet.
function applyCachedNewsContext() {}
function renderSymbolList() {}
function renderNewsList() {}
function renderPatternList() {}
function updateFilterBanner() {}

function rebuildAfterListChange() {
    updateSymbolCounts();
    updateStats();
    renderSymbolList();
    renderAlerts();
}

export function renderAlerts() {
    const now = Date.now();
    const shown = sortAlerts(state.alerts.filter((alert) => passesFilter(alert, now)));
    const entries = state.groupingEnabled
        ? groupAlerts(shown).map((g) => ({ alert: g.alert, count: g.count, isNew: false, drawnAt: now }))
        : shown.map((alert) => ({ alert, count: 0, isNew: false, drawnAt: now }));
    tableView.setEntries(entries);
    updateFilterBanner();
}

export function addAlert(alert) {
    if (!isRecord(alert)) {
        console.warn('Ignoring malformed alert:', alert);
        return;
    }
    applyCachedNewsContext(alert);
    if (state.isPaused) {
        state.pausedAlerts.unshift(alert);
        updatePauseButton();
        return;
    }
    state.alerts.unshift(alert);
    const gone = trimToCap();
    // The same counts as a recount of the whole list, kept up to date by what came and went.
    const counts = state.symbolCounts;
    counts.set(alert.symbol, (counts.get(alert.symbol) ?? 0) + 1);
    for (const old of gone) {
        const n = counts.get(old.symbol) - 1;
        if (n > 0) counts.set(old.symbol, n);
        else counts.delete(old.symbol);
    }
    renderSymbolList();
    updateStats();
    if (state.groupingEnabled) {
        renderAlerts();
        return;
    }
    const now = Date.now();
    if (!passesFilter(alert, now)) {
        tableView.removeAlerts(gone);
        return;
    }
    tableView.prepend({ alert, count: 0, isNew: true, drawnAt: now, newSince: now }, gone);
    setTimeout(() => tableView.clearHighlights(), kHighlightMs);
}

function updatePauseButton() {
    const button = document.getElementById('pause-btn');
    if (state.isPaused) {
        button.textContent = `Resume (${state.pausedAlerts.length})`;
        button.classList.add('paused');
    } else {
        button.textContent = 'Pause';
        button.classList.remove('paused');
    }
}

export function togglePause() {
    state.isPaused = !state.isPaused;
    updatePauseButton();
    if (state.isPaused || state.pausedAlerts.length === 0) return;
    state.alerts = state.pausedAlerts.concat(state.alerts);
    state.pausedAlerts = [];
    trimToCap();
    rebuildAfterListChange();
}

function historyKey(alert) {
    return `${asText(alert.symbol)}-${asText(alert.timestamp)}-${asText(alert.alert_type_code)}`;
}

function mergeHistory(rows) {
    if (!Array.isArray(rows) || rows.length === 0) return;
    const known = new Set(state.alerts.map(historyKey));
    const added = rows.filter((row) => isRecord(row) && !known.has(historyKey(row)));
    console.log(`Loaded ${rows.length} historical alerts from API (${added.length} new after dedup)`);
    if (added.length === 0) return;
    state.alerts = added.concat(state.alerts);
    rebuildAfterListChange();
}

export async function clearAlerts() {
    try {
        await bridge.invoke('clear_alerts');
    } catch (error) {
        console.error('Failed to clear alerts:', error);
        return;
    }
    state.alerts = [];
    state.pausedAlerts = [];
    state.symbolCounts = new Map();
    state.selectedSymbols = [];
    state.lastClickedSymbol = null;
    state.symbolSearchQuery = '';
    document.getElementById('symbol-search-input').value = '';
    state.isPaused = false;
    updatePauseButton();
    updateStats();
    renderSymbolList();
    renderAlerts();
    renderNewsList();
    renderPatternList();
}

// ---------------------------------------------------------------------------------------------
// Header: feed badges, reconnect, always on top

export function setConnectionStatus(status) {
    const badge = document.getElementById('connection-status');
    const connected = status === true || (isRecord(status) && status.connected === true);
    const protocol = isRecord(status) && isPresent(status.protocol) ? asText(status.protocol) : '';
    if (connected) {
        badge.replaceChildren();
        if (protocol) badge.append(el('span', 'status-protocol', protocol));
        badge.append('Connected');
        badge.className = 'status connected';
    } else {
        badge.textContent = 'Disconnected';
        badge.className = 'status disconnected';
    }
    console.log('Alerts connection status:', connected ? 'Connected' : 'Disconnected', protocol);
}

function setPaneStatus(id, connected) {
    const badge = document.getElementById(id);
    badge.textContent = connected === true ? 'Connected' : 'Disconnected';
    badge.className = connected === true ? 'status connected small' : 'status disconnected small';
}

export function setPatternConnectionStatus(connected) {
    setPaneStatus('pattern-connection-status', connected);
}

export function setNewsConnectionStatus(connected) {
    setPaneStatus('news-connection-status', connected);
}

async function reconnectAlerts() {
    console.log('Manual reconnect requested');
    const badge = document.getElementById('connection-status');
    badge.textContent = 'Reconnecting...';
    badge.className = 'status reconnecting';
    try {
        await bridge.invoke('reconnect');
    } catch (error) {
        badge.textContent = 'Disconnected';
        badge.className = 'status disconnected';
        console.error('Reconnect failed:', error);
    }
}

async function toggleAlwaysOnTop(event) {
    try {
        await bridge.invoke('set_always_on_top', { enabled: event.target.checked });
    } catch (error) {
        console.error('Failed to set always-on-top:', error);
    }
}

export async function openTradingView(symbol) {
    try {
        await bridge.invoke('open_tradingview', { symbol });
    } catch (error) {
        console.error('Failed to open TradingView:', error);
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up tip

let tipTimer = null;

function showStartupTip() {
    const tip = document.getElementById('startup-tip');
    tip.style.display = 'flex';
    tipTimer = setTimeout(dismissStartupTip, 8000);
}

function dismissStartupTip() {
    const tip = document.getElementById('startup-tip');
    if (tip.classList.contains('hiding')) return;
    clearTimeout(tipTimer);
    tipTimer = null;
    tip.classList.add('hiding');
    setTimeout(() => {
        tip.style.display = 'none';
    }, 300);
}

// ---------------------------------------------------------------------------------------------
// Settings taken over at start

const kFilterKeys = [
    ['hod_break', 'show_hod_break', 'filter-hod'],
    ['lod_break', 'show_lod_break', 'filter-lod'],
    ['volume_acceleration', 'show_volume_accel', 'filter-vol'],
    ['top_reversal', 'show_top_reversal', 'filter-top'],
    ['bottom_reversal', 'show_bottom_reversal', 'filter-bot'],
    ['squeeze', 'show_squeeze', 'filter-squeeze'],
    ['micro_squeeze', 'show_micro_squeeze', 'filter-msq'],
    ['tier_a', 'show_tier_a', 'filter-tier-a'],
    ['tier_b', 'show_tier_b', 'filter-tier-b'],
    ['tier_c', 'show_tier_c', 'filter-tier-c'],
];

function applyLoadedSettings(settings) {
    state.currentSettings = settings;
    state.audioEnabled = settings.audio_alerts;
    for (const [flag, key, id] of kFilterKeys) {
        state.filters[flag] = settings[key] !== false;
        document.getElementById(id).checked = state.filters[flag];
    }
    const maxFloat = isNumber(settings.max_float_filter) ? settings.max_float_filter : 0;
    state.filters.max_float = maxFloat;
    for (const radio of document.querySelectorAll('input[name="float-filter"]')) {
        if (Number(radio.value) === maxFloat) radio.checked = true;
    }
    state.colorSchemes.float = settings.float_color_scheme || 'green-cyan-red';
    state.colorSchemes.volume = settings.volume_color_scheme || 'orange-magenta';
    state.soundType = settings.alert_sound || 'beep';
    state.soundVolume = (isPresent(settings.sound_volume) ? settings.sound_volume : 30) / 100;
    state.filterNewsBySymbol = settings.filter_news_by_symbol !== false;
    state.filterPatternsBySymbol = settings.filter_patterns_by_symbol !== false;
    document.getElementById('filter-news-by-symbol').checked = state.filterNewsBySymbol;
    document.getElementById('filter-patterns-by-symbol').checked = state.filterPatternsBySymbol;
    renderAlerts();
    console.log('Loaded settings:', settings.api_url);
}

// ---------------------------------------------------------------------------------------------
// Events and start-up

// Handled by the sound, pattern and news parts of the page, which are not built yet.
function playAlertSound() {}
function addPatternAlert() {}
function addNewsArticle() {}
function handleNewsContext() {}

const kEventHandlers = [
    ['new-alert', addAlert],
    ['connection-status', setConnectionStatus],
    ['audio-alert', playAlertSound],
    ['error', (payload) => console.error('Error from backend:', payload)],
    ['new-pattern', addPatternAlert],
    ['pattern-connection-status', setPatternConnectionStatus],
    ['new-news', addNewsArticle],
    ['news-connection-status', setNewsConnectionStatus],
    ['news-context', handleNewsContext],
];

function mergeNewsHistory(articles) {
    if (!Array.isArray(articles) || articles.length === 0) return;
    const keyOf = (a) => (asText(a.article_id) !== '' ? asText(a.article_id) : asText(a.headline));
    const known = new Set(state.newsArticles.map(keyOf));
    const added = articles.filter((a) => isRecord(a) && !known.has(keyOf(a)));
    console.log(`Loaded ${articles.length} historical news from API (${added.length} new after dedup)`);
    if (added.length === 0) return;
    state.newsArticles = added.concat(state.newsArticles);
    renderNewsList();
}

// Runs one start-up step; its failure is logged and start-up goes on.
async function step(failureText, body) {
    try {
        await body();
    } catch (error) {
        console.error(failureText, error);
    }
}

function wireControls() {
    document.getElementById('clear-btn').addEventListener('click', () => clearAlerts());
    document.getElementById('always-on-top').addEventListener('change', toggleAlwaysOnTop);
    document.getElementById('pause-btn').addEventListener('click', () => togglePause());
    document.getElementById('reconnect-btn').addEventListener('click', () => reconnectAlerts());
    const tip = document.getElementById('startup-tip');
    tip.addEventListener('click', () => dismissStartupTip());
}

export async function init() {
    tableView = new AlertTableView(document.getElementById('table-container'),
        document.getElementById('alert-tbody'), (alert) => openTradingView(alert.symbol));
    renderAlerts();

    for (const [event, handler] of kEventHandlers) {
        await step(`Failed to listen for ${event}:`, () => bridge.listen(event, (message) => {
            try {
                handler(message?.payload);
            } catch (error) {
                console.error(`Failed to handle ${event}:`, error);
            }
        }));
    }

    await step('Failed to get initial alerts:', async () => {
        const alerts = await bridge.invoke('get_alerts');
        if (!Array.isArray(alerts)) throw new Error('not a list of alerts');
        state.alerts = alerts.filter(isRecord);
        rebuildAfterListChange();
    });
    await step('Failed to get connection status:', async () => {
        setConnectionStatus(await bridge.invoke('get_connection_status'));
    });
    await step('Failed to get pattern connection status:', async () => {
        setPatternConnectionStatus(await bridge.invoke('get_pattern_connection_status'));
    });
    await step('Failed to get news connection status:', async () => {
        setNewsConnectionStatus(await bridge.invoke('get_news_connection_status'));
    });
    await step('Failed to get settings:', async () => {
        const settings = await bridge.invoke('get_settings');
        if (!isRecord(settings)) throw new Error('not a settings object');
        applyLoadedSettings(settings);
    });
    await step('Failed to fetch historical alerts:', async () => {
        mergeHistory(await bridge.invoke('fetch_recent_alerts', {}));
    });
    await step('Failed to fetch historical news:', async () => {
        mergeNewsHistory(await bridge.invoke('fetch_recent_news', {}));
    });

    wireControls();
    showStartupTip();
}

init();
