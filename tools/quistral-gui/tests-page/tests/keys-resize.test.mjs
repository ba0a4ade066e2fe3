// The page-wide keys (with keys aimed at inputs, and the order in which Escape is offered) and
// the two resize handles: clamps, the saved sizes and their restoring at start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeAlert, setup, kDefaultSettings } from '../lib/harness.mjs';
import { makeArticle } from '../lib/panes.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

async function open(settings = kDefaultSettings, options = {}) {
  const v = await h.open({
    answers: { get_settings: { value: settings }, update_settings: { value: null }, ...options.answers },
    viewport: options.viewport,
  });
  await v.page.clock.runFor(8300);
  return v;
}

// What the keys can change, read at once.
function look(v) {
  return v.page.evaluate(() => ({
    paused: document.getElementById('pause-btn').classList.contains('paused'),
    grouped: document.getElementById('group-alerts').checked,
    settingsOpen: !document.getElementById('settings-modal').classList.contains('hidden'),
    search: document.getElementById('symbol-search-input').value,
    commands: window.__fake.calls.filter((c) => c.name === 'open_devtools' || c.name === 'close_window')
      .map((c) => c.name),
  }));
}

describe('page-wide keys', () => {
  test('each key acts from the page and from buttons, and is left alone in inputs', async () => {
    const none = { paused: false, grouped: false, settingsOpen: false, search: '', commands: [] };
    const cases = [
      { key: 'Space', focus: null, change: { paused: true } },
      { key: 'Space', focus: '#clear-btn', change: { paused: true } },
      { key: 'Space', focus: '#symbol-search-input', change: { search: ' ' } },
      { key: 'Space', focus: '#always-on-top', change: {} },
      { key: 'g', focus: null, change: { grouped: true } },
      { key: 'Shift+G', focus: '#news-list', change: { grouped: true } },
      { key: 'Control+g', focus: null, change: { grouped: true } },
      { key: 'g', focus: '#symbol-search-input', change: { search: 'g' } },
      { key: 'Escape', focus: null, change: { settingsOpen: true } },
      { key: 'Escape', focus: '#symbol-search-input', change: {} },
      { key: 'Control+Shift+D', focus: null, change: { commands: ['open_devtools'] } },
      { key: 'Control+Shift+i', focus: '#pause-btn', change: { commands: ['open_devtools'] } },
      { key: 'Control+Shift+D', focus: '#symbol-search-input', change: {} },
      { key: 'Control+w', focus: null, change: { commands: ['close_window'] } },
      { key: 'Control+Shift+W', focus: null, change: { commands: ['close_window'] } },
      { key: 'Control+w', focus: '#symbol-search-input', change: {} },
    ];
    // Both commands fail: a failure is not reported.
    const v = await open(kDefaultSettings, { answers: {
      open_devtools: { error: 'no inspector' }, close_window: { error: 'no window' } } });
    try {
      for (const c of cases) {
        const what = `${c.key} on ${c.focus ?? 'the page'}`;
        await v.page.reload();
        await v.waitForStart();
        await v.page.clock.runFor(8300);
        if (c.focus) await v.page.focus(c.focus);
        const before = await v.page.evaluate(() => document.getElementById('always-on-top').checked);
        await v.page.keyboard.press(c.key);
        await v.flush();
        assert.deepEqual(await look(v), { ...none, ...c.change }, what);
        if (c.focus === '#always-on-top') {
          assert.notEqual(await v.page.evaluate(() => document.getElementById('always-on-top').checked),
            before, `${what}: the box takes its own key`);
        }
      }
      assert.equal(v.errors.length, 0);
      assert.equal(v.console.filter((m) => m.type === 'error').length, 0);
    } finally {
      await v.close();
    }
  });

  test('Space on a focused button pauses without pressing the button', async () => {
    const v = await open();
    try {
      await v.page.focus('#settings-btn');
      await v.page.keyboard.press('Space');
      await v.flush();
      assert.deepEqual(await look(v), { paused: true, grouped: false, settingsOpen: false, search: '',
        commands: [] });
      await v.page.keyboard.press('Space');
      assert.equal((await look(v)).paused, false);
    } finally {
      await v.close();
    }
  });

  test('Escape goes to the handler of lowest rank that takes it, the settings dialog last', async () => {
    const v = await open();
    try {
      // Stands in for an article dialog that is open while the settings dialog is shown too.
      await v.page.evaluate(async () => {
        const { addKeyHandler, EscapeRank } = await import('./shortcuts.js');
        window.__articleOpen = true;
        window.__articleClosed = 0;
        addKeyHandler('Escape', EscapeRank.ArticleDialog, () => {
          if (!window.__articleOpen) return false;
          window.__articleOpen = false;
          window.__articleClosed += 1;
          return true;
        });
      });
      await v.page.click('#settings-btn');
      await v.page.focus('#settings-cancel');
      await v.page.keyboard.press('Escape');
      const state = () => v.page.evaluate(() => [window.__articleClosed,
        !document.getElementById('settings-modal').classList.contains('hidden')]);
      assert.deepEqual(await state(), [1, true], 'only the article dialog closes');
      await v.page.keyboard.press('Escape');
      assert.deepEqual(await state(), [1, false], 'then the settings dialog');
      await v.page.keyboard.press('Escape');
      assert.deepEqual(await state(), [1, true], 'and Escape opens it again');
      await v.page.focus('#api-url');
      await v.page.keyboard.press('Escape');
      assert.deepEqual(await state(), [1, true], 'nothing while the caret is in a field');
    } finally {
      await v.close();
    }
  });
});

