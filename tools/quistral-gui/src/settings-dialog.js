// The settings dialog: connection, display limits, sound and colours. It reads the native
// settings afresh at each opening and writes them through the settings queue.
import { bridge } from './bridge.js';
import { dialogClosed, dialogOpened } from './dialog-focus.js';
import { byId } from './dom.js';
import { kFilterKeys } from './filters.js';
import { asText, isPresent, isRecord } from './format.js';
import { saveSettings as queueSave } from './settings.js';
import { EscapeRank, addKeyHandler } from './shortcuts.js';
import { playAlertSound, prepareForAlerts } from './sounds.js';
import { limits, publish, state, Topic } from './store.js';

const modal = () => byId('settings-modal');
const field = (id) => byId(id);

export const isSettingsOpen = () => !modal().classList.contains('hidden');

// The native side never shows the page the stored key, so an empty key field says nothing by
// itself: only a field the user typed in since it was last filled asks to change the key.
let keyFieldEdited = false;

const kKeyCleared = 'The stored key will be removed when you save';
// The markup's own texts, for a field that is untouched or holds a key again.
let keyTexts = null;

// An emptied field looks different from an untouched one, since Save then deletes the stored key.
function showKeyState() {
    const key = field('api-key');
    const hint = field('api-key-hint');
    keyTexts ??= { placeholder: key.placeholder, hint: hint.textContent };
    const cleared = keyFieldEdited && key.value.trim() === '';
    key.placeholder = cleared ? kKeyCleared : keyTexts.placeholder;
    hint.textContent = cleared ? kKeyCleared : keyTexts.hint;
    key.closest('.form-group')?.classList.toggle('key-cleared', cleared);
}

// A missing, null or empty value takes the fallback.
const orElse = (value, fallback) => (isPresent(value) && value !== '' ? value : fallback);
// Only a missing or null value takes the fallback: 0 is a real volume or history limit.
const orIfAbsent = (value, fallback) => (isPresent(value) ? value : fallback);

function setVolumeField(value) {
    const slider = field('sound-volume');
    slider.value = String(value);
    field('volume-display').textContent = `${slider.value}%`;
}

export function populateSettingsForm(settings) {
    field('api-url').value = asText(orElse(settings.api_url, ''));
    field('protocol').value = asText(orElse(settings.protocol, 'ws'));
    field('quic-url').value = asText(orElse(settings.quic_url, ''));
    field('api-key').value = asText(orElse(settings.api_key, ''));
    keyFieldEdited = false;
    showKeyState();
    field('min-tier').value = asText(settings.min_tier);
    field('max-alerts').value = asText(settings.max_alerts);
    field('audio-alerts').checked = settings.audio_alerts === true;
    field('float-color-scheme').value = asText(orElse(settings.float_color_scheme, 'green-cyan-red'));
    field('volume-color-scheme').value = asText(orElse(settings.volume_color_scheme, 'orange-magenta'));
    field('alert-sound').value = asText(orElse(settings.alert_sound, 'beep'));
    setVolumeField(orIfAbsent(settings.sound_volume, 30));
    field('startup-alerts-limit').value = asText(orIfAbsent(settings.startup_alerts_limit, 50));
    field('startup-news-limit').value = asText(orIfAbsent(settings.startup_news_limit, 20));
}

// What the form shows when the settings cannot be read: safe values for the connection and the
// limits; the sound and colour fields keep what they showed.
function populateFallbacks() {
    field('api-url').value = '';
    field('protocol').value = 'ws';
    field('quic-url').value = '';
    field('min-tier').value = 'C';
    field('max-alerts').value = String(limits.defaultMaxAlerts);
    field('audio-alerts').checked = true;
}

export async function openSettings() {
    showKey(false);
    modal().classList.remove('hidden');
    // Each opening starts at the top, with the title and the close button in view.
    modal().querySelector('.modal-content').scrollTop = 0;
    dialogOpened(modal());
    try {
        const settings = await bridge.invoke('get_settings');
        if (!isRecord(settings)) throw new Error('not a settings object');
        state.currentSettings = settings;
        populateSettingsForm(settings);
    } catch (error) {
        console.error('Failed to get settings:', error);
        populateFallbacks();
    }
}

export function closeSettings() {
    modal().classList.add('hidden');
    dialogClosed(modal());
}

export function toggleSettings() {
    if (isSettingsOpen()) closeSettings();
    else openSettings();
}

