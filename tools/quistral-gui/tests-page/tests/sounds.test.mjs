// Alert tones as the page asks Web Audio for them: the five tones, the repeat of "alert", the
// volume and the audio switch, from the feed's event and from the dialog's Test Sound.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, kDefaultSettings } from '../lib/harness.mjs';
import { recordAudio } from '../lib/audio-recorder.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const round = (x) => Math.round(x * 1e6) / 1e6;

// What one tone played, with times relative to the context's clock (10 s) and gains rounded.
function played(tone) {
  assert.deepEqual(tone.outputs, ['gain']);
  assert.deepEqual(tone.gain.outputs, ['destination']);
  return {
    wave: tone.wave,
    frequency: tone.frequency,
    start: round(tone.start - 10),
    stop: round(tone.stop - 10),
    envelope: tone.gain.events.map(([kind, value, time]) => [kind, round(value), round(time - 10)]),
  };
}

const held = (volume, duration) => [
  ['set', volume, 0],
  ['set', volume, round(duration - 0.02)],
  ['expRamp', 0.001, duration],
];
const decaying = (volume, duration) => [['set', volume, 0], ['expRamp', 0.001, duration]];

async function openWith(settings) {
  let audio;
  const v = await h.open({
    answers: { get_settings: { value: { ...kDefaultSettings, ...settings } } },
    prepare: async (page) => {
      audio = await recordAudio(page);
    },
  });
  // The startup tip lies over the dialog's footer until it goes.
  await v.page.clock.runFor(8300);
  return { v, audio };
}

describe('alert tones', () => {
  test('each tone plays with its frequency, wave and envelope at the set volume', async () => {
    const cases = [
      { sound: 'beep', wave: 'sine', frequency: 880, duration: 0.15, envelope: held },
      { sound: 'chime', wave: 'sine', frequency: 1200, duration: 0.3, envelope: decaying },
      { sound: 'ding', wave: 'triangle', frequency: 1000, duration: 0.1, envelope: held },
      { sound: 'blip', wave: 'square', frequency: 600, duration: 0.08, envelope: held },
      { sound: 'alert', wave: 'sawtooth', frequency: 440, duration: 0.2, envelope: held },
      // A name the page does not know plays the beep.
      { sound: 'klaxon', wave: 'sine', frequency: 880, duration: 0.15, envelope: held },
    ];
    for (const c of cases) {
      const { v, audio } = await openWith({ alert_sound: c.sound, sound_volume: 45 });
      try {
        await v.emit('audio-alert', null);
        const tones = await audio.tones();
        assert.equal(tones.length, 1, c.sound);
        assert.deepEqual(played(tones[0]), {
          wave: c.wave,
          frequency: c.frequency,
          start: 0,
          stop: c.duration,
          envelope: c.envelope(0.45, c.duration),
        }, c.sound);
        assert.equal(tones[0].disconnected, false, c.sound);
        await audio.endTones();
        assert.equal((await audio.tones())[0].disconnected, true, `${c.sound}: let go once ended`);
      } finally {
        await v.close();
      }
    }
  });

  test('"alert" sounds a second time 250 ms after the first', async () => {
    const { v, audio } = await openWith({ alert_sound: 'alert', sound_volume: 100 });
    try {
      await v.emit('audio-alert', null);
      await v.page.clock.runFor(249);
      assert.equal((await audio.tones()).length, 1);
      await v.page.clock.runFor(1);
      const tones = await audio.tones();
      assert.equal(tones.length, 2);
      assert.equal(tones[1].madeAt - tones[0].madeAt, 250);
      for (const tone of tones) {
        assert.deepEqual(played(tone), {
          wave: 'sawtooth', frequency: 440, start: 0, stop: 0.2, envelope: held(1, 0.2),
        });
      }
      await v.page.clock.runFor(1000);
      assert.equal((await audio.tones()).length, 2, 'two tones and no more');
    } finally {
      await v.close();
    }
  });

  test('alerts in quick succession sound together, all on one audio context', async () => {
    const { v, audio } = await openWith({ alert_sound: 'chime' });
    try {
      await v.emit('audio-alert', null);
      await v.emit('audio-alert', null);
      await audio.endTones();
      await v.emit('audio-alert', null);
      const tones = await audio.tones();
      assert.equal(tones.length, 3);
      assert.deepEqual(tones.map((t) => t.disconnected), [true, true, false]);
      assert.equal(await audio.contextCount(), 1);
    } finally {
      await v.close();
    }
  });

  test('a batch of events sounds once however many tones it holds; left-out tones sound not at all', async () => {
    const tone = ['audio-alert', null];
    const cases = [
      { name: 'one', batches: [{ events: [tone] }], tones: 1 },
      { name: 'three in one batch', batches: [{ events: [tone, ['new-alert', null], tone, tone] }], tones: 1 },
      { name: 'two batches', batches: [{ events: [tone, tone] }, { events: [tone] }], tones: 2 },
      { name: 'only left out', batches: [{ skipped: { 'audio-alert': 3 }, events: [] }], tones: 0 },
      { name: 'left out and one', batches: [{ skipped: { 'audio-alert': 2 }, events: [tone] }], tones: 1 },
    ];
    for (const c of cases) {
      const { v, audio } = await openWith({ alert_sound: 'beep' });
      try {
        for (const batch of c.batches) await v.emitBatch({ skipped: {}, ...batch });
        assert.equal((await audio.tones()).length, c.tones, c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('volume 0 stays silent and audio alerts off play nothing, from events or Test Sound', async () => {
    const cases = [
      { name: 'volume 0', settings: { sound_volume: 0 }, tones: 1, gain: 0 },
      { name: 'audio off', settings: { audio_alerts: false }, tones: 0 },
    ];
    for (const c of cases) {
      const { v, audio } = await openWith(c.settings);
      try {
        await v.emit('audio-alert', null);
        await v.page.click('#settings-btn');
        await v.page.click('#test-sound-btn');
        const tones = await audio.tones();
        assert.equal(tones.length, c.tones * 2, c.name);
        for (const tone of tones) assert.equal(played(tone).envelope[0][1], c.gain, c.name);
        assert.equal(await audio.contextCount(), c.tones, c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('Test Sound plays the tone in force at the slider\'s volume; Save brings in the chosen one', async () => {
    const { v, audio } = await openWith({ alert_sound: 'beep', sound_volume: 30 });
    try {
      await v.page.click('#settings-btn');
      await v.page.selectOption('#alert-sound', 'chime');
      await v.page.locator('#sound-volume').fill('70');
      assert.equal(await v.text('#volume-display'), '70%');
      await v.page.click('#test-sound-btn');
      let tones = await audio.tones();
      assert.equal(played(tones[0]).frequency, 880, 'the unsaved choice does not play');
      assert.equal(played(tones[0]).envelope[0][1], 0.7, 'the slider sets the volume at once');

      await v.page.click('#settings-form button[type=submit]');
      await v.waitFor(() => document.getElementById('settings-modal').classList.contains('hidden'));
      await v.emit('audio-alert', null);
      tones = await audio.tones();
      assert.equal(played(tones[1]).frequency, 1200);
      assert.equal(played(tones[1]).envelope[0][1], 0.7);
    } finally {
      await v.close();
    }
  });
});