// Where the focus is: the focused element's id (or tag) and the open dialog that holds it.
function focusAt(v) {
  return v.page.evaluate(() => {
    const e = document.activeElement;
    const dialog = e?.closest('.modal');
    return { id: e?.id || e?.tagName.toLowerCase() || null, dialog: dialog ? dialog.id : null };
  });
}

const kDialogControls = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The dialog's visible controls in document order, by id or tag; with `focusAt`, focuses the one
// at that index instead (the Save button has no id).
function dialogControls(v, id, focusAt = null) {
  return v.page.evaluate(([dialogId, selector, at]) => {
    const list = [...document.getElementById(dialogId).querySelectorAll(selector)]
      .filter((e) => e.getClientRects().length > 0);
    if (at !== null) return list[at].focus();
    return list.map((e) => e.id || e.tagName.toLowerCase());
  }, [id, kDialogControls, focusAt]);
}

// Tab through the whole dialog and one step further, then Shift+Tab back once: the focus stays in
// the dialog, meets every control once and wraps around at both ends. The round starts after the
// control that has the focus, or at the first when the dialog's box has it.
async function assertTabStaysIn(v, id) {
  const controls = await dialogControls(v, id);
  assert.ok(controls.length > 0, id);
  const from = controls.indexOf((await focusAt(v)).id);
  const round = [...controls.slice(from + 1), ...controls.slice(0, from + 1)];
  const seen = [];
  for (let i = 0; i <= controls.length; i += 1) {
    await v.page.keyboard.press('Tab');
    const at = await focusAt(v);
    assert.equal(at.dialog, id, `Tab ${i + 1} left the dialog for ${at.id}`);
    seen.push(at.id);
  }
  assert.deepEqual(seen, [...round, round[0]], `${id}: Tab order`);
  await v.page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focusAt(v), { id: round[round.length - 1], dialog: id }, `${id}: Shift+Tab wraps`);
}

