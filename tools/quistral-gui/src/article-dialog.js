// The article dialog: an article's headline, source, symbols and time at once, then its full
// text as the native side fetches it. Outside markup goes through the cleaner; texts stay text.
import { cleanArticleMarkup } from './article-markup.js';
import { bridge } from './bridge.js';
import { dialogClosed, dialogOpened } from './dialog-focus.js';
import { byId } from './dom.js';
import { asList, asText, formatDateTime, isRecord } from './format.js';
import { getNewsSourceClass, getShortSourceName } from './pane-format.js';
import { EscapeRank, addKeyHandler } from './shortcuts.js';

const kWebAddress = /^https?:\/\//i;

// Each opening takes a new token, and so does closing; an article that arrives for another token
// belongs to an earlier dialog and is dropped.
let openingToken = 0;

const nonEmptyText = (value) => typeof value === 'string' && value !== '';

function showMarkup(markup) {
    byId('news-modal-content').replaceChildren(cleanArticleMarkup(markup));
}

function showText(text) {
    byId('news-modal-content').textContent = text;
}

function fillHeader(article) {
    byId('news-modal-headline').textContent = asText(article.headline) || 'News Article';
    const source = byId('news-modal-source');
    const badgeClass = getNewsSourceClass(article.source);
    source.textContent = getShortSourceName(article.source);
    source.title = asText(article.source);
    source.className = badgeClass ? `news-source-badge ${badgeClass}` : 'news-source-badge';
    byId('news-modal-symbols').textContent = asList(article.symbols).map(asText).join(', ');
    byId('news-modal-time').textContent = formatDateTime(asText(article.timestamp) || article.created_at);
    showText('Loading...');
    // Only a web address may leave the window; anything else would run in or replace the page.
    const link = byId('news-modal-url');
    const url = asText(article.url).trim();
    if (kWebAddress.test(url)) {
        link.href = url;
        link.style.display = 'inline-block';
    } else {
        link.href = '#';
        link.style.display = 'none';
    }
}

export async function openNewsModal(article) {
    const token = ++openingToken;
    fillHeader(article);
    byId('news-modal').classList.remove('hidden');
    dialogOpened(byId('news-modal'));
    try {
        const answer = await bridge.invoke('fetch_article_content', { articleId: asText(article.article_id) });
        if (token !== openingToken) return;
        const found = isRecord(answer) ? answer : {};
        if (nonEmptyText(found.content)) showMarkup(found.content);
        else if (nonEmptyText(found.summary)) showMarkup(found.summary);
        else showText('No content available.');
    } catch (error) {
        if (token !== openingToken) return;
        console.error('Failed to fetch article content:', error);
        if (nonEmptyText(article.summary)) showMarkup(article.summary);
        else showText(`Failed to load content: ${asText(error)}`);
    }
}

export function isNewsModalOpen() {
    return !byId('news-modal').classList.contains('hidden');
}

export function closeNewsModal() {
    openingToken += 1;
    byId('news-modal').classList.add('hidden');
    dialogClosed(byId('news-modal'));
}

export function attach() {
    byId('news-modal-close').addEventListener('click', closeNewsModal);
    byId('news-modal').querySelector('.modal-backdrop').addEventListener('click', closeNewsModal);
    addKeyHandler('Escape', EscapeRank.ArticleDialog, () => {
        if (!isNewsModalOpen()) return false;
        closeNewsModal();
        return true;
    });
}
