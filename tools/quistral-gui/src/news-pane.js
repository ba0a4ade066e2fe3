// The news pane: the news feed's badge and the news history loaded at start.
import { bridge } from './bridge.js';
import { byId, setPaneBadge } from './dom.js';
import { asText, isRecord } from './format.js';
import { state, subscribe, Topic } from './store.js';

export function setNewsConnectionStatus(connected) {
    setPaneBadge('news-connection-status', connected);
}

export async function loadConnectionStatus() {
    setNewsConnectionStatus(await bridge.invoke('get_news_connection_status'));
}

function mergeNewsHistory(articles) {
    if (!Array.isArray(articles) || articles.length === 0) return;
    const keyOf = (a) => (asText(a.article_id) !== '' ? asText(a.article_id) : asText(a.headline));
    const known = new Set(state.newsArticles.map(keyOf));
    const added = articles.filter((a) => isRecord(a) && !known.has(keyOf(a)));
    console.log(`Loaded ${articles.length} historical news from API (${added.length} new after dedup)`);
    if (added.length === 0) return;
    state.newsArticles = added.concat(state.newsArticles);
}

export async function loadHistory() {
    mergeNewsHistory(await bridge.invoke('fetch_recent_news', {}));
}

function takeOverSettings(settings) {
    state.filterNewsBySymbol = settings.filter_news_by_symbol !== false;
    byId('filter-news-by-symbol').checked = state.filterNewsBySymbol;
}

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
    subscribe('news-connection-status', setNewsConnectionStatus);
}