describe('dialogs hold the keyboard', () => {
  test('the settings dialog takes the focus, keeps Tab, ignores page keys and gives the focus back', async () => {
    const v = await open(kDefaultSettings);
    try {
      await v.page.focus('#settings-btn');
      await v.page.keyboard.press('Enter');
      await v.flush();
      assert.equal((await focusAt(v)).dialog, 'settings-modal', 'focus in the dialog at once');
      await assertTabStaysIn(v, 'settings-modal');
      // Page keys on the dialog's own button: the button takes Space, the page nothing.
      await v.page.focus('#apikey-toggle');
      for (const key of ['Space', 'g', 'Control+g', 'Enter']) await v.page.keyboard.press(key);
      await v.flush();
      assert.deepEqual(await look(v), { paused: false, grouped: false, settingsOpen: true, search: '', commands: [] });
      assert.equal(await v.page.evaluate(() => document.getElementById('api-key').type), 'password',
        'Space and Enter pressed the button twice');
      // Focus sent behind the dialog comes back into it.
      await v.page.evaluate(() => document.getElementById('pause-btn').focus());
      assert.equal((await focusAt(v)).dialog, 'settings-modal', 'focus taken back');
      await v.page.keyboard.press('Escape');
      assert.deepEqual(await focusAt(v), { id: 'settings-btn', dialog: null }, 'focus given back');
      assert.equal((await look(v)).settingsOpen, false);
      // With the dialog closed the page's keys work again.
      await v.page.keyboard.press('g');
      assert.equal((await look(v)).grouped, true);
    } finally {
      await v.close();
    }
  });

  test('the article dialog takes the focus from the news list and gives it back', async () => {
    const v = await open(kDefaultSettings, { answers: { fetch_article_content: { value: {
      article_id: 'k1', content: '<p>x</p>' } } } });
    try {
      for (const id of ['k1', 'k2']) {
        await v.emit('new-news', makeArticle({ article_id: id, url: 'https://news.example/a' }));
      }
      const selected = () => v.page.evaluate(async () => (await import('/store.js')).state.selectedNewsItem);
      await v.page.click('#news-list');
      await v.page.keyboard.press('ArrowDown');
      const chosen = await selected();
      assert.ok(chosen);
      await v.page.keyboard.press('Enter');
      await v.flush();
      assert.equal((await focusAt(v)).dialog, 'news-modal');
      // The list behind it keeps its selection, and the table its state.
      for (const key of ['ArrowDown', 'ArrowUp', 'ArrowDown', 'Space', 'g']) await v.page.keyboard.press(key);
      assert.equal(await selected(), chosen, 'the arrows moved the news selection behind the dialog');
      assert.deepEqual(await look(v), { paused: false, grouped: false, settingsOpen: false, search: '', commands: [] });
      await assertTabStaysIn(v, 'news-modal');
      await v.page.keyboard.press('Escape');
      assert.deepEqual(await focusAt(v), { id: 'news-list', dialog: null });
      await v.page.keyboard.press('ArrowDown');
      assert.notEqual(await selected(), chosen, 'the list takes its keys again');
    } finally {
      await v.close();
    }
  });
});

// Tab as the web views send it: Chromium names the key "Tab" in both directions; WebKitGTK sends
// Shift+Tab as the toolkit's left-tab key, whose `key` is "Unidentified" while `code` is "Tab".
// Sent through the browser's input layer, so that a key the dialog does not take moves the focus
// as the browser would.
const kTabKeys = [
  { name: 'Tab', key: 'Tab', shift: false },
  { name: 'Shift+Tab', key: 'Tab', shift: true },
  { name: 'Shift+Tab from WebKitGTK', key: 'Unidentified', shift: true },
];

async function pressTab(v, cdp, { key, shift }) {
  const common = { key, code: 'Tab', windowsVirtualKeyCode: 9, nativeVirtualKeyCode: 9, modifiers: shift ? 8 : 0 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...common });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...common });
}

describe('dialogs wrap Tab at both ends', () => {
  test('Tab from the last control goes to the first, Shift+Tab from the first to the last', async () => {
    const v = await open(kDefaultSettings, { answers: { fetch_article_content: { value: {
      article_id: 'k1', content: '<p>x</p>' } } } });
    const cdp = await v.page.context().newCDPSession(v.page);
    const dialogs = [
      { id: 'settings-modal', show: () => v.page.click('#settings-btn') },
      { id: 'news-modal', show: async () => {
        await v.emit('new-news', makeArticle({ article_id: 'k1', url: 'https://news.example/a' }));
        await v.page.dblclick('#news-list .news-item[data-article-id="k1"]');
      } },
    ];
    try {
      for (const d of dialogs) {
        await d.show();
        await v.flush();
        const controls = await dialogControls(v, d.id);
        const [first, last] = [controls[0], controls[controls.length - 1]];
        for (const tab of kTabKeys) {
          const [from, to] = tab.shift ? [first, last] : [last, first];
          await dialogControls(v, d.id, tab.shift ? 0 : controls.length - 1);
          await pressTab(v, cdp, tab);
          assert.deepEqual(await focusAt(v), { id: to, dialog: d.id }, `${d.id}: ${tab.name} from ${from}`);
          // One step the other way from the far end comes back.
          await pressTab(v, cdp, { ...tab, shift: !tab.shift, key: 'Tab' });
          assert.deepEqual(await focusAt(v), { id: from, dialog: d.id }, `${d.id}: back from ${to}`);
        }
        await v.page.keyboard.press('Escape');
      }
      assert.deepEqual(v.errors, []);
    } finally {
      await cdp.detach();
      await v.close();
    }
  });
});

