// The alert table, drawn from the page's list: a full drawing after any change of what is shown,
// and a cheap insertion on top of the alerts a batch of events added, once per batch.
import { groupAlerts, shownAlerts, passesFilter } from './alert-list.js';
import { createAlertRows, hasHeadlineRow } from './alert-rows.js';
import { openTradingView } from './bridge.js';
import { showContextMenu } from './context-menu.js';
import { byId, el, placeChildren } from './dom.js';
import { endFlash, kHighlightMs, startFlash } from './flash.js';
import { atBatchEnd, Phase, publish, state, subscribe, Topic } from './store.js';

// A highlight timer that falls due this soon after a batch is drawn goes off with that drawing
// instead: on a steady feed every clearing then shares a batch's frame rather than drawing one of
// its own. It covers the gap between two batches from 10 alerts a second on.
const kClearAheadMs = 150;
// Batches this close together are a stream: their rows hold the highlight instead of fading in.
const kStreamGapMs = 300;
// Rows drawn beyond the view, in view heights. Above: a scroll step back up lands on drawn rows
// (each scroll event draws the window again before the frame) and the rows in view stay put while
// heights are measured. Below: as much, not more, since every row drawn is laid out and painted
// again each time a batch pushes the rows down.
const kDrawnAbove = 1;
const kDrawnBelow = 1;

// The alert table. It holds up to `max_alerts` alerts of two or three rows each; drawing all of
// them would make every added alert re-lay-out the whole table. So only the alerts in and near
// the visible part are in the document, between two spacer rows that stand for the height of
// the rest. Row heights vary (wrapping details, the headline row), so each alert's height is
// measured once it has been drawn and estimated from the measured ones until then.

