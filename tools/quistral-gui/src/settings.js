// The settings as the page knows them: taken over at start, and written back through one queue.
import { bridge } from './bridge.js';
import { isPresent, isRecord } from './format.js';
import { publish, state, Topic } from './store.js';

// The start-up's read of the settings; each module takes over its part.
export async function loadSettings() {
    const settings = await bridge.invoke('get_settings');
    if (!isRecord(settings)) throw new Error('not a settings object');
    state.currentSettings = settings;
    state.audioEnabled = settings.audio_alerts;
    state.colorSchemes.float = settings.float_color_scheme || 'green-cyan-red';
    state.colorSchemes.volume = settings.volume_color_scheme || 'orange-magenta';
    state.soundType = settings.alert_sound || 'beep';
    state.soundVolume = (isPresent(settings.sound_volume) ? settings.sound_volume : 30) / 100;
    publish(Topic.SettingsLoaded, settings);
    publish(Topic.ViewChanged);
    console.log('Loaded settings:', settings.api_url);
}

// Every save of the settings goes through this queue, which keeps at most one `update_settings`
// in flight. Saves may otherwise finish in any order and leave an older object as the page's
// settings, which the next save would then write back. A save asked for while one is in flight
// waits; when it is its turn its object is built from the settings and page state of that moment,
// so the last state always reaches the file.
//
// `build(base)` returns the object to send, made from `base` (the page's current settings, or
// what an earlier save waiting in the same turn built) and the page's state; null sends nothing.
// The promise tells the caller how its save went: { ok: true, settings }, { ok: false, error },
// or { ok: false, skipped: true } when nothing was sent.
const waiting = [];
let sending = false;

export function saveSettings(build) {
    return new Promise((resolve) => {
        waiting.push({ build, resolve });
        if (!sending) sendWaiting();
    });
}

async function sendWaiting() {
    sending = true;
    while (waiting.length > 0) {
        const turn = waiting.splice(0);
        let settings = state.currentSettings;
        for (const { build } of turn) {
            try {
                settings = build(settings) ?? settings;
            } catch (error) {
                console.error('Failed to build settings:', error);
            }
        }
        let outcome;
        if (!isRecord(settings) || settings === state.currentSettings) {
            outcome = { ok: false, skipped: true };
        } else {
            try {
                await bridge.invoke('update_settings', { settings });
                state.currentSettings = settings;
                outcome = { ok: true, settings };
            } catch (error) {
                outcome = { ok: false, error };
            }
        }
        for (const { resolve } of turn) resolve(outcome);
    }
    sending = false;
}
