// Pure value and text helpers, free of the document so that node can load them. A record from the
// feed may miss a field or carry the wrong kind of value, and one such record must not stop the
// table from drawing.

export const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
export const isPresent = (v) => v !== undefined && v !== null;
export const asText = (v) => (isPresent(v) ? String(v) : '');
export const asList = (v) => (Array.isArray(v) ? v : []);
export const isRecord = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

export function fixed(value, digits) {
    return isNumber(value) ? value.toFixed(digits) : '-';
}

// A class name made from record text keeps only the characters a class token may safely hold;
// anything else (blanks above all, which the class list refuses) becomes "_".
export function classToken(value) {
    return asText(value).toLowerCase().replace(/[^a-z0-9_-]/g, '_');
}

const kHtmlEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
    return asText(value).replace(/[&<>"']/g, (c) => kHtmlEscapes[c]);
}

export function parseDate(value) {
    if (typeof value !== 'string') return null;
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? null : date;
}

const timeOfDay = new Intl.DateTimeFormat('en-US', {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
});

export function formatTime(value) {
    const date = parseDate(value);
    return date ? timeOfDay.format(date) : String(new Date(Number.NaN));
}

export const pad2 = (n) => String(n).padStart(2, '0');

export function formatDateTime(value) {
    const date = parseDate(value);
    if (!date) return '';
    return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
        `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

export const kAlertTypes = {
    hod_break: { text: 'HOD Break', cls: 'type-hod', counter: 'stat-hod-count' },
    lod_break: { text: 'LOD Break', cls: 'type-lod', counter: 'stat-lod-count' },
    volume_acceleration: { text: 'Vol Accel', cls: 'type-vol', counter: 'stat-vol-count' },
    top_reversal: { text: 'Top Rev', cls: 'type-top', counter: 'stat-top-count' },
    bottom_reversal: { text: 'Bot Rev', cls: 'type-bot', counter: 'stat-bot-count' },
    squeeze: { text: 'Squeeze', cls: 'type-sq', counter: 'stat-sq-count' },
    micro_squeeze: { text: 'μSQZ', cls: 'type-msq', counter: 'stat-msq-count' },
};

export function alertTypeInfo(alertType) {
    return Object.hasOwn(kAlertTypes, alertType) ? kAlertTypes[alertType] : null;
}

export function formatAlertType(alertType) {
    const info = alertTypeInfo(alertType);
    return info ? { text: info.text, cls: info.cls } : { text: asText(alertType), cls: '' };
}

const kAlpha3ToAlpha2 = {
    USA: 'US', GBR: 'GB', CAN: 'CA', CHN: 'CN', JPN: 'JP', DEU: 'DE', FRA: 'FR', AUS: 'AU', IND: 'IN',
    BRA: 'BR', KOR: 'KR', MEX: 'MX', ITA: 'IT', ESP: 'ES', NLD: 'NL', CHE: 'CH', SWE: 'SE', NOR: 'NO',
    DNK: 'DK', FIN: 'FI', IRL: 'IE', ISR: 'IL', SGP: 'SG', HKG: 'HK', TWN: 'TW', NZL: 'NZ', ZAF: 'ZA',
    RUS: 'RU', POL: 'PL', BEL: 'BE', AUT: 'AT', PRT: 'PT', GRC: 'GR', CZE: 'CZ', HUN: 'HU', TUR: 'TR',
    THA: 'TH', MYS: 'MY', IDN: 'ID', PHL: 'PH', VNM: 'VN', ARE: 'AE', SAU: 'SA', ARG: 'AR', CHL: 'CL',
    COL: 'CO', PER: 'PE', LUX: 'LU', BMU: 'BM', CYM: 'KY',
};

// The two-letter code of a country text, or null. Only plain ASCII letters form a code, so no
// other text (punctuation, digits, letters that upper-case into two) ever names a flag file.
export function countryToFlag(country) {
    if (typeof country !== 'string') return null;
    if (/^[A-Za-z]{2}$/.test(country)) return country.toUpperCase();
    if (/^[A-Za-z]{3}$/.test(country)) return kAlpha3ToAlpha2[country.toUpperCase()] ?? null;
    return null;
}

export function volumeRatioClass(ratio, scheme) {
    const suffix = scheme === 'orange-magenta' ? 'om' : 'yr';
    if (ratio >= 5.0) return `ratio-high-${suffix}`;
    if (ratio >= 2.0) return `ratio-medium-${suffix}`;
    return 'ratio-normal';
}

export function floatClass(floatShares, scheme) {
    if (!isNumber(floatShares) || floatShares === 0) return 'float-normal';
    const suffix = scheme === 'green-cyan-red' ? 'gcr' : 'gyr';
    if (floatShares < 1_000_000) return `float-tiny-${suffix}`;
    if (floatShares < 10_000_000) return `float-low-${suffix}`;
    if (floatShares > 50_000_000) return `float-high-${suffix}`;
    return 'float-normal';
}

export function reverseSplitClass(value, now) {
    const date = parseDate(value);
    if (!date) return 'split-old';
    const days = (now - date.getTime()) / 86_400_000;
    if (days <= 30) return 'split-recent';
    if (days <= 90) return 'split-medium';
    return 'split-old';
}

export function formatReverseSplitDate(value) {
    const date = parseDate(value);
    return date ? `${pad2(date.getMonth() + 1)}/${pad2(date.getDate())}` : '-';
}

// The float banner's text, as in "Float ≤10M — 3 alerts hidden". The limit is shown in millions
// in its shortest decimal form.
export function floatBannerText(maxFloat, hidden) {
    return `Float \u2264${maxFloat / 1_000_000}M \u2014 ${hidden} alert${hidden === 1 ? '' : 's'} hidden`;
}
