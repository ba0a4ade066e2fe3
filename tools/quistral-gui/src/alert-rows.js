// The table rows of one alert: two, or three with a headline row. Every text from the record goes
// into the page as text.
import { el, withTitle } from './dom.js';
import {
    asList, asText, classToken, countryToFlag, fixed, floatClass, formatAlertType, formatReverseSplitDate,
    formatTime, isNumber, isPresent, parseDate, reverseSplitClass, volumeRatioClass,
} from './format.js';
import { state } from './store.js';

function formatBarTime(value) {
    return isPresent(value) ? formatTime(value) : '-';
}

function sentimentOf(alert) {
    return isNumber(alert.news_sentiment) ? alert.news_sentiment : 0;
}

function newsIcon(alert, now) {
    const newsTs = alert.latest_news_ts;
    const newsDate = parseDate(newsTs);
    const dimmed = newsDate !== null && now - newsDate.getTime() > 30 * 60_000;
    const s = sentimentOf(alert);
    let color;
    if (s >= 0.7) color = dimmed ? '#16a34a' : '#22c55e';
    else if (s <= -0.7) color = dimmed ? '#dc2626' : '#ef4444';
    else color = dimmed ? '#d97706' : '#f97316';
    const label = dimmed ? 'Recent News' : 'Breaking News';
    const headline = asText(alert.news_headline);
    const keywords = asList(alert.breaking_news_keywords).map(asText);
    const tooltip = [
        label + (isPresent(newsTs) ? ` (${formatTime(newsTs)})` : ''),
        headline || 'Breaking news available',
        keywords.length ? `Keywords: ${keywords.join(', ')}` : 'No keywords',
        `Sentiment: ${s > 0 ? '+' : ''}${s.toFixed(2)}`,
    ].join('\n');
    const icon = el('span', 'news-icon', dimmed ? '📰' : '⚡');
    icon.style.color = color;
    icon.title = tooltip;
    return icon;
}

const kKeywordClasses = {
    FDA: 'news-badge-fda',
    Crypto: 'news-badge-crypto',
    AI: 'news-badge-ai',
    'Prediction Market': 'news-badge-pred',
};

function newsKeywords(alert) {
    const keywords = asList(alert.breaking_news_keywords).map(asText);
    if (alert.has_breaking_news !== true || keywords.length === 0) return null;
    const box = el('div', 'news-keywords');
    keywords.slice(0, 3).forEach((keyword, i) => {
        if (i > 0) box.append(' ');
        const extra = Object.hasOwn(kKeywordClasses, keyword) ? ` ${kKeywordClasses[keyword]}` : '';
        const badge = el('span', `news-badge${extra}`, keyword);
        // A keyword wider than its column is cut short; the tooltip has it whole.
        badge.title = keyword;
        box.append(badge);
    });
    // The keywords past the third show as a count; its tooltip names them.
    if (keywords.length > 3) {
        box.append(' ', withTitle(el('span', 'news-keywords-more', `+${keywords.length - 3}`),
            keywords.slice(3).join(', ')));
    }
    return box;
}

// A details text is a sentence or two; one of megabytes would keep the page laying out its cell
// for seconds, holding up every alert behind it. Longer texts are cut, as headlines are; the
// tooltip holds far more, but it too has a bound so that a huge alert cannot stall the table.
const kDetailsShown = 1000;
const kTooltipChars = 10_000;

function cutText(text, limit) {
    if (text.length <= limit) return text;
    let cut = text.slice(0, limit - 3);
    const last = cut.charCodeAt(cut.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);  // no half of a character
    return `${cut}...`;
}

