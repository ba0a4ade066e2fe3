// Records and steps shared by the tests of the news and pattern panes.

// A news article as the news feed and the news commands deliver it.
export function makeArticle(overrides = {}) {
  return {
    article_id: 'n1',
    source: 'benzinga',
    symbols: ['ABCD'],
    headline: 'Abcd wins approval',
    summary: null,
    url: null,
    author: null,
    timestamp: '2025-03-14T10:20:00-04:00',
    created_at: null,
    ...overrides,
  };
}

// Selects symbols as the sidebar does: through the shared state and its topic.
export function selectSymbols(view, symbols) {
  return view.page.evaluate(async (list) => {
    const { state, publish, Topic } = await import('/store.js');
    state.selectedSymbols = list;
    publish(Topic.SelectionChanged, { cleared: false });
  }, symbols);
}
