// Muted symbols: their alerts leave the table but still count everywhere else. Mutes last until
// the page is closed.
import { byId } from './dom.js';
import { publish, state, Topic } from './store.js';

function mutesChanged() {
    updateUnmuteButtonVisibility();
    publish(Topic.SymbolsChanged);
    publish(Topic.ViewChanged);
}

export function muteSymbol(symbol) {
    state.mutedSymbols.add(symbol);
    mutesChanged();
}

export function unmuteSymbol(symbol) {
    state.mutedSymbols.delete(symbol);
    mutesChanged();
}

export function unmuteAllSymbols() {
    state.mutedSymbols.clear();
    mutesChanged();
}

export function updateUnmuteButtonVisibility() {
    const button = byId('unmute-all-btn');
    const n = state.mutedSymbols.size;
    button.style.display = n > 0 ? 'inline-block' : '';
    if (n > 0) button.textContent = `Unmute (${n})`;
}

export function wireControls() {
    byId('unmute-all-btn').addEventListener('click', unmuteAllSymbols);
}
