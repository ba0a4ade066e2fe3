// The sidebar's type and tier pills and the float limit.
import { byId } from './dom.js';
import { isNumber } from './format.js';
import { saveSettings } from './settings.js';
import { state, subscribe, Topic } from './store.js';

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

function takeOverSettings(settings) {
    for (const [flag, key, id] of kFilterKeys) {
        state.filters[flag] = settings[key] !== false;
        byId(id).checked = state.filters[flag];
    }
    const maxFloat = isNumber(settings.max_float_filter) ? settings.max_float_filter : 0;
    state.filters.max_float = maxFloat;
    for (const radio of document.querySelectorAll('input[name="float-filter"]')) {
        if (Number(radio.value) === maxFloat) radio.checked = true;
    }
}

// The filter auto-save: the settings with every filter the page holds. Nothing is sent before
// the settings are known, so that no built-in value overwrites the stored ones.
export async function saveFilterSettings() {
    const outcome = await saveSettings((base) => {
        if (!base) return null;
        const settings = { ...base };
        for (const [flag, key] of kFilterKeys) settings[key] = state.filters[flag];
        settings.float_color_scheme = state.colorSchemes.float;
        settings.volume_color_scheme = state.colorSchemes.volume;
        settings.filter_news_by_symbol = state.filterNewsBySymbol;
        settings.filter_patterns_by_symbol = state.filterPatternsBySymbol;
        settings.max_float_filter = state.filters.max_float;
        return settings;
    });
    if (!outcome.ok && !outcome.skipped) console.error('Failed to save filter settings:', outcome.error);
}

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
}
