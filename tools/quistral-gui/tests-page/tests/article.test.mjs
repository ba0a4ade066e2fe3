// The article dialog: what it shows while and after the article is fetched, its fallbacks, the
// cleaning of hostile article markup, and the ways it opens and closes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from '../lib/harness.mjs';
import { makeArticle } from '../lib/panes.mjs';

let h;
before(async () => {
  h = await setup();
});
after(() => h.close());

const article = (overrides = {}) => makeArticle({
  source: 'ibkr-djnl', symbols: ['AA', 'BB', 'CC', 'DD'], url: 'https://news.example/abcd', ...overrides,
});

function makeContent(overrides = {}) {
  return {
    article_id: 'n1', source: 'ibkr-djnl', symbols: ['AA'], headline: 'h', summary: '', content: '',
    url: '', author: '', timestamp: '2025-03-14T10:20:00-04:00', has_content: true, ...overrides,
  };
}

async function openArticle(v, item) {
  await v.emit('new-news', item);
  await v.page.dblclick(`#news-list .news-item[data-article-id="${item.article_id}"]`);
}

const dialog = (v) => v.page.evaluate(() => {
  const link = document.getElementById('news-modal-url');
  return {
    hidden: document.getElementById('news-modal').classList.contains('hidden'),
    headline: document.getElementById('news-modal-headline').textContent,
    source: [document.getElementById('news-modal-source').className, document.getElementById('news-modal-source').textContent],
    symbols: document.getElementById('news-modal-symbols').textContent,
    time: document.getElementById('news-modal-time').textContent,
    link: link.style.display === 'none' ? null : link.getAttribute('href'),
    content: document.getElementById('news-modal-content').innerHTML,
  };
});