function alertDetails(alert) {
    const whole = asText(alert.details);
    const details = cutText(whole, kDetailsShown);
    const signals = asList(alert.reversal_signals).map(asText);
    if (signals.length > 0) {
        // Three lines may cut the names short; the tooltip names them all before the details.
        const span = el('span', 'reversal-signals', signals.join(', '));
        span.title = cutText([signals.join(', '), whole].filter((t) => t !== '').join('\n'), kTooltipChars);
        return [span];
    }
    if (alert.alert_type_code === 'H' || alert.alert_type === 'hod_break') {
        const nodes = [details];
        const piece = (node) => nodes.push(' ', node);
        const breaks = alert.break_count;
        if (isPresent(breaks)) {
            let cls = 'break-count-normal';
            if (breaks >= 5) cls = 'break-count-high';
            else if (breaks >= 3) cls = 'break-count-medium';
            piece(el('span', `break-count ${cls}`, `#${asText(breaks)}`));
        }
        const accel = alert.acceleration_ratio;
        if (isPresent(accel)) {
            let cls = 'ratio-normal';
            if (accel >= 5.0) cls = 'ratio-high-yr';
            else if (accel >= 2.0) cls = 'ratio-medium-yr';
            piece(el('span', cls, `Accel:${fixed(accel, 1)}x`));
        }
        if (isPresent(alert.break_velocity) && breaks > 1) {
            piece(el('span', 'break-velocity', `${fixed(alert.break_velocity, 1)}/min`));
        }
        const fromClose = alert.move_from_close;
        if (isPresent(fromClose)) {
            const up = isNumber(fromClose) && fromClose >= 0;
            piece(el('span', up ? 'positive' : 'negative', `${up ? '+' : ''}${fixed(fromClose, 1)}%close`));
        }
        return nodes;
    }
    return [details];
}

function headlineText(alert) {
    const chars = Array.from(asText(alert.news_headline));
    const cut = chars.length > 120 ? `${chars.slice(0, 117).join('')}...` : chars.join('');
    const ts = alert.latest_news_ts;
    return { text: `⚡ ${cut}${isPresent(ts) ? ` (${formatTime(ts)})` : ''}`, cut: chars.length > 120 };
}

export function hasHeadlineRow(alert) {
    return alert.has_breaking_news === true && typeof alert.news_headline === 'string' &&
        alert.news_headline !== '';
}

