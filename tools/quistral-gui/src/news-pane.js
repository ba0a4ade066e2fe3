// The news pane: the live news (feed, history at start, contract news of news contexts) or the
// news fetched for the selected symbols, with pause, keyboard selection and the feed's badge.
// News contexts also mark the alerts of their symbol, now and for an hour after.
import { joinArrivals } from './alert-list.js';
import * as articleDialog from './article-dialog.js';
import { bridge } from './bridge.js';
import { byId, drawRecords, el, setPaneBadge, withTitle } from './dom.js';
import { ItemHighlight } from './flash.js';
import { asList, asText, formatDateTime, isPresent, isRecord } from './format.js';
import { saveFilterSettings } from './filters.js';
import { getNewsSourceClass, getShortSourceName, providerCodeToSource } from './pane-format.js';
import { EnterRank, addKeyHandler } from './shortcuts.js';
import { atBatchEnd, limits, publish, state, subscribe, Topic } from './store.js';

const kSymbolNewsLimit = 50;
// How long a breaking-news context still marks alerts that arrive after it.
const kContextLifetimeMs = 60 * 60_000;

export function setNewsConnectionStatus(connected) {
    setPaneBadge('news-connection-status', connected);
}

export async function loadConnectionStatus() {
    setNewsConnectionStatus(await bridge.invoke('get_news_connection_status'));
}

const idOf = (article) => asText(article.article_id);

function shownArticles() {
    const selected = state.selectedSymbols;
    if (selected.length > 0 && state.symbolNewsArticles.length > 0) return state.symbolNewsArticles;
    if (!state.filterNewsBySymbol || selected.length === 0) return state.newsArticles;
    return state.newsArticles.filter((a) => asList(a.symbols).some((s) => selected.includes(s)));
}

// The article each drawn item stands for; the list's click handlers look it up here.
const articleOfItem = new WeakMap();

const isSelected = (article) => state.selectedNewsItem !== null && idOf(article) === state.selectedNewsItem;

function newsItem(article) {
    let cls = 'news-item';
    if (article.is_contract_news === true) cls += ' contract-news';
    if (isSelected(article)) cls += ' selected';
    const item = el('div', cls);
    item.dataset.articleId = idOf(article);
    const badgeClass = getNewsSourceClass(article.source);
    const headline = asText(article.headline);
    const time = formatDateTime(asText(article.timestamp) || article.created_at);
    item.append(
        // The badge shows a short form of the source; its tooltip names it whole.
        withTitle(el('span', badgeClass ? `news-source-badge ${badgeClass}` : 'news-source-badge',
            getShortSourceName(article.source)), asText(article.source)),
        withTitle(el('span', 'news-symbols', asList(article.symbols).slice(0, 3).map(asText).join(', ')),
            asList(article.symbols).map(asText).join(', ')),
        // A narrow pane leaves the time out of the item; the headline's tooltip still has it.
        withTitle(el('span', 'news-headline', headline), [headline, time].filter((t) => t !== '').join('\n')),
        el('span', 'news-time', time),
    );
    articleOfItem.set(item, article);
    return item;
}

// An item shows nothing but its article and whether it is the selected one.
const keepNewsItem = (article, item) => item.classList.toggle('selected', isSelected(article));

// The items drawn, by article: a render keeps those of articles still shown.
let drawnNews = new Map();
const newsHighlight = new ItemHighlight();

// Draws the pane; `isNew`: for a new article, whose item (the first shown) is highlighted.
export function renderNewsList(isNew = false) {
    const list = byId('news-list');
    if (state.isLoadingSymbolNews) {
        newsHighlight.show(null);
        drawnNews = new Map();
        list.replaceChildren(el('div', 'news-loading', 'Loading news...'));
        return;
    }
    drawnNews = drawRecords(list, shownArticles(), drawnNews, newsItem, keepNewsItem);
    newsHighlight.show(isNew ? list.firstElementChild : null);
}

export function updateNewsPauseLabel() {
    const held = state.pausedNewsArticles.length + state.pausedNewsDropped;
    const label = byId('pause-news-label');
    label.textContent = state.isNewsPaused && held > 0 ? `Pause (${held})` : 'Pause';
    // A narrow pane cuts the label short.
    label.title = label.textContent;
}

// Articles of one batch are drawn once, at its end, as the last of them would have been.
const drawNewArticles = () => renderNewsList(true);

export function addNewsArticle(article) {
    if (!isRecord(article)) {
        console.warn('Ignoring malformed news article:', article);
        return;
    }
    if (state.isNewsPaused) {
        state.pausedNewsArticles.unshift(article);
        atBatchEnd(updateNewsPauseLabel);
        return;
    }
    state.newsArticles.unshift(article);
    if (state.newsArticles.length > limits.newsArticles) state.newsArticles.length = limits.newsArticles;
    atBatchEnd(drawNewArticles);
}

