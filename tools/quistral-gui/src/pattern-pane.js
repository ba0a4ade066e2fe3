// The pattern pane: the pattern feed's badge.
import { bridge } from './bridge.js';
import { byId, setPaneBadge } from './dom.js';
import { state, subscribe, Topic } from './store.js';

export function setPatternConnectionStatus(connected) {
    setPaneBadge('pattern-connection-status', connected);
}

export async function loadConnectionStatus() {
    setPatternConnectionStatus(await bridge.invoke('get_pattern_connection_status'));
}

function takeOverSettings(settings) {
    state.filterPatternsBySymbol = settings.filter_patterns_by_symbol !== false;
    byId('filter-patterns-by-symbol').checked = state.filterPatternsBySymbol;
}

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
    subscribe('pattern-connection-status', setPatternConnectionStatus);
}