// Builds the two or three table rows of one alert. `count` above 1 marks a group of that many
// alerts; `now` is the moment the rows are drawn for (age-dependent classes and icons).
export function createAlertRows(alert, isNew, count = 0, now = Date.now()) {
    const rowClass = (n) => {
        let cls = `tier-${classToken(alert.tier_display)} alert-row-${n}`;
        if (count > 1) cls += ' grouped';
        if (isNew) cls += ' new-row';
        return cls;
    };
    const tierClass = `tier-${classToken(alert.tier_display)}`;

    const row1 = el('tr', rowClass(1));
    row1.append(el('td', 'time', formatTime(alert.timestamp)));

    const typeCell = el('td');
    const type = formatAlertType(alert.alert_type);
    typeCell.append(el('span', type.cls ? `type-badge ${type.cls}` : 'type-badge', type.text));
    if (count > 1) typeCell.append(el('span', 'group-count', String(count)));
    row1.append(typeCell);

    const breaking = alert.has_breaking_news === true;
    const symbolCell = el('td', breaking ? 'symbol has-breaking-news' : 'symbol', asText(alert.symbol));
    if (breaking) symbolCell.append(' ', newsIcon(alert, now));
    row1.append(symbolCell);

    const move = alert.move_percent;
    const priceCell = el('td', 'price', isNumber(alert.price) ? `$${fixed(alert.price, 2)} ` : '- ');
    if (isNumber(move)) {
        const up = move >= 0;
        priceCell.append(el('span', up ? 'move positive' : 'move negative', `${up ? '+' : ''}${fixed(move, 1)}%`));
    } else {
        priceCell.append(el('span', 'move', '-'));
    }
    row1.append(priceCell);

    const ratio = alert.volume_ratio;
    const volumeCell = el('td', 'volume', `${asText(alert.volume_display)} `);
    volumeCell.append(el('span', `volume-ratio ${volumeRatioClass(ratio, state.colorSchemes.volume)}`,
        isNumber(ratio) ? `(${fixed(ratio, 1)}x)` : '(-)'));
    row1.append(volumeCell);

    const floatCls = floatClass(alert.float_shares, state.colorSchemes.float);
    row1.append(el('td', `float ${floatCls}`, asText(alert.float_display) || '-'));
    row1.append(el('td', `reverse-split ${reverseSplitClass(alert.reverse_split_date, now)}`,
        formatReverseSplitDate(alert.reverse_split_date)));

    const tierCell = el('td');
    tierCell.append(el('span', `tier-badge ${tierClass}`, asText(alert.tier_display)));
    row1.append(tierCell);

    const row2 = el('tr', rowClass(2));
    row2.append(el('td'));

    const countryCell = el('td', 'country-cell');
    const country = el('span', 'country');
    const code = countryToFlag(alert.country);
    if (code) {
        const flag = el('img', 'flag-icon');
        flag.src = `flags/${code.toLowerCase()}.svg`;
        flag.alt = code;
        country.append(flag);
    }
    country.append(asText(alert.country));
    countryCell.append(country);
    row2.append(countryCell);

    const companyCell = el('td', 'company-cell');
    const company = el('span', 'company-name', asText(alert.company_name) || '-');
    if (isPresent(alert.company_name)) company.title = asText(alert.company_name);
    companyCell.append(company);
    row2.append(companyCell);

    const sectorText = [alert.sector, alert.industry].filter((v) => isPresent(v) && v !== '').map(asText)
        .join(' / ') || '-';
    const sectorCell = el('td', 'sector-industry', sectorText);
    sectorCell.title = sectorText;
    row2.append(sectorCell);

    // The source ends in an ellipsis in a narrow column; the tooltip keeps its subscription.
    const subscription = isPresent(alert.subscription_type) ? ` [${asText(alert.subscription_type)}]` : '';
    const sourceText = `${asText(alert.data_source) || '-'}${subscription}`;
    row2.append(withTitle(el('td', 'source', sourceText), sourceText));

    // The text shows at most three lines, ending in an ellipsis (styles/alert-table.css), so that
    // one alert never fills the table; hovering reads the rest. The lines hold at most a thousand
    // characters, since a longer text would only be laid out to be cut. With reversal signals the
    // signals' own tooltip holds the text.
    const detailsCell = el('td', 'details');
    const detailsText = el('div', 'details-text');
    detailsText.append(...alertDetails(alert));
    detailsCell.append(detailsText);
    const wholeDetails = asText(alert.details);
    if (wholeDetails !== '' && asList(alert.reversal_signals).length === 0) {
        detailsCell.title = cutText(wholeDetails, kTooltipChars);
    }
    row2.append(detailsCell);

    const keywordsCell = el('td', 'news-keywords-cell');
    const keywords = newsKeywords(alert);
    if (keywords) keywordsCell.append(keywords);
    row2.append(keywordsCell);

    row2.append(el('td', 'bar-time', formatBarTime(alert.bar_timestamp)));

    const rows = [row1, row2];
    if (hasHeadlineRow(alert)) {
        const s = sentimentOf(alert);
        let cls = 'news-headline-neutral';
        if (s >= 0.7) cls = 'news-headline-positive';
        else if (s <= -0.7) cls = 'news-headline-negative';
        const row3 = el('tr', rowClass(3));
        row3.append(el('td'));
        const headline = headlineText(alert);
        const cell = el('td', `news-headline-cell ${cls}`, headline.text);
        if (headline.cut) cell.title = cutText(asText(alert.news_headline), kTooltipChars);
        cell.colSpan = 7;
        row3.append(cell);
        rows.push(row3);
    }
    return rows;
}
