// Alert tones, synthesised with Web Audio (an oscillator through a gain stage), so the page needs
// no sound files. Every tone has its own oscillator and gain, so tones of alerts in quick
// succession overlap instead of cutting each other off.
import { atBatchEnd, state, subscribe, Topic } from './store.js';

// `decaying`: the gain falls over the whole tone; otherwise it is held and faded out over the
// last 20 ms, which avoids a click at the stop.
export const soundDefinitions = Object.freeze({
    beep: { frequency: 880, duration: 0.15, wave: 'sine', decaying: false, repeats: 1 },
    chime: { frequency: 1200, duration: 0.3, wave: 'sine', decaying: true, repeats: 1 },
    ding: { frequency: 1000, duration: 0.1, wave: 'triangle', decaying: false, repeats: 1 },
    blip: { frequency: 600, duration: 0.08, wave: 'square', decaying: false, repeats: 1 },
    alert: { frequency: 440, duration: 0.2, wave: 'sawtooth', decaying: false, repeats: 2 },
});

const kFadeOut = 0.02;
const kFloorGain = 0.001;
const kRepeatGapMs = 50;

// One audio context serves every tone and stays open. WebKitGTK starts a new sound pipeline for
// each context and drops what the context renders while that pipeline starts, which is all of a
// short tone; and once a few contexts have been closed, new ones stay silent.
let sharedContext = null;

function audioContext() {
    if (!sharedContext || sharedContext.state === 'closed') sharedContext = new AudioContext();
    if (sharedContext.state === 'suspended') sharedContext.resume().catch(() => {});
    return sharedContext;
}

function playTone(tone, decaying, volume) {
    const context = audioContext();
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.type = tone.wave;
    oscillator.frequency.value = tone.frequency;
    oscillator.connect(gain);
    gain.connect(context.destination);

    const t0 = context.currentTime;
    const end = t0 + tone.duration;
    gain.gain.setValueAtTime(volume, t0);
    if (!decaying) gain.gain.setValueAtTime(volume, end - kFadeOut);
    gain.gain.exponentialRampToValueAtTime(kFloorGain, end);
    oscillator.onended = () => {
        oscillator.disconnect();
        gain.disconnect();
    };
    oscillator.start(t0);
    oscillator.stop(end);
}

function playSafely(tone, decaying, volume) {
    try {
        playTone(tone, decaying, volume);
    } catch (error) {
        console.error('Failed to play alert sound:', error);
    }
}

// The tone and volume in force when it is called; further repeats keep them even if a Save
// changes either in between.
export function playAlertSound() {
    if (!state.audioEnabled) return;
    const tone = Object.hasOwn(soundDefinitions, state.soundType)
        ? soundDefinitions[state.soundType]
        : soundDefinitions.beep;
    const volume = state.soundVolume;
    playSafely(tone, tone.decaying, volume);
    for (let i = 1; i < tone.repeats; i += 1) {
        setTimeout(() => playSafely(tone, false, volume), i * (tone.duration * 1000 + kRepeatGapMs));
    }
}

// The sound pipeline is started as soon as alerts may sound, so that the first alert's tone is
// not the one lost while it starts.
export function prepareForAlerts(settings) {
    if (settings?.audio_alerts !== true) return;
    try {
        audioContext();
    } catch (error) {
        console.error('Failed to prepare alert sounds:', error);
    }
}

export function attach() {
    subscribe(Topic.SettingsLoaded, prepareForAlerts);
    // Identical tones started together only add up to clipping: a batch of events sounds once.
    subscribe('audio-alert', () => atBatchEnd(playAlertSound));
}
