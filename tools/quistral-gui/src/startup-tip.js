// The volume note shown at every start for a few seconds.
import { byId } from './dom.js';

let tipTimer = null;

export function showStartupTip() {
    byId('startup-tip').style.display = 'flex';
    tipTimer = setTimeout(dismissStartupTip, 8000);
}

function dismissStartupTip() {
    const tip = byId('startup-tip');
    if (tip.classList.contains('hiding')) return;
    clearTimeout(tipTimer);
    tipTimer = null;
    tip.classList.add('hiding');
    setTimeout(() => {
        tip.style.display = 'none';
    }, 300);
}

export function wireControls() {
    byId('startup-tip').addEventListener('click', () => dismissStartupTip());
}