const trimmed = (id) => field(id).value.trim();

function integerOr(id, fallback) {
    const value = Number.parseInt(field(id).value, 10);
    return Number.isNaN(value) ? fallback : value;
}

// null keeps the stored key; an empty text removes it, so the feeds and REST calls go without.
function keyToSend() {
    if (!keyFieldEdited) return null;
    return trimmed('api-key');
}

// The dialog's part of the settings, read when the user saves.
function formSettings() {
    return {
        api_url: trimmed('api-url') || null,
        api_key: keyToSend(),
        protocol: field('protocol').value,
        quic_url: trimmed('quic-url'),
        min_tier: field('min-tier').value,
        // An empty field travels as null, which the native side refuses with its own message.
        max_alerts: integerOr('max-alerts', null),
        audio_alerts: field('audio-alerts').checked,
        float_color_scheme: field('float-color-scheme').value,
        volume_color_scheme: field('volume-color-scheme').value,
        alert_sound: field('alert-sound').value,
        sound_volume: integerOr('sound-volume', 30),
        startup_alerts_limit: integerOr('startup-alerts-limit', 50),
        startup_news_limit: integerOr('startup-news-limit', 20),
    };
}

// The sidebar's filters and the pane sizes come from the page as it stands when the save is sent,
// so a filter change or a drag made while an earlier save was in flight is not undone.
function withPageState(fromForm, base) {
    return {
        ...fromForm,
        ...Object.fromEntries(kFilterKeys.map(([flag, key]) => [key, state.filters[flag]])),
        max_float_filter: state.filters.max_float,
        filter_news_by_symbol: state.filterNewsBySymbol,
        filter_patterns_by_symbol: state.filterPatternsBySymbol,
        bottom_panes_height: base?.bottom_panes_height ?? null,
        pattern_pane_ratio: base?.pattern_pane_ratio ?? null,
    };
}

const errorText = (error) => (error instanceof Error ? error.message : String(error));

function takeOver(settings) {
    const schemeChanged = settings.float_color_scheme !== state.colorSchemes.float ||
        settings.volume_color_scheme !== state.colorSchemes.volume;
    state.audioEnabled = settings.audio_alerts;
    prepareForAlerts(settings);
    state.colorSchemes.float = settings.float_color_scheme;
    state.colorSchemes.volume = settings.volume_color_scheme;
    state.soundType = settings.alert_sound;
    state.soundVolume = settings.sound_volume / 100;
    // Every row carries its scheme's classes, so only a new scheme needs the table drawn again.
    if (schemeChanged) publish(Topic.ViewChanged);
}

export async function saveSettings(event) {
    event?.preventDefault();
    const fromForm = formSettings();
    const outcome = await queueSave((base) => withPageState(fromForm, base));
    if (outcome.ok) {
        takeOver(outcome.settings);
        closeSettings();
    } else if (!outcome.skipped) {
        console.error('Failed to save settings:', outcome.error);
        window.alert(`Failed to save settings: ${errorText(outcome.error)}`);
    }
}

// Shows the key in plain text or masks it; the field's first look keeps the markup's tooltip.
function showKey(shown) {
    const key = field('api-key');
    if ((key.type === 'text') === shown) return;
    key.type = shown ? 'text' : 'password';
    field('apikey-toggle').title = shown ? 'Hide key' : 'Show key';
}

const toggleKeyVisibility = () => showKey(field('api-key').type === 'password');

function followVolumeSlider() {
    const value = field('sound-volume').value;
    field('volume-display').textContent = `${value}%`;
    state.soundVolume = Number(value) / 100;
}

export function attach() {
    addKeyHandler('Escape', EscapeRank.SettingsDialog, () => {
        toggleSettings();
        return true;
    });
}

export function wireControls() {
    byId('settings-btn').addEventListener('click', () => openSettings());
    byId('settings-close').addEventListener('click', closeSettings);
    byId('settings-cancel').addEventListener('click', closeSettings);
    modal().querySelector('.modal-backdrop').addEventListener('click', closeSettings);
    byId('settings-form').addEventListener('submit', saveSettings);
    byId('apikey-toggle').addEventListener('click', toggleKeyVisibility);
    byId('api-key').addEventListener('input', () => {
        keyFieldEdited = true;
        showKeyState();
    });
    byId('sound-volume').addEventListener('input', followVolumeSlider);
    byId('test-sound-btn').addEventListener('click', () => playAlertSound());
}
