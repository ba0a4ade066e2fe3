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
// the rest. Row heights vary (wrapping cells, the headline row), so each alert's height is
// measured once it has been laid out and estimated from the measured ones of its kind until then.
//
// Adding alerts reads no layout: a read between the batch's writes would make WebKit lay the
// table out once for the read and again for the frame. The view's place and height are kept from
// the last scroll, resize or full drawing, the height of the rows not drawn is a running sum, and
// rows a batch drew are measured after the frame's own layout, in a ResizeObserver's callback,
// where reading them costs nothing. When that measurement shows that the drawn rows leave part of
// the view or its margins to the spacers (rows far shorter than their estimate), the callback
// draws the window again at once, measuring as it goes, so the frame still shows a full table.
// Scrolling and full drawings measure as they draw: there the rows in view must stay put while
// estimates give way to heights.

// Until rows of a kind have been measured, the height of two and of three rows.
const kDefaultHeight = { 2: 72, 3: 96 };
// An estimate is the median of the latest measurements of its kind; while there are fewer than
// kEstimateFloor of them, the default height stands in for each one missing, so that a single
// row, however tall or short, never stands for every row of its kind.
const kEstimateSamples = 31;
const kEstimateFloor = 5;
// Rows drawn without reading the layout reach this much further below, in view heights, so that
// estimates a little off still leave the margin covered and the frame needs no second drawing.
const kDrawnSlack = 0.25;

// The latest measured heights of one kind of entry (two rows, or three with a headline).
class KindHeights {
    constructor(fallback) {
        this.fallback = fallback;
        this.samples = [];
        this.next = 0;
    }

    add(height) {
        if (this.samples.length < kEstimateSamples) {
            this.samples.push(height);
        } else {
            this.samples[this.next] = height;
            this.next = (this.next + 1) % kEstimateSamples;
        }
    }

    estimate() {
        const values = this.samples.slice();
        while (values.length < kEstimateFloor) values.push(this.fallback);
        values.sort((a, b) => a - b);
        const mid = values.length >> 1;
        return Math.round(values.length % 2 === 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2);
    }
}

const newKinds = () => ({ 2: new KindHeights(kDefaultHeight[2]), 3: new KindHeights(kDefaultHeight[3]) });

