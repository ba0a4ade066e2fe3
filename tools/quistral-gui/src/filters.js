// The sidebar's type and tier pills and the float limit.
import { byId } from './dom.js';
import { isNumber } from './format.js';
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

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
}