describe('opening an article', () => {
  test('shows the article at once, asks for its text by id, and shows it when it comes', async () => {
    const v = await h.open({ answers: { fetch_article_content: { defer: true } } });
    try {
      await openArticle(v, article({ article_id: 'id/with?odd#chars' }));
      assert.deepEqual(await dialog(v), {
        hidden: false,
        headline: 'Abcd wins approval',
        source: ['news-source-badge dj', 'DJ'],
        symbols: 'AA, BB, CC, DD',
        time: '2025-03-14 10:20:00',
        link: 'https://news.example/abcd',
        content: 'Loading...',
      });
      assert.deepEqual((await v.invocations('fetch_article_content')).map((c) => c.args),
        [{ articleId: 'id/with?odd#chars' }]);
      await v.settle('fetch_article_content', { value: makeContent({ content: '<p>Full <strong>text</strong></p>' }) });
      await v.waitFor(() => document.getElementById('news-modal-content').textContent !== 'Loading...');
      assert.equal((await dialog(v)).content, '<p>Full <strong>text</strong></p>');
    } finally {
      await v.close();
    }
  });

  const cases = [
    { name: 'content', answer: { value: makeContent({ content: '<p>c</p>', summary: '<p>s</p>' }) }, shown: '<p>c</p>' },
    { name: 'summary when content is empty', answer: { value: makeContent({ summary: '<p>s</p>' }) }, shown: '<p>s</p>' },
    { name: 'neither', answer: { value: makeContent() }, shown: 'No content available.' },
    { name: 'an answer that is no record', answer: { value: null }, shown: 'No content available.' },
    { name: 'failure with the item summary', summary: '<em>item</em> summary', answer: { error: 'API returned status 404' },
      shown: '<em>item</em> summary', logged: true },
    { name: 'failure without summary', answer: { error: 'API returned status 404' },
      shown: 'Failed to load content: API returned status 404', logged: true },
    { name: 'failure text is text', answer: { error: '<img src=x onerror=alert(1)>' },
      shown: 'Failed to load content: &lt;img src=x onerror=alert(1)&gt;', logged: true },
  ];
  for (const c of cases) {
    test(`falls back: ${c.name}`, async () => {
      const v = await h.open({ answers: { fetch_article_content: c.answer } });
      try {
        await openArticle(v, article({ summary: c.summary ?? null }));
        await v.waitFor(() => document.getElementById('news-modal-content').textContent !== 'Loading...');
        assert.equal((await dialog(v)).content, c.shown);
        assert.equal(v.console.some((m) => m.text.startsWith('Failed to fetch article content:')), c.logged === true);
      } finally {
        await v.close();
      }
    });
  }

  test('headline, badge, time and link fall back for a sparse article', async () => {
    const cases = [
      { name: 'no url', a: { url: null }, want: { link: null } },
      { name: 'javascript url', a: { url: 'javascript:alert(1)' }, want: { link: null } },
      { name: 'data url', a: { url: 'data:text/html,<script>1</script>' }, want: { link: null } },
      { name: 'relative url', a: { url: '/index.html' }, want: { link: null } },
      { name: 'http url', a: { url: 'http://news.example/x' }, want: { link: 'http://news.example/x' } },
      { name: 'no headline, unknown source, created_at', a: { headline: '', source: 'Reuters', timestamp: '', created_at: '2025-03-14T14:00:00Z' },
        want: { headline: 'News Article', source: ['news-source-badge', 'REU'], time: '2025-03-14 10:00:00' } },
    ];
    const v = await h.open({ answers: { fetch_article_content: { value: makeContent() } } });
    try {
      for (const [i, c] of cases.entries()) {
        await openArticle(v, article({ article_id: `a${i}`, ...c.a }));
        const shown = await dialog(v);
        for (const [key, value] of Object.entries(c.want)) assert.deepEqual(shown[key], value, `${c.name}: ${key}`);
        await v.page.click('#news-modal-close');
      }
    } finally {
      await v.close();
    }
  });

  test('an article that arrives for an earlier opening is dropped', async () => {
    const v = await h.open({ answers: { fetch_article_content: { defer: true } } });
    try {
      await openArticle(v, article({ article_id: 'first' }));
      await v.page.click('#news-modal-close');
      await openArticle(v, article({ article_id: 'second', headline: 'Second' }));
      await v.settle('fetch_article_content', { value: makeContent({ content: '<p>first text</p>' }) });
      await v.flush();
      assert.equal((await dialog(v)).content, 'Loading...');
      await v.settle('fetch_article_content', { value: makeContent({ content: '<p>second text</p>' }) });
      await v.waitFor(() => document.getElementById('news-modal-content').textContent === 'second text');
      // Closed before its answer: nothing is written into the hidden dialog.
      await v.page.click('#news-modal-close');
      await openArticle(v, article({ article_id: 'third' }));
      await v.page.click('#news-modal .modal-backdrop', { position: { x: 5, y: 5 } });
      await v.settle('fetch_article_content', { error: 'late' });
      await v.flush();
      assert.equal((await dialog(v)).content, 'Loading...');
      assert.ok(!v.console.some((m) => m.text.startsWith('Failed to fetch article content:')));
    } finally {
      await v.close();
    }
  });
});

describe('keys', () => {
  test('Enter on the list opens the selected live article once; Escape closes the dialog', async () => {
    const v = await h.open({ answers: { fetch_article_content: { value: makeContent({ content: '<p>x</p>' }) } } });
    try {
      await v.emit('new-news', article({ article_id: 'k1' }));
      await v.page.click('#news-list');
      await v.page.keyboard.press('Enter');
      assert.equal((await dialog(v)).hidden, true, 'nothing is selected yet');
      await v.page.keyboard.press('ArrowDown');
      await v.page.keyboard.press('Enter');
      assert.equal((await dialog(v)).hidden, false);
      assert.equal((await v.invocations('fetch_article_content')).length, 1);
      await v.page.keyboard.press('Escape');
      assert.equal((await dialog(v)).hidden, true);
      assert.equal(await v.page.evaluate(() => document.getElementById('settings-modal').classList.contains('hidden')), true);
    } finally {
      await v.close();
    }
  });
});

