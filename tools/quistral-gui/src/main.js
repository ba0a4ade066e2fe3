// The alert monitor's page: composes the feature modules. Each module subscribes to what it
// handles when attached, takes its part in start-up, and wires its controls once start-up is done.
import * as alertList from './alert-list.js';
import * as alertTable from './alert-table.js';
import { bridge } from './bridge.js';
import * as contextMenu from './context-menu.js';
import * as filters from './filters.js';
import * as header from './header.js';
import * as mutes from './mutes.js';
import * as newsPane from './news-pane.js';
import * as paneResize from './pane-resize.js';
import * as patternPane from './pattern-pane.js';
import { loadSettings } from './settings.js';
import * as settingsDialog from './settings-dialog.js';
import * as shortcuts from './shortcuts.js';
import * as sidebar from './sidebar.js';
import * as sounds from './sounds.js';
import * as startupTip from './startup-tip.js';
import { publish, Topic } from './store.js';

const kFeatures = [
    alertTable,
    header,
    alertList,
    filters,
    sidebar,
    mutes,
    contextMenu,
    patternPane,
    newsPane,
    startupTip,
    sounds,
    settingsDialog,
    shortcuts,
    // Last: the saved pane sizes are applied once every other control is wired.
    paneResize,
];

// The native side's events, registered in this order before anything is asked of it so that no
// event sent while the page loads is missed. Each is published to the modules that handle it; the
// native side hands them over in batches, one task each, and the page draws once per batch. A
// listener call with `skipped` counts events of that name that were left out of the batch; whether
// a newer event of its kind superseded it goes to its handlers beside the payload.
// Last, the bridge's own entry that tells the alert list the native list's cap.
const kBridgeEvents = [
    'new-alert',
    'connection-status',
    'audio-alert',
    'error',
    'new-pattern',
    'pattern-connection-status',
    'new-news',
    'news-connection-status',
    'news-context',
    '@alert-cap',
];

// One step each; a failed step is logged and start-up goes on with the next.
const kStartupSteps = [
    ['Failed to get initial alerts:', alertList.loadAlerts],
    ['Failed to get connection status:', header.loadConnectionStatus],
    ['Failed to get pattern connection status:', patternPane.loadConnectionStatus],
    ['Failed to get news connection status:', newsPane.loadConnectionStatus],
    ['Failed to get settings:', loadSettings],
    ['Failed to fetch historical alerts:', alertList.loadHistory],
    ['Failed to fetch historical news:', newsPane.loadHistory],
];

async function step(failureText, body) {
    try {
        await body();
    } catch (error) {
        console.error(failureText, error);
    }
}

async function init() {
    for (const feature of kFeatures) feature.attach?.();
    for (const event of kBridgeEvents) {
        await step(`Failed to listen for ${event}:`, () => bridge.listen(event, (message) => {
            if (message && Object.hasOwn(message, 'skipped')) {
                publish(Topic.EventsSkipped,
                    { event, count: Number(message.skipped) || 0, superseded: message.superseded === true });
            } else {
                publish(event, message?.payload, { superseded: message?.superseded === true });
            }
        }));
    }
    for (const [failureText, body] of kStartupSteps) await step(failureText, body);
    for (const feature of kFeatures) feature.wireControls?.();
    startupTip.showStartupTip();
}

init();
