// The flash of a new row or item: rgba(59, 130, 246, 0.3) fading to transparent over its second,
// ease-out. It fades in five equal steps of its alpha, each taken where the ease-out curve passes
// halfway between two of them, so that an item is repainted five times rather than at every
// frame (in software, where there is no GL compositing). One timer takes the steps of everything
// flashing: a CSS animation in steps costs WebKit about twice the frames, since it wakes the
// page on either side of each step. An item shows the step its `data-flash` names
// (styles/flash.css); `new-row` without it is the flash's first colour, held.
//
// This module imports nothing: the benchmark's bare window loads it as a plain script.

// How long a highlight lasts.
export const kHighlightMs = 1000;

// When each step is taken, in milliseconds after the flash started. The last one is transparent.
const kFlashStepsMs = [61, 194, 342, 514, 740];

// Elements with steps still to take, and when each one's flash started (Date.now()).
const fading = new Map();
let stepTimer = null;
let stepTimerDueAt = Infinity;

function stepAt(elapsedMs) {
    let step = 0;
    while (step < kFlashStepsMs.length && elapsedMs >= kFlashStepsMs[step]) step += 1;
    return step;
}

// Sets every fading element to its step and arms the timer for the next one due. An element that
// left the document is forgotten: one drawn again gets a flash of its own. `fromTimer`: a step
// the timer took. Nothing here reads a style: WebKit would restyle the whole document for it,
// and the panes' items, styled by their container's size, are restyled only once what a batch
// has just added is laid out, so the read would force a layout that the next frame does anyway.
function takeSteps(fromTimer) {
    const now = Date.now();
    let nextDueAt = Infinity;
    for (const [element, since] of fading) {
        const step = stepAt(now - since);
        const value = String(step);
        if (element.dataset.flash !== value) element.dataset.flash = value;
        if (step === kFlashStepsMs.length || (fromTimer && !element.isConnected)) {
            fading.delete(element);
        } else {
            nextDueAt = Math.min(nextDueAt, since + kFlashStepsMs[step]);
        }
    }
    if (nextDueAt === stepTimerDueAt) return;
    if (stepTimer !== null) clearTimeout(stepTimer);
    stepTimer = null;
    stepTimerDueAt = nextDueAt;
    if (nextDueAt === Infinity) return;
    stepTimer = setTimeout(() => {
        stepTimer = null;
        stepTimerDueAt = Infinity;
        takeSteps(true);
    }, Math.max(0, nextDueAt - now));
}

// Fades the highlight of `elements` (which carry `new-row`) as a flash that started at `since`:
// rows drawn again while their flash runs go on where it stands. They may not be in the document
// yet.
export function startFlash(elements, since = Date.now()) {
    for (const element of elements) fading.set(element, since);
    takeSteps(false);
}

// Takes the highlight off, whether it fades or is held.
export function endFlash(element) {
    fading.delete(element);
    element.classList.remove('new-row');
    delete element.dataset.flash;
}

// The highlight of a pane's newest item: one item at a time, as a pane drawn afresh for each new
// item shows it. Items are kept between drawings, so the item highlighted before loses its
// highlight here, and an item highlighted again starts its second anew.
export class ItemHighlight {
    item = null;
    timer = null;

    // Highlights `item` for the highlight's second; null only ends the highlight shown.
    show(item) {
        if (this.item !== null) {
            clearTimeout(this.timer);
            endFlash(this.item);
            this.item = null;
        }
        if (item === null) return;
        item.classList.add('new-row');
        startFlash([item]);
        this.item = item;
        this.timer = setTimeout(() => {
            endFlash(item);
            this.item = null;
        }, kHighlightMs);
    }
}