describe('reading by keys', () => {
  // A long article without a link: nothing in its text can take the focus.
  const kLongText = Array.from({ length: 60 }, (_, i) => `<p>Paragraph ${i + 1} of the article.</p>`).join('');
  const scroll = (v) => v.page.evaluate(() => {
    const text = document.getElementById('news-modal-content');
    return { top: text.scrollTop, max: text.scrollHeight - text.clientHeight, page: text.clientHeight };
  });
  // Each key from the top or from the end of the text, and where the text must come to rest.
  const kKeys = [
    { key: 'ArrowDown', from: 'top', moved: (s) => s.top > 0 },
    { key: 'PageDown', from: 'top', moved: (s) => s.top >= s.page / 2 },
    { key: 'Space', from: 'top', moved: (s) => s.top >= s.page / 2 },
    { key: 'End', from: 'top', moved: (s) => Math.abs(s.top - s.max) <= 1 },
    { key: 'ArrowUp', from: 'end', moved: (s) => s.top < s.max - 1 },
    { key: 'PageUp', from: 'end', moved: (s) => s.top <= s.max - s.page / 2 },
    { key: 'Shift+Space', from: 'end', moved: (s) => s.top <= s.max - s.page / 2 },
    { key: 'Home', from: 'end', moved: (s) => s.top === 0 },
  ];

  test('the text scrolls by the arrows, Page Up and Down, Space, Home and End as soon as it opens', async () => {
    const v = await h.open({ answers: { fetch_article_content: { value: makeContent({ content: kLongText }) } } });
    try {
      await v.emit('new-news', article({ article_id: 'long', url: null }));
      // Opened from the list by keys, as a reader without a mouse does.
      await v.page.click('#news-list');
      await v.page.keyboard.press('ArrowDown');
      await v.page.keyboard.press('Enter');
      await v.waitFor(() => document.getElementById('news-modal-content').textContent.includes('Paragraph 60'),
        undefined, { what: 'the article text' });
      const opened = await scroll(v);
      assert.ok(opened.max > opened.page, `the text is longer than its box: ${JSON.stringify(opened)}`);
      assert.equal(opened.top, 0);
      let first = true;
      for (const c of kKeys) {
        // The first key goes to the dialog as it opened; the others start from a known place.
        if (!first) {
          await v.page.evaluate((end) => {
            const text = document.getElementById('news-modal-content');
            text.scrollTop = end ? text.scrollHeight : 0;
          }, c.from === 'end');
        }
        first = false;
        await v.page.keyboard.press(c.key);
        // The web view may scroll smoothly: the text comes to rest a few frames later.
        for (const end = Date.now() + 10_000; !c.moved(await scroll(v));) {
          assert.ok(Date.now() < end, `${c.key} from the ${c.from} left the text at ${JSON.stringify(await scroll(v))}`);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        const focus = await v.page.evaluate(() => document.activeElement.closest('.modal')?.id ?? null);
        assert.equal(focus, 'news-modal', `${c.key}: the focus stays in the dialog`);
      }
      // The page behind took none of these keys: Space did not pause the table.
      assert.equal(await v.page.evaluate(() => document.getElementById('pause-btn').classList.contains('paused')), false);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });
});

// What Enter may change besides opening an article, read at once.
const enterEffects = (v) => v.page.evaluate(() => ({
  paused: document.getElementById('pause-btn').classList.contains('paused'),
  settingsOpen: !document.getElementById('settings-modal').classList.contains('hidden'),
  range: document.querySelector('.time-btn.active')?.dataset.range ?? null,
  sorted: document.querySelector('th.sortable.sorted')?.dataset.sort ?? null,
  search: document.getElementById('symbol-search-input').value,
}));

describe('Enter page-wide', () => {
  test('acts on the focused control; the selected article opens only from the list or from nothing', async () => {
    // With k1 selected, Enter on each kind of focused control: the control takes its own key as it
    // would with nothing selected, and the article opens only from the news list or from the page.
    const kCases = [
      { name: 'the page itself', opens: true },
      { name: 'the news list', focus: '#news-list', opens: true },
      { name: 'the Pause button', focus: '#pause-btn', opens: false, change: { paused: true } },
      // The web view presses no button on Ctrl+Enter; the page-wide Enter still leaves it alone.
      { name: 'the Pause button, Ctrl held', focus: '#pause-btn', key: 'Control+Enter', opens: false },
      { name: 'a time-range button', focus: '.time-btn[data-range="15"]', opens: false, change: { range: '15' } },
      { name: 'the Settings button', focus: '#settings-btn', opens: false, change: { settingsOpen: true } },
      { name: 'a sortable header', focus: 'th[data-sort="symbol"]', opens: false, change: { sorted: 'symbol' } },
      { name: 'the search field', focus: '#symbol-search-input', opens: false },
      { name: 'a check box', focus: '#group-alerts', opens: false },
      { name: 'a filter pill', focus: '#filter-tier-a', opens: false },
      { name: 'a choice list in the settings dialog', settings: true, focus: '#min-tier', opens: false,
        change: { settingsOpen: true } },
      { name: 'Cancel in the settings dialog', settings: true, focus: '#settings-cancel', opens: false,
        change: { settingsOpen: false } },
      { name: 'nothing selected', selected: null, opens: false },
      { name: 'an item only among the symbol news', selected: 'sym-only', opens: false },
      { name: 'its dialog already shown', articleShown: true, opens: false },
    ];
    const v = await h.open({ answers: { fetch_article_content: { value: makeContent({ content: '<p>x</p>' }) },
      get_settings: { value: {} } } });
    try {
      const none = { paused: false, settingsOpen: false, range: '0', sorted: 'time', search: '' };
      for (const c of kCases) {
        await v.page.reload();
        await v.waitForStart();
        await v.page.clock.runFor(8300);
        await v.emit('new-news', article({ article_id: 'k1' }));
        await v.page.evaluate(async (selected) => {
          const { state } = await import('/store.js');
          state.symbolNewsArticles = [{ article_id: 'sym-only', headline: 'Only for the selection' }];
          (await import('/news-pane.js')).selectNewsItem(selected);
          document.activeElement?.blur();
        }, c.selected === undefined ? 'k1' : c.selected);
        if (c.settings) await v.page.click('#settings-btn');
        if (c.articleShown) await v.page.dblclick('#news-list .news-item[data-article-id="k1"]');
        if (c.focus) await v.page.focus(c.focus);
        const before = (await v.invocations('fetch_article_content')).length;
        await v.page.keyboard.press(c.key ?? 'Enter');
        await v.flush();
        const fetched = (await v.invocations('fetch_article_content')).map((call) => call.args);
        assert.deepEqual(fetched.slice(before), c.opens ? [{ articleId: 'k1' }] : [], c.name);
        assert.equal((await dialog(v)).hidden, !(c.opens || c.articleShown), c.name);
        const effects = await enterEffects(v);
        assert.deepEqual(effects, { ...none, ...(c.settings ? { settingsOpen: true } : {}), ...c.change }, c.name);
      }
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });
});

// Each body is shown in the dialog; what is left must be inert text, web links that open a new
// window without a referrer, and data images.
const kHostileBodies = [
  { name: 'script element', body: '<p>Safe text</p><script>window.__pwned = 1</script>', text: 'Safe text' },
  { name: 'inline handlers', body: '<p onclick="window.__pwned=1">Safe text</p><img src="data:image/png;base64,AAAA" onerror="window.__pwned=1"><body onload="window.__pwned=1">', text: 'Safe text', images: 1 },
  { name: 'javascript links', body: '<a href="javascript:window.__pwned=1">Safe text</a><a href=" JaVaScRiPt:alert(1)">x</a><a href="data:text/html,x">y</a>', text: 'Safe textxy' },
  { name: 'style element and attribute', body: '<style>body{display:none}</style><p style="color:red">Safe text</p>', text: 'Safe text' },
  { name: 'fixed overlay', body: '<div style="position:fixed;inset:0;z-index:9999;background:#fff" class="modal" id="app">Safe text</div>', text: 'Safe text' },
  { name: 'base element', body: '<base href="https://evil.example/"><p>Safe text</p>', text: 'Safe text' },
  { name: 'form', body: '<form action="https://evil.example/"><input name="api_key"><button>Safe text</button></form>', text: 'Safe text' },
  { name: 'meta refresh and link', body: '<meta http-equiv="refresh" content="0;url=https://evil.example/"><link rel="stylesheet" href="https://evil.example/x.css"><p>Safe text</p>', text: 'Safe text' },
  { name: 'svg with script', body: '<svg><script>window.__pwned=1</script><a xlink:href="javascript:1"><text>Safe text</text></a></svg>', text: '' },
  { name: 'frames and plug-ins', body: '<iframe src="https://evil.example/"></iframe><object data="x"></object><embed src="x"><p>Safe text</p>', text: 'Safe text' },
  { name: 'remote image', body: '<img src="https://evil.example/track.gif" alt="Safe text">', text: '', images: 1 },
  { name: 'names that shadow the page', body: '<img name="getElementById" src="data:image/png;base64,AAAA"><a id="news-modal" name="x" href="https://ok.example/">Safe text</a>', text: 'Safe text', links: ['https://ok.example/'], images: 1 },
  { name: 'good markup survives', body: '<h2>Title</h2><ul><li>one</li></ul><blockquote>q</blockquote><pre><code>c</code></pre><table><tr><td>t</td></tr></table><a href="https://news.example/a" target="_self">Safe text</a>', text: 'TitleoneqctSafe text', links: ['https://news.example/a'] },
];

describe('hostile article bodies', () => {
  test('leave only inert text and safe links inside the dialog', async () => {
    const v = await h.open({ answers: { fetch_article_content: { defer: true } } });
    try {
      const before = await v.page.evaluate(() => ({
        base: document.baseURI,
        // Elements outside the dialog's body and the news list, which each opening adds to.
        elements: document.querySelectorAll('*').length -
          document.querySelectorAll('#news-modal-content *, #news-list *').length,
        title: document.title,
      }));
      for (const [i, c] of kHostileBodies.entries()) {
        await openArticle(v, article({ article_id: `h${i}` }));
        await v.settle('fetch_article_content', { value: makeContent({ content: c.body }) });
        await v.waitFor(() => document.getElementById('news-modal-content').textContent !== 'Loading...', undefined, { what: c.name });
        const seen = await v.page.evaluate(() => {
          const box = document.getElementById('news-modal-content');
          const all = [...box.querySelectorAll('*')];
          return {
            text: box.textContent,
            tags: [...new Set(all.map((n) => n.localName))].sort(),
            attributes: [...new Set(all.flatMap((n) => [...n.attributes].map((a) => `${n.localName}[${a.name}]`)))].sort(),
            links: [...box.querySelectorAll('a[href]')].map((a) => [a.getAttribute('href'), a.target, a.rel]),
            images: [...box.querySelectorAll('img')].map((img) => img.getAttribute('src') ?? ''),
            fixed: all.some((n) => getComputedStyle(n).position === 'fixed'),
            pwned: window.__pwned,
            base: document.baseURI,
            elements: document.querySelectorAll('*').length -
              document.querySelectorAll('#news-modal-content *, #news-list *').length,
            title: document.title,
          };
        });
        assert.equal(seen.text, c.text, c.name);
        const allowedTags = new Set(['p', 'div', 'span', 'a', 'img', 'h2', 'ul', 'li', 'blockquote', 'pre', 'code', 'table', 'tbody', 'tr', 'td']);
        for (const tag of seen.tags) assert.ok(allowedTags.has(tag), `${c.name}: <${tag}> left`);
        const allowedAttributes = new Set(['a[href]', 'a[target]', 'a[rel]', 'img[src]', 'img[alt]']);
        for (const attribute of seen.attributes) assert.ok(allowedAttributes.has(attribute), `${c.name}: ${attribute} left`);
        assert.deepEqual(seen.links, (c.links ?? []).map((href) => [href, '_blank', 'noopener noreferrer']), c.name);
        assert.equal(seen.images.length, c.images ?? 0, c.name);
        for (const src of seen.images) assert.ok(src === '' || src.startsWith('data:image/'), `${c.name}: ${src}`);
        assert.equal(seen.fixed, false, c.name);
        assert.equal(seen.pwned, undefined, c.name);
        assert.deepEqual({ base: seen.base, elements: seen.elements, title: seen.title }, before, c.name);
        await v.page.keyboard.press('Escape');
      }
      // No id from an article shadows the page's own elements.
      assert.equal(await v.page.evaluate(() => document.getElementById('app').parentElement === document.body), true);
      assert.equal(await v.page.evaluate(() => document.getElementById('news-modal').classList.contains('modal')), true);
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
    }
  });

  test('the item summary shown after a failure is cleaned too', async () => {
    const v = await h.open({ answers: { fetch_article_content: { error: 'down' } } });
    try {
      await openArticle(v, article({ summary: '<p style="position:fixed" onmouseover="window.__pwned=1">Sum</p><script>window.__pwned=1</script>' }));
      await v.waitFor(() => document.getElementById('news-modal-content').textContent !== 'Loading...');
      assert.equal((await dialog(v)).content, '<p>Sum</p>');
    } finally {
      await v.close();
    }
  });
});
