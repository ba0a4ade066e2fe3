// The context menu of a symbol, opened by a right-click on an alert row, a symbol of the sidebar
// or a pattern: mute, chart page, copy and the pattern watchlist. The web view's own menu (whose
// Reload would restart the page) never opens over the page.
import { bridge, openTradingView } from './bridge.js';
import { byId } from './dom.js';
import { muteSymbol, unmuteSymbol } from './mutes.js';
import { state } from './store.js';

const kFeedbackMs = 1000;
const kAddText = 'Add to Pattern Watchlist';
const kRemoveText = 'Remove from Pattern Watchlist';

const menu = () => byId('context-menu');
const isOpen = () => !menu().classList.contains('hidden');

// Opens at the pointer, moved left or up where it would cross the window's edge. The menu is
// measured at the window's top left corner first: placed near the right edge, its width would
// shrink to the room left there, squeezing its items onto two lines.
export function showContextMenu(x, y, symbol) {
    state.contextMenuSymbol = symbol;
    byId('ctx-mute').textContent = state.mutedSymbols.has(symbol) ? 'Unmute Symbol' : 'Mute Symbol';
    const watched = state.patternAlerts.some((pattern) => pattern?.symbol === symbol);
    byId('ctx-add-pattern').style.display = watched ? 'none' : '';
    byId('ctx-remove-pattern').style.display = watched ? '' : 'none';
    const box = menu();
    box.style.left = '0px';
    box.style.top = '0px';
    box.classList.remove('hidden');
    const { width, height } = box.getBoundingClientRect();
    const maxLeft = document.documentElement.clientWidth - width;
    const maxTop = document.documentElement.clientHeight - height;
    box.style.left = `${Math.max(0, Math.min(x, maxLeft))}px`;
    box.style.top = `${Math.max(0, Math.min(y, maxTop))}px`;
}

export function hideContextMenu() {
    menu().classList.add('hidden');
    state.contextMenuSymbol = null;
}

async function copySymbol(symbol) {
    try {
        await navigator.clipboard.writeText(String(symbol));
    } catch (error) {
        console.error('Failed to copy symbol:', error);
    }
}

// The item shows how the command went for a second, then its own text again.
async function watchlistCommand(item, command, symbol, texts) {
    try {
        const answer = await bridge.invoke(command, { symbol });
        console.log(answer);
        item.textContent = texts.done;
    } catch (error) {
        console.error(texts.failure, error);
        item.textContent = 'Failed!';
    }
    setTimeout(() => {
        item.textContent = texts.idle;
    }, kFeedbackMs);
}

const kItems = {
    'ctx-mute': (symbol) => (state.mutedSymbols.has(symbol) ? unmuteSymbol(symbol) : muteSymbol(symbol)),
    'ctx-tradingview': (symbol) => {
        openTradingView(symbol);
    },
    'ctx-copy': copySymbol,
    'ctx-add-pattern': (symbol) => watchlistCommand(byId('ctx-add-pattern'), 'add_to_pattern_watchlist', symbol,
        { done: 'Added!', failure: 'Failed to add symbol to pattern watchlist:', idle: kAddText }),
    'ctx-remove-pattern': (symbol) => watchlistCommand(byId('ctx-remove-pattern'), 'remove_from_pattern_watchlist',
        symbol, { done: 'Removed!', failure: 'Failed to remove symbol from pattern watchlist:', idle: kRemoveText }),
};

export function attach() {
    // Where no part of the page opens its own menu, none opens at all.
    document.addEventListener('contextmenu', (event) => event.preventDefault());
}

export function wireControls() {
    for (const [id, action] of Object.entries(kItems)) {
        byId(id).addEventListener('click', async (event) => {
            event.stopPropagation();
            const symbol = state.contextMenuSymbol;
            if (symbol !== null) await action(symbol);
            // A menu opened for another symbol meanwhile stays open.
            if (state.contextMenuSymbol === symbol) hideContextMenu();
        });
    }
    document.addEventListener('click', (event) => {
        if (event.button === 0 && isOpen() && !menu().contains(event.target)) hideContextMenu();
    });
    // Escape closes an open menu before any other use of the key.
    window.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape' || !isOpen()) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        hideContextMenu();
    }, true);
}
