// What the table shows and in which order: the sidebar's type and tier pills and float limit with
// the banner above the table, the header's time range, the sortable column headers and the Group
// box. The pills and the float limit are saved with the settings at each change.
import { byId } from './dom.js';
import { floatBannerText, isNumber } from './format.js';
import { saveSettings } from './settings.js';
import { atBatchEnd, publish, state, subscribe, Topic } from './store.js';

// Filter flag, settings key and checkbox of each pill.
export const kFilterKeys = [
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

const floatRadios = () => document.querySelectorAll('input[name="float-filter"]');

function takeOverSettings(settings) {
    for (const [flag, key, id] of kFilterKeys) {
        state.filters[flag] = settings[key] !== false;
        byId(id).checked = state.filters[flag];
    }
    const maxFloat = isNumber(settings.max_float_filter) ? settings.max_float_filter : 0;
    state.filters.max_float = maxFloat;
    for (const radio of floatRadios()) {
        if (Number(radio.value) === maxFloat) radio.checked = true;
    }
}

// The page's part of the settings: everything the sidebar and the panes' Filter boxes decide.
export function withFilterState(base) {
    const settings = { ...base };
    for (const [flag, key] of kFilterKeys) settings[key] = state.filters[flag];
    settings.float_color_scheme = state.colorSchemes.float;
    settings.volume_color_scheme = state.colorSchemes.volume;
    settings.filter_news_by_symbol = state.filterNewsBySymbol;
    settings.filter_patterns_by_symbol = state.filterPatternsBySymbol;
    settings.max_float_filter = state.filters.max_float;
    return settings;
}

// Nothing is saved before the page has read the settings once: a save from the page's built-in
// values alone would overwrite what the user stored. A save that still waits for its turn reads
// the filters when it goes out, so further changes meanwhile join it.
let saveWaiting = false;

export async function saveFilterSettings() {
    if (saveWaiting) return;
    saveWaiting = true;
    const outcome = await saveSettings((base) => {
        saveWaiting = false;
        return base ? withFilterState(base) : null;
    });
    if (!outcome.ok && !outcome.skipped) console.error('Failed to save filter settings:', outcome.error);
}

function filtersChanged() {
    publish(Topic.ViewChanged);
    saveFilterSettings();
}

function setFloatLimit(maxFloat) {
    state.filters.max_float = maxFloat;
    for (const radio of floatRadios()) radio.checked = Number(radio.value) === maxFloat;
}

function setAllFilters(on) {
    for (const [flag, , id] of kFilterKeys) {
        state.filters[flag] = on;
        byId(id).checked = on;
    }
    setFloatLimit(0);
    filtersChanged();
}

export const selectAllFilters = () => setAllFilters(true);
export const clearAllFilters = () => setAllFilters(false);

export function updateFilterBanner() {
    const banner = byId('active-filter-banner');
    const limit = state.filters.max_float;
    if (!(limit > 0) || state.bannerDismissed) {
        banner.classList.add('hidden');
        return;
    }
    let hidden = 0;
    for (const alert of state.alerts) if (isNumber(alert.float_shares) && alert.float_shares > limit) hidden += 1;
    byId('filter-banner-text').textContent = floatBannerText(limit, hidden);
    banner.classList.remove('hidden');
}

export function updateSortIndicators() {
    for (const th of document.querySelectorAll('th.sortable')) {
        const current = th.dataset.sort === state.sortColumn;
        th.classList.toggle('sorted', current);
        th.classList.toggle('desc', current && state.sortDirection === 'desc');
    }
}

export function handleSortClick(column) {
    if (state.sortColumn === column) {
        state.sortDirection = state.sortDirection === 'desc' ? 'asc' : 'desc';
    } else {
        state.sortColumn = column;
        state.sortDirection = 'desc';
    }
    updateSortIndicators();
    publish(Topic.ViewChanged);
}

// Flips the grouped view; the G key calls it as well as the Group box.
export function toggleGrouping() {
    state.groupingEnabled = !state.groupingEnabled;
    byId('group-alerts').checked = state.groupingEnabled;
    publish(Topic.ViewChanged);
}

function setTimeRange(button) {
    for (const other of document.querySelectorAll('.time-btn')) other.classList.toggle('active', other === button);
    state.timeRangeMinutes = Number(button.dataset.range) || 0;
    publish(Topic.ViewChanged);
}

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
    const bannerChanged = () => atBatchEnd(updateFilterBanner);
    subscribe(Topic.TableRendered, bannerChanged);
    // New alerts are not followed by a full drawing, but the banner counts them at once.
    subscribe(Topic.AlertsAdded, bannerChanged);
}

export function wireControls() {
    for (const [flag, , id] of kFilterKeys) {
        byId(id).addEventListener('change', (event) => {
            state.filters[flag] = event.target.checked;
            filtersChanged();
        });
    }
    for (const radio of floatRadios()) {
        radio.addEventListener('change', () => {
            state.filters.max_float = Number(radio.value);
            state.bannerDismissed = false;
            filtersChanged();
        });
    }
    byId('filters-all-btn').addEventListener('click', selectAllFilters);
    byId('filters-clear-btn').addEventListener('click', clearAllFilters);
    byId('filter-banner-clear').addEventListener('click', () => {
        state.bannerDismissed = false;
        setFloatLimit(0);
        filtersChanged();
    });
    byId('filter-banner-dismiss').addEventListener('click', () => {
        state.bannerDismissed = true;
        byId('active-filter-banner').classList.add('hidden');
    });
    for (const button of document.querySelectorAll('.time-btn')) {
        button.addEventListener('click', () => setTimeRange(button));
    }
    for (const th of document.querySelectorAll('th.sortable')) {
        th.addEventListener('click', () => handleSortClick(th.dataset.sort));
        // A header reached with Tab sorts on Enter, as a button would on a click.
        th.addEventListener('keydown', (event) => {
            if (event.key === 'Enter' && !event.repeat) handleSortClick(th.dataset.sort);
        });
    }
    updateSortIndicators();
    byId('group-alerts').addEventListener('change', (event) => {
        if (event.target.checked !== state.groupingEnabled) toggleGrouping();
    });
}