// "new-news" events the native side left out had enough later articles behind them for the pane's
// cap to drop them before they could be seen; so had the superseded news contexts it left out,
// each with the article it alone carried, which would have gone to the pane as contract news
// (the contexts simply left out are those without breaking news, which the pane never uses). Only
// paused news must still count them. Their ids are not known here, so a news context naming one
// of them while the news is paused adds it as contract news, where a page that got the article
// would have known it.
function eventsSkipped({ event, count, superseded }) {
    const held = event === 'new-news' || (event === 'news-context' && superseded);
    if (!held || !state.isNewsPaused || !(count > 0)) return;
    state.pausedNewsDropped += count;
    atBatchEnd(updateNewsPauseLabel);
}

export function toggleNewsPause() {
    state.isNewsPaused = byId('pause-news').checked;
    if (!state.isNewsPaused) {
        state.pausedNewsDropped = 0;
        if (state.pausedNewsArticles.length > 0) {
            state.newsArticles = state.pausedNewsArticles.concat(state.newsArticles).slice(0, limits.newsArticles);
            state.pausedNewsArticles = [];
            renderNewsList();
        }
    }
    updateNewsPauseLabel();
}

function mergeNewsHistory(articles) {
    if (!Array.isArray(articles) || articles.length === 0) return;
    const keyOf = (a) => (idOf(a) !== '' ? idOf(a) : asText(a.headline));
    const known = new Set(state.newsArticles.map(keyOf));
    const added = articles.filter((a) => isRecord(a) && !known.has(keyOf(a)));
    console.log(`Loaded ${articles.length} historical news from API (${added.length} new after dedup)`);
    if (added.length === 0) return;
    state.newsArticles = added.concat(state.newsArticles);
    renderNewsList();
}

export async function loadHistory() {
    mergeNewsHistory(await bridge.invoke('fetch_recent_news', {}));
}

// Each fetch for the selection takes a new token; an answer that finds another token current
// belongs to an older selection and is dropped.
let symbolNewsToken = 0;

export async function fetchSymbolNews() {
    const token = ++symbolNewsToken;
    if (state.selectedSymbols.length === 0) {
        state.symbolNewsArticles = [];
        state.isLoadingSymbolNews = false;
        renderNewsList();
        return;
    }
    state.isLoadingSymbolNews = true;
    renderNewsList();
    let articles = [];
    try {
        const answer = await bridge.invoke('fetch_news_for_symbols',
            { symbols: [...state.selectedSymbols], limit: kSymbolNewsLimit });
        articles = asList(answer).filter(isRecord);
    } catch (error) {
        if (token === symbolNewsToken) console.error('Failed to fetch symbol news:', error);
    }
    if (token !== symbolNewsToken) return;
    state.symbolNewsArticles = articles;
    state.isLoadingSymbolNews = false;
    renderNewsList();
}

export function scrollNewsItemIntoView(articleId) {
    for (const item of byId('news-list').querySelectorAll('.news-item')) {
        if (item.dataset.articleId === articleId) {
            item.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
            return;
        }
    }
}

// Marks the selection on the items in place: drawing them anew between the two clicks of a
// double-click would leave the second click without the item the first one hit.
export function selectNewsItem(articleId) {
    state.selectedNewsItem = articleId;
    for (const item of byId('news-list').querySelectorAll('.news-item')) {
        item.classList.toggle('selected', item.dataset.articleId === articleId);
    }
}

// Walks the live list by `step` (1 down, -1 up), wrapping at both ends; an item that is not in
// the live list counts as none, so the walk starts again at the first (or the last).
function stepNewsSelection(step) {
    const live = state.newsArticles;
    if (live.length === 0) return;
    const at = state.selectedNewsItem === null ? -1 : live.findIndex((a) => idOf(a) === state.selectedNewsItem);
    let next;
    if (at < 0) next = step > 0 ? 0 : live.length - 1;
    else next = (at + step + live.length) % live.length;
    const id = idOf(live[next]);
    selectNewsItem(id);
    scrollNewsItemIntoView(id);
}

export const selectNextNewsItem = () => stepNewsSelection(1);
export const selectPrevNewsItem = () => stepNewsSelection(-1);

// Opens the dialog for the selected article when the live list holds it.
export function openSelectedNewsArticle() {
    if (state.selectedNewsItem === null) return false;
    const article = state.newsArticles.find((a) => idOf(a) === state.selectedNewsItem);
    if (!article) return false;
    articleDialog.openNewsModal(article);
    return true;
}

