// Article markup comes from outside and is the only outside markup the page shows. It is cleaned
// to inert text structure before it enters the document: the page's policy blocks scripts, but
// not inline styles (a fake overlay over the whole window), element ids and names that shadow the
// page's own, or links that run script or leave the window.
import createDOMPurify from './vendor/dompurify.js';

const kAllowedTags = [
    'p', 'br', 'hr', 'div', 'span',
    'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
    'ul', 'ol', 'li', 'dl', 'dt', 'dd',
    'blockquote', 'q', 'cite', 'pre', 'code',
    'table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td',
    'em', 'strong', 'b', 'i', 'u', 's', 'sub', 'sup', 'small', 'mark',
    'a', 'img',
];
const kAllowedAttributes = ['href', 'src', 'alt', 'title', 'colspan', 'rowspan'];
const kWebAddress = /^https?:\/\//i;
const kDataImage = /^data:image\//i;

const purifier = createDOMPurify(window);

purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
        const href = node.getAttribute('href');
        if (href !== null && !kWebAddress.test(href.trim())) node.removeAttribute('href');
        if (node.hasAttribute('href')) {
            node.setAttribute('target', '_blank');
            node.setAttribute('rel', 'noopener noreferrer');
        }
    } else if (node.tagName === 'IMG') {
        const src = node.getAttribute('src');
        if (src !== null && !kDataImage.test(src.trim())) node.removeAttribute('src');
    }
});

const kConfig = {
    ALLOWED_TAGS: kAllowedTags,
    ALLOWED_ATTR: kAllowedAttributes,
    ALLOWED_URI_REGEXP: kWebAddress,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: true,
};

// The cleaned markup as a fragment ready to be inserted.
export function cleanArticleMarkup(markup) {
    return purifier.sanitize(String(markup), kConfig);
}
