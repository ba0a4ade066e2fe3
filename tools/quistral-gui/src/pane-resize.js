// The two drag handles: one sets the bottom panes' height, the other splits their width between
// the pattern and the news pane. Sizes are saved at the end of each drag and restored at start.
import { byId } from './dom.js';
import { isNumber } from './format.js';
import { saveSettings } from './settings.js';
import { state } from './store.js';

const kHandleWidth = 4;
const kMinHeight = 100;
const kMaxHeight = 600;
const kMinPaneWidth = 100;
// A low window keeps this much of the alert table above the panes, its header and about a row
// (the style sheet's least height of the main area); the panes give way first.
const kMinMainHeight = 80;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The sizes the user asked for, by a drag or from the stored settings. A smaller window may show
// less (the style sheet lets the news pane and then the panes' height give way, so that neither
// pane nor the table drops under its least size); these stay what is saved, and what the panes
// return to when the window grows again. null: the style sheet's own size.
const wanted = { height: null, newsWidth: null, ratio: null };

// The news pane leaves the flexible layout at a width in pixels; the pattern pane keeps its
// flexible share and so takes whatever the window gains or loses later. The news pane may still
// shrink: when the window leaves the pattern pane less than its least width, the news pane gives
// way down to its own.
function fixNewsWidth(newsPane, newsWidth) {
    wanted.newsWidth = newsWidth;
    newsPane.style.flex = `0 1 ${newsWidth}px`;
    newsPane.style.width = `${newsWidth}px`;
}

function setHeight(panes, height) {
    wanted.height = height;
    panes.style.height = `${height}px`;
}

function measureSizes() {
    const panes = byId('bottom-panes');
    const newsPane = byId('news-pane');
    const width = panes.clientWidth;
    const patternWidth = width - newsPane.offsetWidth - kHandleWidth;
    const newsAsWanted = wanted.newsWidth === null || Math.abs(newsPane.offsetWidth - wanted.newsWidth) < 1;
    return {
        height: wanted.height ?? Math.round(panes.offsetHeight),
        // A news pane squeezed by a small window would save a share the user never chose.
        ratio: newsAsWanted || wanted.ratio === null ? patternWidth / (width - kHandleWidth) : wanted.ratio,
    };
}

// The tallest the panes may be now: the main area above them keeps its least height.
function heightThatFits(panes) {
    const main = panes.parentElement.querySelector('.main-content');
    if (!main) return kMaxHeight;
    return panes.offsetHeight + main.offsetHeight - kMinMainHeight;
}

async function saveSizes() {
    const { height, ratio } = measureSizes();
    wanted.ratio = ratio;
    const outcome = await saveSettings((base) => ({
        ...base,
        bottom_panes_height: height,
        pattern_pane_ratio: ratio,
    }));
    if (!outcome.ok && !outcome.skipped) {
        console.error('Failed to save resize settings:', outcome.error);
    }
}

function applySavedSizes(settings) {
    const panes = byId('bottom-panes');
    const height = settings.bottom_panes_height;
    if (isNumber(height) && height !== 0) setHeight(panes, height);
    const ratio = settings.pattern_pane_ratio;
    // A share outside (0, 1) would leave one pane with no width at all.
    if (isNumber(ratio) && ratio > 0 && ratio < 1) {
        const width = panes.clientWidth;
        const patternWidth = (width - kHandleWidth) * ratio;
        fixNewsWidth(byId('news-pane'), width - patternWidth - kHandleWidth);
        wanted.ratio = ratio;
    }
}

export function setupResizeHandles() {
    const panes = byId('bottom-panes');
    const newsPane = byId('news-pane');
    const handles = { height: byId('resize-handle-h'), width: byId('resize-handle-v') };
    let drag = null;

    const begin = (kind, cursor) => (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        // Captured, the pointer's release reaches the handle even outside the window, so a drag
        // cannot stay on after the button is up.
        handles[kind].setPointerCapture?.(event.pointerId);
        drag = {
            kind,
            startX: event.clientX,
            startY: event.clientY,
            startHeight: panes.offsetHeight,
            maxHeight: Math.max(kMinHeight, Math.min(kMaxHeight, heightThatFits(panes))),
            startNewsWidth: newsPane.offsetWidth,
        };
        handles[kind].classList.add('dragging');
        document.body.style.cursor = cursor;
        document.body.style.userSelect = 'none';
    };

    const move = (event) => {
        if (!drag) return;
        if (drag.kind === 'height') {
            const height = clamp(drag.startHeight + (drag.startY - event.clientY), kMinHeight, drag.maxHeight);
            setHeight(panes, height);
            return;
        }
        const newsWidth = Math.max(kMinPaneWidth, drag.startNewsWidth - (event.clientX - drag.startX));
        const patternWidth = panes.clientWidth - newsWidth - kHandleWidth;
        if (patternWidth >= kMinPaneWidth) fixNewsWidth(newsPane, newsWidth);
    };

    const end = () => {
        if (!drag) return;
        drag = null;
        for (const handle of Object.values(handles)) handle.classList.remove('dragging');
        document.body.style.cursor = '';
        document.body.style.userSelect = '';
        saveSizes();
    };

    handles.height.addEventListener('pointerdown', begin('height', 'ns-resize'));
    handles.width.addEventListener('pointerdown', begin('width', 'ew-resize'));
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', end);
    document.addEventListener('pointercancel', end);

    if (state.currentSettings) applySavedSizes(state.currentSettings);
}

export const wireControls = setupResizeHandles;