function markAlert(alert, entry) {
    alert.has_breaking_news = true;
    alert.news_headline = entry.headline;
    alert.latest_news_ts = entry.time;
    alert.breaking_news_keywords = [...entry.keywords];
    if (isPresent(entry.sentiment)) alert.news_sentiment = entry.sentiment;
}

// The context becomes the symbol's latest: cached for alerts to come, and marked on the listed
// alerts of the symbol.
function markWithContext(symbol, ctx, articles) {
    const top = articles[0];
    const entry = {
        headline: top ? asText(top.headline) : 'Breaking news available',
        time: top ? top.article_time : ctx.timestamp,
        keywords: asList(ctx.keywords),
        sentiment: isPresent(ctx.news_sentiment) ? ctx.news_sentiment : null,
        receivedAt: Date.now(),
    };
    state.newsContextCache.set(symbol, entry);

    // The alerts that arrived before this context in the same batch are marked too.
    joinArrivals();
    const marked = state.alerts.filter((alert) => alert.symbol === symbol);
    for (const alert of marked) markAlert(alert, entry);
    if (marked.length > 0) publish(Topic.AlertsMarked, marked);
}

// A context `superseded` by a newer one of its symbol while the page was behind brings only its
// articles, in its place among the news; the newer one marks the alerts.
export function handleNewsContext(ctx, { superseded = false } = {}) {
    if (!isRecord(ctx) || ctx.has_breaking_news !== true) return;
    const symbol = asText(ctx.symbol);
    if (symbol === '') return;
    const articles = asList(ctx.articles).filter(isRecord);
    if (!superseded) markWithContext(symbol, ctx, articles);
    const known = new Set(state.newsArticles.concat(state.pausedNewsArticles).map(idOf));
    const byTime = articles
        .map((a, index) => ({ a, index, t: Date.parse(asText(a.article_time)) }))
        .sort((x, y) => (Number.isNaN(x.t) || Number.isNaN(y.t) ? 0 : x.t - y.t) || x.index - y.index);
    for (const { a } of byTime) {
        const id = asText(a.article_id);
        if (known.has(id)) continue;
        known.add(id);
        addNewsArticle({
            article_id: id,
            timestamp: a.article_time,
            source: providerCodeToSource(a.provider),
            symbols: [symbol],
            headline: a.headline,
            is_contract_news: true,
            has_content: false,
        });
    }
}

export function applyCachedNewsContext(alert) {
    const entry = state.newsContextCache.get(alert.symbol);
    if (!entry || Date.now() - entry.receivedAt > kContextLifetimeMs) return;
    markAlert(alert, entry);
}

function takeOverSettings(settings) {
    state.filterNewsBySymbol = settings.filter_news_by_symbol !== false;
    byId('filter-news-by-symbol').checked = state.filterNewsBySymbol;
}

function onListKey(event) {
    if (event.key === 'ArrowDown') {
        event.preventDefault();
        selectNextNewsItem();
    } else if (event.key === 'ArrowUp') {
        event.preventDefault();
        selectPrevNewsItem();
    }
}

// Enter belongs to a dialog while one is shown (its form, its buttons), not to the list behind it.
const dialogShown = () => document.querySelector('.modal:not(.hidden)') !== null;

export function attach() {
    subscribe(Topic.SettingsLoaded, takeOverSettings);
    subscribe(Topic.AlertArriving, applyCachedNewsContext);
    subscribe(Topic.SelectionChanged, fetchSymbolNews);
    subscribe(Topic.ListCleared, fetchSymbolNews);
    subscribe('news-connection-status', setNewsConnectionStatus);
    subscribe('new-news', addNewsArticle);
    subscribe(Topic.EventsSkipped, eventsSkipped);
    subscribe('news-context', handleNewsContext);
    articleDialog.attach();
    // Page-wide, whatever has the focus: the selected item stays selected when the list loses it.
    addKeyHandler('Enter', EnterRank.NewsArticle, () => !dialogShown() && openSelectedNewsArticle());
}

export function wireControls() {
    const list = byId('news-list');
    const articleAt = (event) => articleOfItem.get(event.target.closest?.('.news-item'));
    list.addEventListener('click', (event) => {
        list.focus();
        const article = articleAt(event);
        if (article) selectNewsItem(idOf(article));
    });
    list.addEventListener('dblclick', (event) => {
        const article = articleAt(event);
        if (article) articleDialog.openNewsModal(article);
    });
    list.addEventListener('keydown', onListKey);
    byId('pause-news').addEventListener('change', toggleNewsPause);
    byId('filter-news-by-symbol').addEventListener('change', (event) => {
        state.filterNewsBySymbol = event.target.checked;
        renderNewsList();
        saveFilterSettings();
    });
}
