// The settings dialog: the form filled from the settings (with each fallback, and after a failed
// read), the object a Save sends, what a successful Save takes over, and a failed Save.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, makeAlert, kDefaultSettings } from '../lib/harness.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const kFieldIds = [
  'api-url', 'protocol', 'quic-url', 'api-key', 'min-tier', 'max-alerts', 'float-color-scheme',
  'volume-color-scheme', 'alert-sound', 'sound-volume', 'startup-alerts-limit', 'startup-news-limit',
];

async function open(settings = kDefaultSettings, answers = {}) {
  const v = await h.open({ answers: { get_settings: { value: settings }, ...answers } });
  // The startup tip lies over the dialog's footer until it goes.
  await v.page.clock.runFor(8300);
  return v;
}

function form(v) {
  return v.page.evaluate((ids) => {
    const values = Object.fromEntries(ids.map((id) => [id, document.getElementById(id).value]));
    values['audio-alerts'] = document.getElementById('audio-alerts').checked;
    values['volume-display'] = document.getElementById('volume-display').textContent;
    return values;
  }, kFieldIds);
}

const isOpen = (v) => v.page.evaluate(() => !document.getElementById('settings-modal').classList.contains('hidden'));

async function openDialog(v) {
  const before = (await v.invocations('get_settings')).length;
  await v.page.click('#settings-btn');
  await v.waitFor((n) => window.__fake.calls.filter((c) => c.name === 'get_settings').length > n, before);
  await v.flush();
  await v.flush();
}

async function submit(v) {
  const before = (await v.invocations('update_settings')).length;
  await v.page.click('#settings-form button[type=submit]');
  await v.flush();
  const sent = await v.invocations('update_settings');
  return sent.length > before ? sent[sent.length - 1].args.settings : null;
}

const kFilled = {
  api_url: 'http://127.0.0.1:9000', protocol: 'quic', quic_url: 'quic://127.0.0.1:4433',
  api_key: 'secret-key', min_tier: 'B', max_alerts: 2500, audio_alerts: false,
  float_color_scheme: 'green-yellow-red', volume_color_scheme: 'yellow-red', alert_sound: 'ding',
  sound_volume: 80, startup_alerts_limit: 120, startup_news_limit: 40,
};

