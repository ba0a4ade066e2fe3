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

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The news pane leaves the flexible layout at a width in pixels; the pattern pane keeps its
// flexible share and so takes whatever the window gains or loses later.
function fixNewsWidth(newsPane, newsWidth) {
    newsPane.style.flex = 'none';
    newsPane.style.width = `${newsWidth}px`;
}

function measureSizes() {
    const panes = byId('bottom-panes');
    const newsPane = byId('news-pane');
    const width = panes.clientWidth;
    const patternWidth = width - newsPane.offsetWidth - kHandleWidth;
    return {
        height: Math.round(panes.offsetHeight),
        ratio: patternWidth / (width - kHandleWidth),
    };
}

async function saveSizes() {
    const { height, ratio } = measureSizes();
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
    if (isNumber(height) && height !== 0) panes.style.height = `${height}px`;
    const ratio = settings.pattern_pane_ratio;
    // A share outside (0, 1) would leave one pane with no width at all.
    if (isNumber(ratio) && ratio > 0 && ratio < 1) {
        const width = panes.clientWidth;
        const patternWidth = (width - kHandleWidth) * ratio;
        fixNewsWidth(byId('news-pane'), width - patternWidth - kHandleWidth);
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
            startNewsWidth: newsPane.offsetWidth,
        };
        handles[kind].classList.add('dragging');
        document.body.style.cursor = cursor;
        document.body.style.userSelect = 'none';
    };

    const move = (event) => {
        if (!drag) return;
        if (drag.kind === 'height') {
            const height = clamp(drag.startHeight + (drag.startY - event.clientY), kMinHeight, kMaxHeight);
            panes.style.height = `${height}px`;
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
