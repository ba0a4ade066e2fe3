// The header: the alert feed's badge with Reconnect, Always on Top, Pause, Clear and the counters.
import { clearAlerts, togglePause } from './alert-list.js';
import { bridge } from './bridge.js';
import { byId, el, setText } from './dom.js';
import { asText, isPresent, isRecord, kAlertTypes } from './format.js';
import { atBatchEnd, atMostEveryInterval, state, subscribe, Topic } from './store.js';

export function setConnectionStatus(status) {
    const badge = byId('connection-status');
    const connected = status === true || (isRecord(status) && status.connected === true);
    const protocol = isRecord(status) && isPresent(status.protocol) ? asText(status.protocol) : '';
    if (connected) {
        badge.replaceChildren();
        if (protocol) badge.append(el('span', 'status-protocol', protocol));
        badge.append('Connected');
        badge.className = 'status connected';
    } else {
        badge.textContent = 'Disconnected';
        badge.className = 'status disconnected';
    }
    console.log('Alerts connection status:', connected ? 'Connected' : 'Disconnected', protocol);
}

export async function loadConnectionStatus() {
    setConnectionStatus(await bridge.invoke('get_connection_status'));
}

async function reconnectAlerts() {
    console.log('Manual reconnect requested');
    const badge = byId('connection-status');
    badge.textContent = 'Reconnecting...';
    badge.className = 'status reconnecting';
    try {
        await bridge.invoke('reconnect');
    } catch (error) {
        badge.textContent = 'Disconnected';
        badge.className = 'status disconnected';
        console.error('Reconnect failed:', error);
    }
}

async function toggleAlwaysOnTop(event) {
    try {
        await bridge.invoke('set_always_on_top', { enabled: event.target.checked });
    } catch (error) {
        console.error('Failed to set always-on-top:', error);
    }
}

// The counts are kept with the list as alerts come and go, so this only writes them out.
export function updateStats() {
    for (const [type, info] of Object.entries(kAlertTypes)) {
        setText(info.counter, String(state.typeCounts.get(type) ?? 0));
    }
    setText('stat-total-count', String(state.alerts.length));
}

function updatePauseButton() {
    const button = byId('pause-btn');
    if (state.isPaused) {
        button.textContent = `Resume (${state.pausedAlerts.length + state.pausedAlertsDropped})`;
        button.classList.add('paused');
    } else {
        button.textContent = 'Pause';
        button.classList.remove('paused');
    }
}

export function attach() {
    subscribe('connection-status', setConnectionStatus);
    subscribe('error', (payload) => console.error('Error from backend:', payload));
    const statsChanged = atMostEveryInterval(updateStats);
    subscribe(Topic.ListChanged, statsChanged.now);
    subscribe(Topic.AlertsAdded, statsChanged);
    subscribe(Topic.PauseChanged, () => atBatchEnd(updatePauseButton));
}

export function wireControls() {
    byId('clear-btn').addEventListener('click', () => clearAlerts());
    byId('always-on-top').addEventListener('change', toggleAlwaysOnTop);
    byId('pause-btn').addEventListener('click', () => togglePause());
    byId('reconnect-btn').addEventListener('click', () => reconnectAlerts());
}