describe('settings dialog', () => {
  test('the form is filled from the settings, with the fallback of each field', async () => {
    const cases = [
      {
        name: 'every value given',
        settings: kFilled,
        form: {
          'api-url': 'http://127.0.0.1:9000', protocol: 'quic', 'quic-url': 'quic://127.0.0.1:4433',
          'api-key': 'secret-key', 'min-tier': 'B', 'max-alerts': '2500', 'audio-alerts': false,
          'float-color-scheme': 'green-yellow-red', 'volume-color-scheme': 'yellow-red',
          'alert-sound': 'ding', 'sound-volume': '80', 'volume-display': '80%',
          'startup-alerts-limit': '120', 'startup-news-limit': '40',
        },
      },
      {
        name: 'empty texts and nulls',
        settings: {
          api_url: '', protocol: '', quic_url: null, api_key: '', min_tier: 'A', max_alerts: 100,
          audio_alerts: true, float_color_scheme: '', volume_color_scheme: null, alert_sound: '',
          sound_volume: null, startup_alerts_limit: null, startup_news_limit: null,
        },
        form: {
          'api-url': '', protocol: 'ws', 'quic-url': '', 'api-key': '', 'min-tier': 'A',
          'max-alerts': '100', 'audio-alerts': true, 'float-color-scheme': 'green-cyan-red',
          'volume-color-scheme': 'orange-magenta', 'alert-sound': 'beep', 'sound-volume': '30',
          'volume-display': '30%', 'startup-alerts-limit': '50', 'startup-news-limit': '20',
        },
      },
      {
        name: 'keys missing, zeros kept',
        settings: { min_tier: 'C', max_alerts: 1000, audio_alerts: true, sound_volume: 0,
          startup_alerts_limit: 0, startup_news_limit: 0 },
        form: {
          'api-url': '', protocol: 'ws', 'quic-url': '', 'api-key': '', 'min-tier': 'C',
          'max-alerts': '1000', 'audio-alerts': true, 'float-color-scheme': 'green-cyan-red',
          'volume-color-scheme': 'orange-magenta', 'alert-sound': 'beep', 'sound-volume': '0',
          'volume-display': '0%', 'startup-alerts-limit': '0', 'startup-news-limit': '0',
        },
      },
    ];
    const v = await open();
    try {
      for (const c of cases) {
        await v.setAnswer('get_settings', { value: c.settings });
        await openDialog(v);
        assert.equal(await isOpen(v), true, c.name);
        assert.deepEqual(await form(v), c.form, c.name);
        await v.page.click('#settings-cancel');
        assert.equal(await isOpen(v), false, c.name);
      }
    } finally {
      await v.close();
    }
  });

  test('a failed read shows safe connection values and keeps the other fields', async () => {
    const v = await open();
    try {
      await v.setAnswer('get_settings', { value: kFilled });
      await openDialog(v);
      await v.page.click('#settings-close');
      await v.setAnswer('get_settings', { error: 'settings lock poisoned' });
      await openDialog(v);
      assert.equal(await isOpen(v), true);
      assert.deepEqual(await form(v), {
        'api-url': '', protocol: 'ws', 'quic-url': '', 'min-tier': 'C', 'max-alerts': '1000',
        'audio-alerts': true,
        // Kept from the last reading.
        'api-key': 'secret-key', 'float-color-scheme': 'green-yellow-red',
        'volume-color-scheme': 'yellow-red', 'alert-sound': 'ding', 'sound-volume': '80',
        'volume-display': '80%', 'startup-alerts-limit': '120', 'startup-news-limit': '40',
      });
      assert.ok(v.console.some((m) => m.text.startsWith('Failed to get settings:') &&
        m.text.includes('settings lock poisoned')));
    } finally {
      await v.close();
    }
  });

  test('the dialog opens at once and is filled when a slow read answers', async () => {
    const v = await open({ ...kDefaultSettings, api_url: 'http://first.example' });
    try {
      await v.setAnswer('get_settings', { defer: true });
      await v.page.click('#settings-btn');
      assert.equal(await isOpen(v), true);
      assert.equal(await v.page.inputValue('#api-url'), '');
      await v.settle('get_settings', { value: { ...kDefaultSettings, api_url: 'http://later.example' } });
      await v.flush();
      assert.equal(await v.page.inputValue('#api-url'), 'http://later.example');
    } finally {
      await v.close();
    }
  });

  test('Save sends the form, the sidebar state and the stored pane sizes', async () => {
    const stored = { ...kDefaultSettings, bottom_panes_height: 320, pattern_pane_ratio: 0.4,
      max_float_filter: 20000000, show_tier_c: false, filter_news_by_symbol: false };
    const v = await open(stored, { update_settings: { value: null } });
    try {
      await openDialog(v);
      await v.page.fill('#api-url', '  http://127.0.0.1:8123/  ');
      await v.page.fill('#api-key', '  k-123  ');
      await v.page.selectOption('#protocol', 'quic');
      await v.page.fill('#quic-url', '   ');
      await v.page.selectOption('#min-tier', 'A');
      await v.page.fill('#max-alerts', '1200');
      await v.page.uncheck('#audio-alerts');
      await v.page.selectOption('#alert-sound', 'blip');
      await v.page.locator('#sound-volume').fill('55');
      await v.page.selectOption('#float-color-scheme', 'green-yellow-red');
      await v.page.selectOption('#volume-color-scheme', 'yellow-red');
      await v.page.fill('#startup-alerts-limit', '0');
      await v.page.fill('#startup-news-limit', '');
      const sent = await submit(v);
      assert.deepEqual(sent, {
        api_url: 'http://127.0.0.1:8123/', api_key: 'k-123', protocol: 'quic', quic_url: '',
        min_tier: 'A', max_alerts: 1200, audio_alerts: false,
        show_hod_break: true, show_lod_break: true, show_volume_accel: true,
        show_top_reversal: true, show_bottom_reversal: true, show_squeeze: true,
        show_micro_squeeze: true, show_tier_a: true, show_tier_b: true, show_tier_c: false,
        float_color_scheme: 'green-yellow-red', volume_color_scheme: 'yellow-red',
        alert_sound: 'blip', sound_volume: 55, filter_news_by_symbol: false,
        filter_patterns_by_symbol: true, max_float_filter: 20000000,
        startup_alerts_limit: 0, startup_news_limit: 20,
        bottom_panes_height: 320, pattern_pane_ratio: 0.4,
      });
    } finally {
      await v.close();
    }
  });

  test('texts are trimmed, blanks become null, history limits fall back', async () => {
    const cases = [
      { fields: { 'api-url': '   ' }, sent: { api_url: null, api_key: null } },
      { fields: { 'api-url': 'x', 'api-key': '  k  ' }, sent: { api_url: 'x', api_key: 'k' } },
      { fields: { 'startup-alerts-limit': '', 'startup-news-limit': '0' },
        sent: { startup_alerts_limit: 50, startup_news_limit: 0 } },
      { fields: { 'startup-alerts-limit': '200', 'startup-news-limit': '' },
        sent: { startup_alerts_limit: 200, startup_news_limit: 20 } },
    ];
    const v = await open(kDefaultSettings, { update_settings: { value: null } });
    try {
      for (const c of cases) {
        await openDialog(v);
        for (const [id, value] of Object.entries(c.fields)) await v.page.fill(`#${id}`, value);
        const sent = await submit(v);
        for (const [key, value] of Object.entries(c.sent)) {
          assert.equal(sent[key], value, `${JSON.stringify(c.fields)}: ${key}`);
        }
      }
    } finally {
      await v.close();
    }
  });

  test('a value out of range or off its step blocks the Save', async () => {
    const cases = [['max-alerts', '150'], ['max-alerts', '6000'], ['startup-alerts-limit', '5'],
      ['startup-news-limit', '210']];
    const v = await open(kDefaultSettings, { update_settings: { value: null } });
    try {
      for (const [id, value] of cases) {
        await openDialog(v);
        await v.page.fill(`#${id}`, value);
        assert.equal(await submit(v), null, `${id} ${value}`);
        assert.equal(await isOpen(v), true);
        await v.page.click('#settings-cancel');
      }
    } finally {
      await v.close();
    }
  });

  test('a rejected Save shows the reason in a message box and keeps the dialog open', async () => {
    const reason = 'invalid argument `settings` for command `update_settings`: max_alerts: expected a number';
    const v = await open(kDefaultSettings, { update_settings: { error: reason } });
    try {
      const messages = [];
      v.page.on('dialog', (dialog) => {
        messages.push(dialog.message());
        dialog.dismiss();
      });
      await openDialog(v);
      await v.page.fill('#max-alerts', '');
      await v.page.selectOption('#float-color-scheme', 'green-yellow-red');
      const sent = await submit(v);
      assert.equal(sent.max_alerts, null);
      for (let i = 0; i < 100 && messages.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(messages, [`Failed to save settings: ${reason}`]);
      assert.equal(await isOpen(v), true);
      assert.equal(await v.page.inputValue('#max-alerts'), '');
      assert.ok(v.console.some((m) => m.text.startsWith('Failed to save settings:')));
      // Nothing in force changed: the next save still carries the page's old settings.
      const current = await v.page.evaluate(async () => (await import('./store.js')).state.colorSchemes);
      assert.deepEqual(current, { float: 'green-cyan-red', volume: 'orange-magenta' });
    } finally {
      await v.close();
    }
  });

  test('a successful Save closes the dialog; only a new colour scheme redraws the table', async () => {
    const alert = makeAlert({ volume_ratio: 7, float_shares: 500000 });
    const cases = [
      { name: 'no scheme change', float: 'green-cyan-red', volume: 'orange-magenta', redrawn: false,
        ratioClass: 'ratio-high-om', floatClass: 'float-tiny-gcr' },
      { name: 'new volume scheme', float: 'green-cyan-red', volume: 'yellow-red', redrawn: true,
        ratioClass: 'ratio-high-yr', floatClass: 'float-tiny-gcr' },
      { name: 'new float scheme', float: 'green-yellow-red', volume: 'orange-magenta', redrawn: true,
        ratioClass: 'ratio-high-om', floatClass: 'float-tiny-gyr' },
    ];
    for (const c of cases) {
      const v = await open(kDefaultSettings, { get_alerts: { value: [alert] }, update_settings: { value: null } });
      try {
        await v.page.evaluate(() => {
          document.querySelector('#alert-tbody tr.alert-row-1').dataset.marked = 'yes';
        });
        await openDialog(v);
        await v.page.selectOption('#float-color-scheme', c.float);
        await v.page.selectOption('#volume-color-scheme', c.volume);
        await submit(v);
        await v.waitFor(() => document.getElementById('settings-modal').classList.contains('hidden'));
        const row = await v.page.evaluate(() => {
          const first = document.querySelector('#alert-tbody tr.alert-row-1');
          return {
            marked: first.dataset.marked === 'yes',
            ratio: first.querySelector('.volume-ratio').className,
            float: first.querySelector('td.float, .float').className,
          };
        });
        assert.equal(row.marked, !c.redrawn, c.name);
        assert.ok(row.ratio.includes(c.ratioClass), `${c.name}: ${row.ratio}`);
        assert.ok(row.float.includes(c.floatClass), `${c.name}: ${row.float}`);
      } finally {
        await v.close();
      }
    }
  });

  test('the key field tells a key left untouched (kept) from one typed and emptied (removed)', async () => {
    // Each step opens the dialog, does something to the key field and saves.
    const kSteps = [
      { name: 'untouched', sent: null },
      { name: 'a key typed', type: ['k-1'], sent: 'k-1' },
      { name: 'a key typed with blanks', type: ['  k-2  '], sent: 'k-2' },
      { name: 'typed, then emptied', type: ['k-3', ''], sent: '' },
      { name: 'only blanks typed', type: ['   '], sent: '' },
      { name: 'untouched after an emptied save', sent: null },
      { name: 'typed in a dialog that was cancelled, untouched in this one', typeThenCancel: ['k-4'], sent: null },
      { name: 'a key answered by the native side, untouched', answered: 'stored-key', sent: null },
      { name: 'a key answered by the native side, emptied', answered: 'stored-key', type: [''], sent: '' },
    ];
    const v = await open(kDefaultSettings, { update_settings: { value: null } });
    try {
      for (const step of kSteps) {
        await v.setAnswer('get_settings', { value: { ...kDefaultSettings, api_key: step.answered ?? null } });
        if (step.typeThenCancel) {
          await openDialog(v);
          for (const text of step.typeThenCancel) await v.page.fill('#api-key', text);
          await v.page.click('#settings-cancel');
        }
        await openDialog(v);
        for (const text of step.type ?? []) await v.page.fill('#api-key', text);
        const sent = await submit(v);
        assert.ok(sent, step.name);
        assert.equal(sent.api_key, step.sent, step.name);
        await v.waitFor(() => document.getElementById('settings-modal').classList.contains('hidden'));
      }
      const tooltip = await v.page.getAttribute('#api-key', 'title');
      assert.match(tooltip, /untouched to keep it/);
      assert.match(tooltip, /leave it empty to remove it/);
    } finally {
      await v.close();
    }
  });

  test('an emptied key field says that Save removes the stored key; an untouched one looks as ever', async () => {
    const untouched = { placeholder: 'Enter API key for authentication',
      hint: 'Leave empty if authentication is not required', cleared: false };
    const kRemoved = 'The stored key will be removed when you save';
    const cleared = { placeholder: kRemoved, hint: kRemoved, cleared: true };
    const look = (v) => v.page.evaluate(() => {
      const key = document.getElementById('api-key');
      return { placeholder: key.placeholder, hint: document.getElementById('api-key-hint').textContent,
        cleared: key.closest('.form-group').classList.contains('key-cleared') };
    });
    // Each step acts on the field and is followed by the look it must leave.
    const kSteps = [
      { name: 'opened', look: untouched },
      { name: 'one character typed', keys: ['a'], look: untouched },
      { name: 'and deleted', keys: ['Backspace'], look: cleared },
      { name: 'a blank typed', keys: ['Space'], look: cleared },
      { name: 'a key filled in', fill: 'k-1', look: untouched },
      { name: 'emptied at once', fill: '', look: cleared },
      { name: 'cancelled and opened again', reopen: true, look: untouched },
      { name: 'a stored key answered and emptied', answered: 'stored-key', reopen: true, fill: '', look: cleared },
      { name: 'then saved', save: '', look: untouched },
    ];
    const v = await open(kDefaultSettings, { update_settings: { value: null } });
    try {
      await openDialog(v);
      await v.page.focus('#api-key');
      for (const step of kSteps) {
        if (step.reopen) {
          await v.setAnswer('get_settings', { value: { ...kDefaultSettings, api_key: step.answered ?? null } });
          await v.page.click('#settings-cancel');
          await openDialog(v);
        }
        for (const key of step.keys ?? []) await v.page.keyboard.press(key);
        if (step.fill !== undefined) await v.page.fill('#api-key', step.fill);
        if (step.save !== undefined) {
          // What is saved is as before: an emptied field sends an empty key.
          assert.equal((await submit(v)).api_key, step.save, step.name);
          await openDialog(v);
        }
        assert.deepEqual(await look(v), step.look, step.name);
      }
    } finally {
      await v.close();
    }
  });

  test('after a failed read the key field keeps what was typed, and Save still sends it', async () => {
    const v = await open(kDefaultSettings, { update_settings: { value: null } });
    try {
      await openDialog(v);
      await v.page.fill('#api-key', 'typed-before');
      await v.page.click('#settings-cancel');
      await v.setAnswer('get_settings', { error: 'settings lock poisoned' });
      await openDialog(v);
      assert.equal(await v.page.inputValue('#api-key'), 'typed-before');
      assert.equal((await submit(v)).api_key, 'typed-before');
    } finally {
      await v.close();
    }
  });

  test('the key field opens masked every time, however it was left', async () => {
    const kCases = [
      { name: 'never shown', shows: 0, close: '#settings-cancel', title: 'Show/hide key' },
      { name: 'shown, then Cancel', shows: 1, close: '#settings-cancel', title: 'Show key' },
      { name: 'shown, then ×', shows: 1, close: '#settings-close', title: 'Show key' },
      { name: 'shown, then Escape', shows: 1, close: 'Escape', title: 'Show key' },
      { name: 'shown, then Save', shows: 1, close: '#settings-form button[type=submit]', title: 'Show key' },
      { name: 'shown and hidden again', shows: 2, close: '#settings-cancel', title: 'Show key' },
    ];
    for (const c of kCases) {
      const v = await open(kDefaultSettings, { update_settings: { value: null } });
      try {
        const key = () => v.page.evaluate(() => [document.getElementById('api-key').type,
          document.getElementById('apikey-toggle').title]);
        await openDialog(v);
        for (let i = 0; i < c.shows; i += 1) await v.page.click('#apikey-toggle');
        if (c.close === 'Escape') {
          await v.page.focus('#settings-cancel');
          await v.page.keyboard.press('Escape');
        } else {
          await v.page.click(c.close);
        }
        await v.waitFor(() => document.getElementById('settings-modal').classList.contains('hidden'));
        await openDialog(v);
        assert.deepEqual(await key(), ['password', c.title], c.name);
        await v.page.click('#apikey-toggle');
        assert.deepEqual(await key(), ['text', 'Hide key'], `${c.name}: the toggle still shows it`);
      } finally {
        await v.close();
      }
    }
  });

  test('the key toggle shows and hides the key; ×, Cancel and the backdrop close the dialog', async () => {
    const v = await open();
    try {
      await openDialog(v);
      const key = () => v.page.evaluate(() => [document.getElementById('api-key').type,
        document.getElementById('apikey-toggle').title]);
      assert.deepEqual(await key(), ['password', 'Show/hide key']);
      await v.page.click('#apikey-toggle');
      assert.deepEqual(await key(), ['text', 'Hide key']);
      await v.page.click('#apikey-toggle');
      assert.deepEqual(await key(), ['password', 'Show key']);
      await v.page.click('#settings-cancel');
      for (const close of ['#settings-close', '#settings-cancel', '#settings-modal .modal-backdrop']) {
        await openDialog(v);
        // The backdrop lies under the dialog's box except at the window's edge.
        await v.page.click(close, close.endsWith('backdrop') ? { position: { x: 5, y: 5 } } : {});
        assert.equal(await isOpen(v), false, close);
      }
      assert.equal((await v.invocations('update_settings')).length, 0);
    } finally {
      await v.close();
    }
  });

  // The choice lists look like the text fields: the same dark box, text, border and height, the
  // accent border with the focus, and their options on the dialog's colour.
  test('the choice lists are drawn as the text fields are', async () => {
    const v = await open();
    try {
      await openDialog(v);
      const look = (id) => v.page.evaluate((fieldId) => {
        const field = document.getElementById(fieldId);
        const style = getComputedStyle(field);
        return {
          background: style.backgroundColor, color: style.color, border: style.border,
          radius: style.borderRadius, fontSize: style.fontSize, appearance: style.appearance,
          outline: style.outlineStyle, height: field.getBoundingClientRect().height,
          width: field.getBoundingClientRect().width,
          options: field.tagName === 'SELECT'
            ? [...new Set([...field.options].map((o) => getComputedStyle(o).backgroundColor))] : null,
        };
      }, id);
      const text = await look('api-url');
      assert.deepEqual([text.background, text.color, text.border, text.radius, text.fontSize],
        ['rgb(26, 26, 46)', 'rgb(228, 228, 231)', '1px solid rgb(39, 39, 42)', '4px', '13px']);
      for (const id of ['protocol', 'min-tier', 'alert-sound', 'float-color-scheme', 'volume-color-scheme']) {
        const list = await look(id);
        assert.equal(list.appearance, 'none', id);
        for (const key of ['background', 'color', 'border', 'radius', 'fontSize', 'width']) {
          assert.equal(list[key], text[key], `${id}: ${key}`);
        }
        assert.ok(Math.abs(list.height - text.height) <= 1, `${id}: ${list.height} px high, a text field ${text.height} px`);
        assert.deepEqual(list.options, ['rgb(22, 33, 62)'], `${id}: options`);
        await v.page.focus(`#${id}`);
        const focused = await look(id);
        assert.deepEqual([focused.border, focused.outline], ['1px solid rgb(59, 130, 246)', 'none'], `${id} with the focus`);
      }
    } finally {
      await v.close();
    }
  });
});