// The ring of the focused element as drawn: style and colour of its outline, and the opacity it
// is drawn with (its own and its ancestors').
function ringOf(v, selector) {
  return v.page.evaluate((sel) => {
    const e = document.querySelector(sel);
    const ring = e.closest('.filter-pill') ?? e;
    const style = getComputedStyle(ring);
    let opacity = 1;
    for (let n = ring; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
    return { focused: document.activeElement === e, ring: `${style.outlineStyle} ${style.outlineColor}`, opacity };
  }, selector);
}

describe('what the keys show', () => {
  test('every control reached by keys shows the accent ring at full opacity', async () => {
    const kControls = [
      { selector: '#always-on-top' },
      { selector: '#pause-btn' },
      { selector: 'th[data-sort="price"]' },
      { selector: '#filter-tier-c', untick: true },
      { selector: '#pause-news' },
      { selector: '#audio-alerts', settings: true },
      { selector: '#sound-volume', settings: true },
      { selector: '#test-sound-btn', settings: true },
    ];
    const v = await open();
    try {
      for (const c of kControls) {
        if (c.settings) await v.page.click('#settings-btn');
        if (c.untick) await v.page.evaluate((sel) => { document.querySelector(sel).checked = false; }, c.selector);
        // Focus that follows a key press is keyboard focus, which the ring is for.
        await v.page.keyboard.press('Shift');
        await v.page.evaluate((sel) => document.querySelector(sel).focus(), c.selector);
        assert.deepEqual(await ringOf(v, c.selector),
          { focused: true, ring: 'solid rgb(59, 130, 246)', opacity: 1 }, c.selector);
        if (c.settings) await v.page.click('#settings-cancel');
      }
    } finally {
      await v.close();
    }
  });

  test('the settings dialog reopens at its top', async () => {
    const v = await open(kDefaultSettings, { viewport: { width: 900, height: 400 } });
    try {
      const box = () => v.page.evaluate(() => {
        const content = document.querySelector('#settings-modal .modal-content');
        const close = document.getElementById('settings-close').getBoundingClientRect();
        return { top: content.scrollTop, closeInView: close.top >= 0 && close.bottom <= window.innerHeight };
      });
      await v.page.click('#settings-btn');
      await v.page.evaluate(() => { document.querySelector('#settings-modal .modal-content').scrollTop = 10_000; });
      assert.ok((await box()).top > 0, 'the dialog scrolls at 900x400');
      await v.page.click('#settings-cancel');
      await v.page.click('#settings-btn');
      assert.deepEqual(await box(), { top: 0, closeInView: true });
    } finally {
      await v.close();
    }
  });

  test('at 900x400 only the article text scrolls, and End shows its last line', async () => {
    const long = Array.from({ length: 60 }, (_, i) => `<p>Paragraph ${i + 1}.</p>`).join('');
    const v = await open(kDefaultSettings, { viewport: { width: 900, height: 400 },
      answers: { fetch_article_content: { value: { article_id: 'k1', content: long } } } });
    try {
      await v.emit('new-news', makeArticle({ article_id: 'k1', url: 'https://news.example/a' }));
      await v.page.dblclick('#news-list .news-item[data-article-id="k1"]');
      await v.waitFor(() => document.getElementById('news-modal-content').textContent.includes('Paragraph 60'),
        undefined, { what: 'the article text' });
      await v.page.keyboard.press('End');
      const at = () => v.page.evaluate(() => {
        const box = document.querySelector('#news-modal .modal-content');
        const text = document.getElementById('news-modal-content');
        const last = text.lastElementChild.getBoundingClientRect();
        const view = box.getBoundingClientRect();
        return { boxScrolls: box.scrollHeight > box.clientHeight + 1,
          textAtEnd: Math.abs(text.scrollTop - (text.scrollHeight - text.clientHeight)) <= 1,
          lastInView: last.bottom <= Math.min(text.getBoundingClientRect().bottom, view.bottom) + 1 };
      });
      for (const end = Date.now() + 10_000; !(await at()).textAtEnd && Date.now() < end;) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.deepEqual(await at(), { boxScrolls: false, textAtEnd: true, lastInView: true });
    } finally {
      await v.close();
    }
  });

  test('"Resume (n)" keeps the button\'s width and its neighbours in place', async () => {
    const v = await open(kDefaultSettings, { viewport: { width: 900, height: 400 } });
    try {
      const place = () => v.page.evaluate(() => ({
        button: document.getElementById('pause-btn').getBoundingClientRect().width,
        toggles: [...document.querySelectorAll('.header-right .toggle')].map((t) => t.getBoundingClientRect().left),
      }));
      const running = await place();
      await v.page.click('#pause-btn');
      for (let i = 0; i < 120; i += 1) await v.emit('new-alert', makeAlert({ symbol: `S${i}` }));
      await v.flush();
      assert.match(await v.page.textContent('#pause-btn'), /^Resume \(120\)$/);
      assert.deepEqual(await place(), running);
    } finally {
      await v.close();
    }
  });
});

function sizes(v) {
  return v.page.evaluate(() => {
    const panes = document.getElementById('bottom-panes');
    const news = document.getElementById('news-pane');
    const pattern = document.getElementById('pattern-pane');
    return { height: panes.offsetHeight, width: panes.clientWidth, news: news.offsetWidth,
      pattern: pattern.offsetWidth };
  });
}

async function centre(v, selector) {
  const box = await v.page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(v, selector, moves) {
  const start = await centre(v, selector);
  await v.page.mouse.move(start.x, start.y);
  await v.page.mouse.down();
  for (const [dx, dy] of moves) await v.page.mouse.move(start.x + dx, start.y + dy);
  await v.page.mouse.up();
  await v.flush();
}

async function lastSaved(v) {
  await v.waitFor(() => window.__fake.calls.some((c) => c.name === 'update_settings'), undefined,
    { what: 'a size save' });
  const sent = await v.invocations('update_settings');
  return sent[sent.length - 1].args.settings;
}

describe('pane resizing', () => {
  test('the height follows the handle within 100 to 600 px and is saved at the release', async () => {
    const cases = [
      { name: 'up 1000 px', moves: [[0, -1000]], height: 600 },
      { name: 'down 1000 px', moves: [[0, 1000]], height: 100 },
      { name: 'up 80 px', moves: [[0, -40], [0, -80]], height: 280 },
      { name: 'a click', moves: [], height: 200 },
    ];
    for (const c of cases) {
      const v = await open();
      try {
        await drag(v, '#resize-handle-h', c.moves);
        const now = await sizes(v);
        assert.equal(now.height, c.height, c.name);
        const saved = await lastSaved(v);
        assert.equal(saved.bottom_panes_height, c.height, c.name);
        assert.ok(Math.abs(saved.pattern_pane_ratio - now.pattern / (now.width - 4)) < 1e-9, c.name);
        assert.equal(saved.api_key, kDefaultSettings.api_key, `${c.name}: the rest of the settings`);
        assert.equal(saved.min_tier, kDefaultSettings.min_tier, c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('the width drag keeps each pane at least 100 px and saves the pattern share', async () => {
    const v = await open(kDefaultSettings, { viewport: { width: 1204, height: 800 } });
    try {
      const start = await sizes(v);
      assert.equal(start.width, 1204);
      await drag(v, '#resize-handle-v', [[100, 0]]);
      let now = await sizes(v);
      assert.equal(now.news, start.news - 100);
      assert.equal(now.pattern, start.pattern + 100);
      let saved = await lastSaved(v);
      assert.ok(Math.abs(saved.pattern_pane_ratio - now.pattern / 1200) < 1e-9);
      assert.equal(saved.bottom_panes_height, 200);

      // Far left: the pattern pane would fall under 100 px, so the last allowed width stays.
      await drag(v, '#resize-handle-v', [[-300, 0], [-2000, 0]]);
      now = await sizes(v);
      assert.equal(now.pattern, start.pattern + 100 - 300);
      // Far right: the news pane stops at 100 px.
      await drag(v, '#resize-handle-v', [[3000, 0]]);
      now = await sizes(v);
      assert.equal(now.news, 100);
      saved = await lastSaved(v);
      assert.ok(Math.abs(saved.pattern_pane_ratio - 1100 / 1200) < 1e-9);
    } finally {
      await v.close();
    }
  });

  test('a drag holds the pointer, so a release outside the handle still ends it', async () => {
    const v = await open();
    try {
      const start = await centre(v, '#resize-handle-h');
      await v.page.mouse.move(start.x, start.y);
      await v.page.mouse.down();
      const during = await v.page.evaluate(() => {
        const handle = document.getElementById('resize-handle-h');
        return [handle.hasPointerCapture(1), handle.classList.contains('dragging'),
          document.body.style.cursor, document.body.style.userSelect];
      });
      assert.deepEqual(during, [true, true, 'ns-resize', 'none']);
      await v.page.mouse.move(5, 5);
      await v.page.mouse.up();
      const afterUp = await v.page.evaluate(() => [
        document.getElementById('resize-handle-h').classList.contains('dragging'),
        document.body.style.cursor, document.body.style.userSelect]);
      assert.deepEqual(afterUp, [false, '', '']);
      assert.equal((await sizes(v)).height, 600);
      await v.page.mouse.move(5, 700);
      assert.equal((await sizes(v)).height, 600, 'no drag after the release');
    } finally {
      await v.close();
    }
  });

  test('the stored sizes are applied at start', async () => {
    const cases = [
      { name: 'a quarter in 1204 px', stored: { bottom_panes_height: 300, pattern_pane_ratio: 0.25 },
        expect: { height: 300, pattern: 300, news: 900 } },
      { name: 'nothing stored', stored: { bottom_panes_height: null, pattern_pane_ratio: null },
        expect: { height: 200, pattern: 400, news: 800 } },
      { name: 'zeros', stored: { bottom_panes_height: 0, pattern_pane_ratio: 0 },
        expect: { height: 200, pattern: 400, news: 800 } },
      { name: 'a share of a whole', stored: { bottom_panes_height: 450, pattern_pane_ratio: 1 },
        expect: { height: 450, pattern: 400, news: 800 } },
    ];
    for (const c of cases) {
      const v = await open({ ...kDefaultSettings, ...c.stored }, { viewport: { width: 1204, height: 900 } });
      try {
        const now = await sizes(v);
        assert.deepEqual({ height: now.height, pattern: now.pattern, news: now.news }, c.expect, c.name);
      } finally {
        await v.close();
      }
    }
  });

  test('while a save is in flight the next waits and then carries the latest state', async () => {
    const v = await open(kDefaultSettings, { answers: { update_settings: { defer: true } } });
    try {
      await drag(v, '#resize-handle-h', [[0, -100]]);
      await drag(v, '#resize-handle-h', [[0, -50]]);
      await v.page.click('#settings-btn');
      await v.flush();
      await v.page.fill('#api-url', 'http://127.0.0.1:9999');
      await v.page.click('#settings-form button[type=submit]');
      await v.flush();
      assert.deepEqual(await v.pending(), ['update_settings'], 'one save in flight');
      await v.settle('update_settings', { value: null });
      await v.waitFor(() => window.__fake.pending.length === 1, undefined, { what: 'the second save' });
      const sent = (await v.invocations('update_settings')).map((c) => c.args.settings);
      assert.equal(sent.length, 2);
      assert.equal(sent[0].bottom_panes_height, 300);
      assert.equal(sent[1].bottom_panes_height, 350);
      assert.equal(sent[1].api_url, 'http://127.0.0.1:9999');
      await v.settle('update_settings', { value: null });
    } finally {
      await v.close();
    }
  });
});
