// Pure texts and classes of the news and pattern panes, free of the document.
import { asText, isNumber } from './format.js';

const kProviderSources = {
    BZ: 'ibkr-bz',
    'DJ-N': 'ibkr-djnl',
    'DJ-RTG': 'ibkr-djnl',
    'DJ-RTS': 'ibkr-djnl',
    FLY: 'ibkr-fly',
};

// The source name of a news-context article, from the broker's provider code.
export function providerCodeToSource(code) {
    const text = asText(code);
    if (text === '') return 'ibkr';
    const upper = text.toUpperCase();
    return Object.hasOwn(kProviderSources, upper) ? kProviderSources[upper] : text;
}

const kSourceBadges = {
    benzinga: ['bz', 'BZ'],
    'ibkr-bz': ['bz', 'BZ'],
    'dow jones': ['dj', 'DJ'],
    dowjones: ['dj', 'DJ'],
    'ibkr-djnl': ['dj', 'DJ'],
    fly: ['fly', 'FLY'],
    'fly on the wall': ['fly', 'FLY'],
    'ibkr-fly': ['fly', 'FLY'],
    alpaca: ['alp', 'ALP'],
};

function sourceBadge(source) {
    const lower = asText(source).toLowerCase();
    return Object.hasOwn(kSourceBadges, lower) ? kSourceBadges[lower] : null;
}

// The badge class of a source, or '' for a source without a colour of its own.
export function getNewsSourceClass(source) {
    return sourceBadge(source)?.[0] ?? '';
}

export function getShortSourceName(source) {
    const badge = sourceBadge(source);
    if (badge) return badge[1];
    const text = asText(source);
    return text === '' ? 'UNK' : Array.from(text).slice(0, 3).join('').toUpperCase();
}

export function getPatternDirectionInfo(direction) {
    switch (asText(direction).toLowerCase()) {
        case 'long': return { mark: '▲', cls: 'long' };
        case 'short': return { mark: '▼', cls: 'short' };
        default: return { mark: '●', cls: 'neutral' };
    }
}

const kTierClasses = { a: 'tier-a', b: 'tier-b', fade: 'tier-fade' };

export function getPatternTierClass(tier) {
    const lower = asText(tier).toLowerCase();
    return Object.hasOwn(kTierClasses, lower) ? kTierClasses[lower] : 'tier-c';
}

export function patternTierText(tier) {
    const first = Array.from(asText(tier))[0];
    return first === undefined ? 'C' : first.toUpperCase();
}

export function patternTypeText(pattern) {
    const type = asText(pattern.pattern_type);
    return type === '' ? 'unknown' : type.replaceAll('_', ' ');
}

export function patternPriceText(price) {
    return `@$${isNumber(price) ? price.toFixed(2) : '0.00'}`;
}