class AlertTableView {
    constructor(container, tbody, onRowClick, onRowMenu) {
        this.container = container;
        this.tbody = tbody;
        this.entries = [];
        // The entry of each alert in `entries`.
        this.entryOf = new Map();
        // Measured heights by alert, { plain, grouped }. Only alerts of `entries` have one: a
        // record goes with its alert, when the cap drops it or a full drawing leaves it out.
        this.heights = new Map();
        this.kinds = newKinds();
        this.estimates = { 2: kDefaultHeight[2], 3: kDefaultHeight[3] };
        this.generation = 0;
        // The sum of the heights of `entries`, valid while `totalGeneration` is `generation`.
        this.total = 0;
        this.totalGeneration = -1;
        this.drawn = new Map();
        // Entries drawn with the highlight that has not been cleared yet.
        this.flashing = new Set();
        this.rowOwner = new WeakMap();
        this.showingEmpty = false;
        this.lastWidth = 0;
        this.lastHeadHeight = 0;
        // Where the view was at the last reading of the layout: its top in the table body's
        // coordinates, its top on the page and its height.
        this.geometryKnown = false;
        this.viewTop = 0;
        // Where the table body starts below the top of the scrolled contents.
        this.bodyOffset = 0;
        this.boxTop = 0;
        this.clientHeight = 0;
        this.topSpacer = this.spacer();
        this.bottomSpacer = this.spacer();
        container.addEventListener('scroll', () => this.update(true, true));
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
        // First rows of entries drawn without reading the layout, until they have been laid out
        // and measured; a row that leaves the document first is let go with its drawing.
        this.unmeasured = new Map();
        this.rowObserver = null;
        if (typeof ResizeObserver === 'function') {
            this.rowObserver = new ResizeObserver(() => this.measureNew());
            const head = tbody.parentElement?.tHead ?? null;
            const observer = new ResizeObserver(() => {
                // Called after layout: these reads cost nothing.
                const width = this.container.clientWidth;
                const headHeight = head ? head.offsetHeight : 0;
                this.readGeometry();
                if (width === this.lastWidth && headHeight === this.lastHeadHeight) return;
                this.lastWidth = width;
                this.lastHeadHeight = headHeight;
                // Wrapping changes with the width, and every height with the font (which the
                // header's height follows), so every stored height is stale.
                this.heights.clear();
                this.kinds = newKinds();
                this.refreshEstimates();
                this.generation += 1;
                this.update(true, true);
            });
            observer.observe(container);
            if (head) observer.observe(head);
            // The banner above the table moves the table body when it shows or hides.
            for (const child of container.children) if (!child.contains(tbody)) observer.observe(child);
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
        this.entryOf = new Map(entries.map((entry) => [entry.alert, entry]));
        for (const alert of this.heights.keys()) if (!this.entryOf.has(alert)) this.heights.delete(alert);
        this.flashing.clear();
        for (const entry of entries) if (entry.isNew) this.flashing.add(entry);
        this.drawn.clear();
        this.refreshEstimates();
        this.generation += 1;
        this.update(false, true);
    }

    // What one batch changed, in one drawing: the entries of alerts that left the page's list go,
    // the rows of `redrawn` alerts are drawn again where they stand for what changed in their
    // records (news marks: neither the order nor any other row changes, and their heights are
    // measured anew), and `added` entries go on top, newest first. Like rows inserted into a plain
    // table, those move what is below by their height.
    applyBatch(added, gone, redrawn) {
        let changed = this.dropEntries(gone);
        for (const alert of redrawn) {
            const entry = this.entryOf.get(alert);
            if (!entry) continue;
            this.addToTotal(entry, -1);
            this.heights.delete(alert);
            entry.heightGeneration = -1;
            this.addToTotal(entry, 1);
            this.drawn.delete(entry);
            changed = true;
        }
        if (added.length > 0) {
            this.refreshEstimatesAtTop();
            for (const entry of added) {
                this.entryOf.set(entry.alert, entry);
                this.addToTotal(entry, 1);
                if (entry.isNew) this.flashing.add(entry);
            }
            this.entries = added.concat(this.entries);
            changed = true;
        }
        if (changed) this.update(false, false);
    }

    // Takes the entries of `gone` alerts out of the list; returns whether there were any. The cap
    // drops the oldest alerts, which are at the end unless the table is sorted otherwise.
    dropEntries(gone) {
        const leaving = new Set();
        for (const alert of gone) {
            const entry = this.entryOf.get(alert);
            if (entry) leaving.add(entry);
        }
        if (leaving.size === 0) return false;
        for (const entry of leaving) {
            this.entryOf.delete(entry.alert);
            this.heights.delete(entry.alert);
            this.flashing.delete(entry);
            this.addToTotal(entry, -1);
        }
        let left = leaving.size;
        while (left > 0 && leaving.has(this.entries[this.entries.length - 1])) {
            this.entries.pop();
            left -= 1;
        }
        if (left > 0) this.entries = this.entries.filter((entry) => !leaving.has(entry));
        return true;
    }

    addToTotal(entry, sign) {
        if (this.totalGeneration === this.generation) this.total += sign * this.heightOf(entry);
    }

    totalHeight() {
        if (this.totalGeneration !== this.generation) {
            let total = 0;
            for (const entry of this.entries) total += this.heightOf(entry);
            this.total = total;
            this.totalGeneration = this.generation;
        }
        return this.total;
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

    slotOf(entry) {
        return entry.count > 1 ? 'grouped' : 'plain';
    }

    // Heights are read for the entries drawn and above them at each drawing, so each entry keeps
    // its own until the estimates change (`generation`).
    heightOf(entry) {
        if (entry.heightGeneration === this.generation) return entry.height;
        const known = this.heights.get(entry.alert);
        const slot = this.slotOf(entry);
        if (known && known[slot] !== undefined) return this.keepHeight(entry, known[slot]);
        return this.keepHeight(entry, this.estimates[this.kindOf(entry)]);
    }

    isMeasured(entry) {
        return this.heights.get(entry.alert)?.[this.slotOf(entry)] !== undefined;
    }

    keepHeight(entry, height) {
        entry.height = height;
        entry.heightGeneration = this.generation;
        return height;
    }

    remember(entry, height) {
        const slot = this.slotOf(entry);
        let known = this.heights.get(entry.alert);
        if (!known) {
            known = {};
            this.heights.set(entry.alert, known);
        }
        if (known[slot] === undefined) this.kinds[this.kindOf(entry)].add(height);
        known[slot] = height;
        const listed = this.entryOf.get(entry.alert) === entry;
        if (listed) this.addToTotal(entry, -1);
        this.keepHeight(entry, height);
        if (listed) this.addToTotal(entry, 1);
    }

    // Takes the estimates from what has been measured; returns whether one changed. Every entry
    // estimated so far changes height with it, those above the view too.
    refreshEstimates() {
        let changed = false;
        for (const kind of [2, 3]) {
            const estimate = this.kinds[kind].estimate();
            if (estimate === this.estimates[kind]) continue;
            this.estimates[kind] = estimate;
            changed = true;
        }
        if (changed) this.generation += 1;
        return changed;
    }

    // Estimates change where no estimated row lies above the drawn ones, so that the rows in
    // view do not move for them: at the top of the table (and at full drawings).
    refreshEstimatesAtTop() {
        const viewHeight = Math.max(this.clientHeight, 300);
        if (this.viewTop - kDrawnAbove * viewHeight <= 0) this.refreshEstimates();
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
        this.letGoUnmeasured();
        this.showingEmpty = true;
        // The short table cannot be scrolled: the view is back at its top.
        this.viewTop = -this.bodyOffset;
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
    // `measure`: read the layout as the rows are drawn; without it (adding alerts) nothing is read.
    update(keepView, measure) {
        if (this.entries.length === 0) {
            this.showEmpty();
            return;
        }
        if (!measure && this.geometryKnown) {
            this.showingEmpty = false;
            this.drawWindow(false);
            return;
        }
        const anchor = keepView && !this.showingEmpty && this.container.scrollTop > 0 ? this.findAnchor() : null;
        this.showingEmpty = false;
        for (let pass = 0; pass < 3; pass += 1) {
            const covered = this.drawWindow(true);
            if (anchor) this.restoreAnchor(anchor);
            if (covered) break;
        }
        if (anchor) this.readGeometry();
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

    readGeometry() {
        const box = this.container.getBoundingClientRect();
        this.boxTop = box.top;
        this.viewTop = box.top - this.tbody.getBoundingClientRect().top;
        this.bodyOffset = this.container.scrollTop - this.viewTop;
        this.clientHeight = this.container.clientHeight;
        this.geometryKnown = true;
    }

    // Draws the entries in and around the view; returns whether the drawn rows cover the view.
    // With `measure` it reads where the view is and measures what it drew; without, it takes the
    // view's place from the last reading and every height from what is known.
    drawWindow(measure) {
        const entries = this.entries;
        if (measure) this.readGeometry();
        const viewHeight = Math.max(this.clientHeight, 300);
        const viewTop = this.viewTop;
        const from = viewTop - kDrawnAbove * viewHeight;
        const to = viewTop + (1 + kDrawnBelow + (measure ? 0 : kDrawnSlack)) * viewHeight;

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
        this.setSpacer(this.bottomSpacer, this.totalHeight() - y);
        placeChildren(this.tbody, [this.topSpacer, ...rows, this.bottomSpacer]);
        this.letGoUnmeasured();
        if (!measure) {
            this.placeUnmeasured(first, last, firstTop);
            return true;
        }

        // Measure what was drawn, all reads together: each entry runs from its first row to the
        // next entry's.
        const boxTop = this.boxTop;
        const drawnBottom = rows.length ? rows[rows.length - 1].getBoundingClientRect().bottom : 0;
        const drawnTop = rows.length ? rows[0].getBoundingClientRect().top : 0;
        let next = drawnBottom;
        const shownBottom = boxTop + this.clientHeight;
        const outOfView = [];
        for (let i = last; i >= first; i -= 1) {
            const entryRows = drawn.get(entries[i]);
            if (entryRows.length === 0) {
                this.remember(entries[i], 0);
                continue;
            }
            const top = entryRows[0].getBoundingClientRect().top;
            this.remember(entries[i], Math.max(0, next - top));
            if (entries[i].isNew && (next <= boxTop || top >= shownBottom)) outOfView.push(entries[i]);
            next = top;
        }
        // A highlight out of view would only keep the page repainting: it is dropped, after all
        // reads, since a write among them would lay the table out again.
        for (const entry of outOfView) this.unflash(entry);
        // Drawn from the first entry, nothing estimated lies above: the estimates may follow what
        // was just measured, which moves only what is below the drawn rows.
        if (first === 0) this.refreshEstimates();
        let end = firstTop;
        for (let i = first; i <= last; i += 1) end += this.heightOf(entries[i]);
        this.setSpacer(this.bottomSpacer, this.totalHeight() - end);

        const coversTop = first === 0 || drawnTop <= boxTop - kDrawnAbove * viewHeight + 1;
        const coversBottom = last === entries.length - 1 || drawnBottom >= boxTop + (1 + kDrawnBelow) * viewHeight - 1;
        return coversTop && coversBottom;
    }

    // After a drawing that read nothing: highlights out of view are dropped by the heights known,
    // and entries not measured yet are measured once laid out.
    placeUnmeasured(first, last, firstTop) {
        const viewBottom = this.viewTop + this.clientHeight;
        let top = firstTop;
        for (let i = first; i <= last; i += 1) {
            const entry = this.entries[i];
            const bottom = top + this.heightOf(entry);
            if (entry.isNew && (bottom <= this.viewTop || top >= viewBottom)) this.unflash(entry);
            top = bottom;
            if (this.isMeasured(entry)) continue;
            const rows = this.drawn.get(entry);
            if (rows.length === 0) {
                this.remember(entry, 0);
            } else if (this.rowObserver && !this.unmeasured.has(rows[0])) {
                this.unmeasured.set(rows[0], entry);
                this.rowObserver.observe(rows[0]);
            }
        }
    }

    // Rows waiting for their measurement that a drawing took out of the document are no longer
    // observed: they will not be laid out, and the observer would keep them.
    letGoUnmeasured() {
        for (const [row, entry] of this.unmeasured) {
            if (this.drawn.get(entry)?.[0] === row) continue;
            this.rowObserver.unobserve(row);
            this.unmeasured.delete(row);
        }
    }

    // The ResizeObserver's callback for rows drawn without reading the layout: they have just
    // been laid out, so the reads are free. It writes down their heights, which the spacers take
    // at the next drawing, unless the drawn rows turn out not to cover the view and its margins:
    // then the window is drawn again at once, before the frame is painted.
    measureNew() {
        const pending = new Set();
        for (const [row, entry] of this.unmeasured) {
            this.rowObserver.unobserve(row);
            pending.add(entry);
        }
        this.unmeasured.clear();
        if (pending.size === 0 || this.showingEmpty) return;
        const box = this.container.getBoundingClientRect();
        const shownBottom = box.top + this.container.clientHeight;
        const list = [...this.drawn].filter(([, rows]) => rows.length > 0 && rows[0].isConnected);
        const outOfView = [];
        let next = null;
        for (let i = list.length - 1; i >= 0; i -= 1) {
            const [entry, rows] = list[i];
            const top = rows[0].getBoundingClientRect().top;
            if (next === null) next = rows[rows.length - 1].getBoundingClientRect().bottom;
            if (pending.has(entry) && !this.isMeasured(entry)) {
                this.remember(entry, Math.max(0, next - top));
                // Estimated in view, it may have been drawn highlighted below it.
                if (entry.isNew && (next <= box.top || top >= shownBottom)) outOfView.push(entry);
            }
            next = top;
        }
        const covered = this.covers();
        for (const entry of outOfView) this.unflash(entry);
        if (!covered) this.update(false, true);
    }

    // Whether, as laid out now, the spacers keep out of the view and its margins: the drawn rows
    // cover them, or the table ends there.
    covers() {
        const box = this.container.getBoundingClientRect();
        const viewHeight = Math.max(this.container.clientHeight, 300);
        const shown = (spacer) => spacer.isConnected && spacer.style.display !== 'none';
        if (shown(this.topSpacer) &&
            this.topSpacer.getBoundingClientRect().bottom > box.top - kDrawnAbove * viewHeight + 1) return false;
        return !shown(this.bottomSpacer) ||
            this.bottomSpacer.getBoundingClientRect().top >= box.top + (1 + kDrawnBelow) * viewHeight - 1;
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

// What the current batch changed: whether everything must be drawn again, the alerts added since
// that was asked for (newest first) with those the cap dropped, and the alerts whose news marks
// changed.
let fullDrawing = false;
let added = [];
let gone = new Set();
let marked = new Set();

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
    const remarked = marked;
    fullDrawing = false;
    added = [];
    gone = new Set();
    marked = new Set();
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
    } else {
        // A news mark moves no alert: neither the filters nor any sort column read the news keys,
        // so only the rows of the marked alerts change.
        tableView.applyBatch(fresh, dropped, remarked);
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
    marked = new Set();
    atBatchEnd(drawBatch, Phase.Measure);
}

function alertsMarked(alerts) {
    for (const alert of alerts) marked.add(alert);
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
    subscribe(Topic.AlertsMarked, alertsMarked);
}