class AlertTableView {
    constructor(container, tbody, onRowClick, onRowMenu) {
        this.container = container;
        this.tbody = tbody;
        this.entries = [];
        this.heights = new WeakMap();
        this.measured = { 2: { sum: 0, n: 0 }, 3: { sum: 0, n: 0 } };
        this.estimates = { 2: null, 3: null };
        this.generation = 0;
        this.drawn = new Map();
        // Entries drawn with the highlight that has not been cleared yet.
        this.flashing = new Set();
        this.rowOwner = new WeakMap();
        this.showingEmpty = false;
        this.lastWidth = 0;
        this.topSpacer = this.spacer();
        this.bottomSpacer = this.spacer();
        container.addEventListener('scroll', () => this.update(true));
        const entryAt = (event) => {
            const row = event.target instanceof Element ? event.target.closest('tr') : null;
            return row ? this.rowOwner.get(row) : undefined;
        };
        tbody.addEventListener('click', (event) => {
            const entry = entryAt(event);
            if (entry) onRowClick(entry.alert);
        });
        tbody.addEventListener('contextmenu', (event) => {
            const entry = entryAt(event);
            if (!entry) return;
            event.preventDefault();
            onRowMenu(entry.alert, event);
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
        this.flashing.clear();
        for (const entry of entries) if (entry.isNew) this.flashing.add(entry);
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

    // Adds entries on top (newest first) and takes out the entries of alerts that left the page's
    // list, in one drawing. Like rows inserted into a plain table, this moves what is below by the
    // rows' height.
    prepend(added, gone) {
        const kept = gone.size > 0 ? this.entries.filter((e) => !gone.has(e.alert)) : this.entries;
        this.entries = added.concat(kept);
        for (const entry of added) if (entry.isNew) this.flashing.add(entry);
        this.update(false);
    }

    removeAlerts(gone) {
        if (gone.size === 0) return;
        const before = this.entries.length;
        this.entries = this.entries.filter((entry) => !gone.has(entry.alert));
        if (this.entries.length !== before) this.update(false);
    }

    clearHighlights() {
        for (const entry of this.flashing) this.unflash(entry);
        this.flashing.clear();
    }

    unflash(entry) {
        entry.isNew = false;
        this.flashing.delete(entry);
        for (const row of this.drawn.get(entry) ?? []) endFlash(row);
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
        // Drawn again while it still flashes, the flash goes on where it stands.
        if (entry.isNew && !entry.steady) startFlash(rows, entry.newSince);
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
        const from = viewTop - kDrawnAbove * viewHeight;
        const to = viewTop + (1 + kDrawnBelow) * viewHeight;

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
        // Set before measuring: heights below the drawn rows do not change by it, so the setting
        // after it normally writes nothing and the frame needs no second layout.
        this.setSpacer(this.bottomSpacer, this.restHeight(last + 1));
        placeChildren(this.tbody, [this.topSpacer, ...rows, this.bottomSpacer]);

        // Measure what was drawn, all reads together: each entry runs from its first row to the
        // next entry's.
        const drawnBottom = rows.length ? rows[rows.length - 1].getBoundingClientRect().bottom : 0;
        const drawnTop = rows.length ? rows[0].getBoundingClientRect().top : 0;
        let next = drawnBottom;
        const shownBottom = box.top + this.container.clientHeight;
        const outOfView = [];
        for (let i = last; i >= first; i -= 1) {
            const entryRows = drawn.get(entries[i]);
            if (entryRows.length === 0) {
                this.remember(entries[i], 0);
                continue;
            }
            const top = entryRows[0].getBoundingClientRect().top;
            this.remember(entries[i], Math.max(0, next - top));
            if (entries[i].isNew && (next <= box.top || top >= shownBottom)) outOfView.push(entries[i]);
            next = top;
        }
        // A highlight out of view would only keep the page repainting: it is dropped, after all
        // reads, since a write among them would lay the table out again.
        for (const entry of outOfView) this.unflash(entry);
        this.setSpacer(this.bottomSpacer, this.restHeight(last + 1));

        const coversTop = first === 0 || drawnTop <= box.top;
        const coversBottom = last === entries.length - 1 || drawnBottom >= box.top + viewHeight;
        return coversTop && coversBottom;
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

function entriesOf(shown, now) {
    return state.groupingEnabled
        ? groupAlerts(shown).map((g) => ({ alert: g.alert, count: g.count, isNew: false, drawnAt: now }))
        : shown.map((alert) => ({ alert, count: 0, isNew: false, drawnAt: now }));
}

// `steady`: highlighted without fading (see drawBatch).
const newEntry = (alert, now, steady) => ({ alert, count: 0, isNew: true, steady, drawnAt: now, newSince: now });

export function renderAlerts() {
    const now = Date.now();
    tableView.setEntries(entriesOf(shownAlerts(now), now));
    publish(Topic.TableRendered);
}

// What the current batch changed: whether everything must be drawn again, and the alerts added
// since that was asked for (newest first) with those the cap dropped.
let fullDrawing = false;
let added = [];
let gone = new Set();

// When the highlight timers of the batches fall due, oldest first.
const highlightTimers = [];
let lastFreshAt = -Infinity;

// Like the timer of each alert before, a batch's timer clears every highlight, those of later
// batches included.
function clearDueHighlights(now) {
    if (highlightTimers.length === 0 || highlightTimers[0].dueAt > now + kClearAheadMs) return;
    while (highlightTimers.length > 0 && highlightTimers[0].dueAt <= now + kClearAheadMs) {
        clearTimeout(highlightTimers.shift().id);
    }
    tableView.clearHighlights();
}

function startHighlightTimer(now) {
    const dueAt = now + kHighlightMs;
    const id = setTimeout(() => clearDueHighlights(dueAt), kHighlightMs);
    highlightTimers.push({ dueAt, id });
}

function drawBatch() {
    const now = Date.now();
    clearDueHighlights(now);
    // Rows of an earlier batch still flashing, or a batch just before: alerts come faster than a
    // highlight lasts. The new rows then get a steady highlight for their second, since fading
    // ones would keep the page repainting at every frame for as long as the feed runs.
    const steady = tableView.flashing.size > 0 || now - lastFreshAt < kStreamGapMs;
    const fresh = added.filter((alert) => !gone.has(alert) && passesFilter(alert, now))
        .map((a) => newEntry(a, now, steady));
    const full = fullDrawing || (state.groupingEnabled && added.length > 0);
    const dropped = gone;
    fullDrawing = false;
    added = [];
    gone = new Set();
    if (full) {
        if (state.groupingEnabled) {
            renderAlerts();
            return;
        }
        // New alerts go on top whatever the sort, as they would after the drawing: only the alerts
        // added before the drawing was asked for take their sorted places.
        const onTop = new Set(fresh.map((entry) => entry.alert));
        const rest = shownAlerts(now).filter((alert) => !onTop.has(alert));
        tableView.setEntries(fresh.concat(entriesOf(rest, now)));
        publish(Topic.TableRendered);
    } else if (fresh.length > 0) {
        tableView.prepend(fresh, dropped);
    } else {
        tableView.removeAlerts(dropped);
    }
    if (fresh.length > 0) {
        lastFreshAt = now;
        startHighlightTimer(now);
    }
}

function drawAll() {
    fullDrawing = true;
    added = [];
    gone = new Set();
    atBatchEnd(drawBatch, Phase.Measure);
}

function alertsAdded(change) {
    added = change.added.concat(added);
    for (const alert of change.gone) gone.add(alert);
    atBatchEnd(drawBatch, Phase.Measure);
}

export function attach() {
    tableView = new AlertTableView(byId('table-container'), byId('alert-tbody'),
        (alert) => openTradingView(alert.symbol),
        (alert, event) => showContextMenu(event.clientX, event.clientY, alert.symbol));
    renderAlerts();
    subscribe(Topic.ListChanged, drawAll);
    subscribe(Topic.ViewChanged, drawAll);
    subscribe(Topic.AlertsAdded, alertsAdded);
}
