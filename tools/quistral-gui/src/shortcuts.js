// The page-wide keys. Escape and Enter mean different things depending on what is open, and the
// things that may be open belong to other modules; each registers its handler for such a key here.
import { togglePause } from './alert-list.js';
import { bridge } from './bridge.js';
import { isDialogOpen } from './dialog-focus.js';
import { byId } from './dom.js';

// Ranks for Escape: lower ranks are asked first, so a context menu closes before the article
// dialog, and the article dialog before the settings dialog is toggled.
export const EscapeRank = Object.freeze({ ContextMenu: 10, ArticleDialog: 20, SettingsDialog: 30 });
// Enter has one taker: the news pane opens its selected article, when the focus is on nothing
// that takes Enter itself (see `takesOwnEnter`).
export const EnterRank = Object.freeze({ NewsArticle: 10 });

const keyHandlers = new Map();

// Registers `handler(event)` for a key (an `event.key` value such as "Escape" or "Enter"). On a
// press, the key's handlers are asked in ascending `rank`; the first that returns true takes the
// key and the others are not asked. Returns a function that takes the handler out again.
export function addKeyHandler(key, rank, handler) {
    const list = keyHandlers.get(key) ?? [];
    const entry = { rank, handler };
    list.push(entry);
    list.sort((a, b) => a.rank - b.rank);
    keyHandlers.set(key, list);
    return () => {
        const at = list.indexOf(entry);
        if (at >= 0) list.splice(at, 1);
    };
}

function offerKey(event) {
    for (const { handler } of [...(keyHandlers.get(event.key) ?? [])]) {
        try {
            if (handler(event) === true) return;
        } catch (error) {
            console.error(`Failed to handle ${event.key}:`, error);
        }
    }
}

// The Group box owns grouping; flipping it as a click would and announcing the change lets the
// table follow through the box's own handler.
export function toggleGrouping() {
    const box = byId('group-alerts');
    box.checked = !box.checked;
    box.dispatchEvent(new Event('change', { bubbles: true }));
}

function sendQuietly(command) {
    bridge.invoke(command).catch(() => {});
}

// Typing into a field must never pause the table or flip grouping; buttons, choice lists and
// the news list do not count as typing.
function typingTarget(target) {
    return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
}

// Controls that act on Enter themselves: a button presses, a link follows, a field submits its
// form, a choice list or box answers as it does, a sortable header sorts. Enter on one of them is
// theirs alone, whatever is selected elsewhere. The news list is focusable too but is where the
// selected article lives, so Enter there opens it.
const kTakesEnter = 'a[href], button, input, select, textarea, summary, [tabindex]';

function takesOwnEnter(target) {
    if (!(target instanceof Element) || target.closest('#news-list')) return false;
    return target.closest(kTakesEnter) !== null;
}

export function handleKey(event) {
    if (typingTarget(event.target)) return;
    const letter = event.key.length === 1 ? event.key.toLowerCase() : '';
    if (event.ctrlKey && event.shiftKey && (letter === 'd' || letter === 'i')) {
        event.preventDefault();
        sendQuietly('open_devtools');
    } else if (event.key === 'Escape') {
        offerKey(event);
    } else if (event.ctrlKey && letter === 'w') {
        event.preventDefault();
        sendQuietly('close_window');
    } else if (isDialogOpen()) {
        // The page behind an open dialog takes no keys: Space presses the dialog's button rather
        // than pausing the table, and Enter opens no article. Escape closes the dialog, and the
        // window's own keys above still work.
    } else if (event.key === ' ') {
        event.preventDefault();
        togglePause();
    } else if (letter === 'g') {
        event.preventDefault();
        toggleGrouping();
    } else if (event.key === 'Enter' && !takesOwnEnter(event.target)) {
        offerKey(event);
    }
}

export function wireControls() {
    document.addEventListener('keydown', handleKey);
}
