// A dialog holds the keyboard while it is open: it takes the focus, Tab and Shift+Tab go round its
// own controls only, and when it closes the focus goes back to where it was before it opened.
// The page-wide keys ask `isDialogOpen` and leave the page behind alone meanwhile.

const kFocusable = [
    'a[href]', 'button:not([disabled])', 'input:not([disabled]):not([type=hidden])',
    'select:not([disabled])', 'textarea:not([disabled])', '[tabindex]:not([tabindex="-1"])',
].join(',');

// Open dialogs, the topmost last, each with the element that had the focus when it opened.
const openDialogs = [];
let wired = false;

const topDialog = () => openDialogs.at(-1)?.dialog ?? null;

export const isDialogOpen = () => openDialogs.length > 0;

// The focus lands on the dialog's box at opening, or on the part the dialog marks for it (the
// article's text, so that the arrows, Page Up and Down, Space, Home and End scroll it as the web
// view scrolls whatever has the focus). Neither is a text field, so Escape still closes the
// dialog; and as the box can hold the focus, a click on its plain text leaves the focus inside.
function landing(dialog) {
    const box = dialog.querySelector('.modal-content') ?? dialog;
    if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
    return dialog.querySelector('[data-dialog-landing]') ?? box;
}

function controls(dialog) {
    return [...dialog.querySelectorAll(kFocusable)].filter((e) => e.getClientRects().length > 0);
}

// WebKitGTK reports Shift+Tab as the toolkit's "left tab" key, whose `key` reads "Unidentified";
// its `code` still names the Tab key, which is what both directions are known by here.
const isTab = (event) => event.code === 'Tab' || event.key === 'Tab';

function cycleFocus(event) {
    const dialog = topDialog();
    if (!dialog || !isTab(event) || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    const list = controls(dialog);
    if (list.length === 0) {
        landing(dialog).focus();
        return;
    }
    const at = list.indexOf(document.activeElement);
    const step = event.shiftKey ? -1 : 1;
    let next;
    if (at < 0) next = event.shiftKey ? list.length - 1 : 0;
    else next = (at + step + list.length) % list.length;
    list[next].focus();
}

// Focus that reaches the page behind (a script, a click that got through) is taken back.
function keepFocusInside(event) {
    const dialog = topDialog();
    if (dialog && event.target instanceof Node && !dialog.contains(event.target)) landing(dialog).focus();
}

function wire() {
    if (wired) return;
    wired = true;
    document.addEventListener('keydown', cycleFocus, true);
    document.addEventListener('focusin', keepFocusInside);
}

// To be called once the dialog is shown.
export function dialogOpened(dialog) {
    wire();
    if (openDialogs.some((entry) => entry.dialog === dialog)) return;
    openDialogs.push({ dialog, returnTo: document.activeElement });
    landing(dialog).focus({ preventScroll: true });
}

const canTakeFocus = (node) => node instanceof HTMLElement && node.isConnected &&
    node.getClientRects().length > 0 && node !== document.body;

// To be called once the dialog is hidden.
export function dialogClosed(dialog) {
    const at = openDialogs.findIndex((entry) => entry.dialog === dialog);
    if (at < 0) return;
    const [{ returnTo }] = openDialogs.splice(at, 1);
    // A dialog below the top one closing leaves the focus where it is, in the top one.
    if (at < openDialogs.length) return;
    const below = topDialog();
    if (canTakeFocus(returnTo) && (!below || below.contains(returnTo))) {
        returnTo.focus({ preventScroll: true });
    } else if (below) {
        landing(below).focus({ preventScroll: true });
    } else if (dialog.contains(document.activeElement)) {
        document.activeElement.blur();
    }
}
