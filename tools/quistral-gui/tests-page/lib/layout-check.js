// What the page draws cut or covered, as it stands: one line per fault, none when all is well.
// One function expression, called as `(source)(scope)` both by the page tests (Chromium) and by
// the real window's test through WebKitGTK's inspector; `scope` is the selector of the part to
// check (an open context menu, say), or null for the whole page.
//
// - A control (button, field, toggle, pill, list item, sortable header, menu item, badge, an
//   alert's type badge) must lie inside each of its ancestors' boxes; only a list that scrolls may
//   hold it partly or wholly out of view, and then only above or below.
// - Whatever of it is in view must be its own to click: the point just inside each corner hits it
//   (or something inside it), never another element laid over it.
// - A button, toggle, menu item, badge, header cell, heading or a text cut with an ellipsis keeps
//   its text on one line.
// - Text wider than its box is a fault unless the box cuts it off with an ellipsis (a table
//   cell's text may reach into the next cell's padding).
((scope) => {
    const kControls = [
        'button', 'input:not([type=hidden])', 'select', 'textarea', 'a[href]', 'label.toggle',
        'label.toggle-small', 'label.filter-pill', 'th.sortable', '.symbol-item', '.pattern-item',
        '.news-item', '.context-menu-item', '.status', '.type-badge',
    ].join(',');
    const kOneLine = [
        'button', 'label.toggle', 'label.toggle-small', '.context-menu-item', '.status',
        '.alert-table th', 'h1', '.pill', '.stat-group', '.symbol-name', '.pattern-symbol',
        '.pattern-price', '.pattern-time', '.news-time', 'td.bar-time', '.tier-badge', '.price',
        '.volume', '.type-badge', '.group-count', '.news-badge', '.news-source-badge', '.pattern-tier',
        '.pattern-type', '.symbol-count', '.pane-title', 'td.time', 'td.source', 'td.sector-industry',
        '.company-name', '.news-symbols', '.news-headline',
    ].join(',');
    const kTexts = [
        '.alert-table td', '.alert-table td > span', '.alert-table th', '.pattern-item > span',
        '.news-item > span', '.symbol-item > span', 'button', '.status', '.pane-title',
        '.sidebar-title', '.filter-section-title', '.stat-group', 'h1', 'label',
    ].join(',');
    const kSlack = 0.5;

    const faults = [];
    const name = (e) => {
        const text = (e.textContent || e.value || '').trim().replace(/\s+/g, ' ').slice(0, 24);
        const what = e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`;
        return text ? `${what} "${text}"` : what;
    };
    const shown = (e) => {
        const style = getComputedStyle(e);
        return style.visibility !== 'hidden' && e.getClientRects().length > 0 &&
            Number(style.opacity) > 0;
    };
    const scrollsY = (style) => style.overflowY === 'auto' || style.overflowY === 'scroll';

    // The part of a control's box in view, after every scrolling list it sits in; null when none.
    function checkBox(control) {
        const box = control.getBoundingClientRect();
        let top = box.top;
        let bottom = box.bottom;
        for (let a = control.parentElement; a && a !== document.documentElement; a = a.parentElement) {
            const style = getComputedStyle(a);
            if (style.display === 'contents' || style.display === 'inline') continue;
            const outer = a.getBoundingClientRect();
            if (box.left < outer.left - kSlack || box.right > outer.right + kSlack) {
                faults.push(`${name(control)} leaves ${name(a)} sideways ` +
                    `(${Math.round(box.left)}..${Math.round(box.right)} in ` +
                    `${Math.round(outer.left)}..${Math.round(outer.right)})`);
                return null;
            }
            if (scrollsY(style)) {
                // A table header that stays at the top while the rows scroll hides what passes
                // under it, as the list's own edge would.
                const head = a.querySelector('thead');
                const cell = head && !head.contains(control) ? head.querySelector('th') : null;
                const headTop = cell ? cell.getBoundingClientRect().bottom : outer.top;
                top = Math.max(top, outer.top, headTop);
                bottom = Math.min(bottom, outer.bottom);
                if (bottom - top < 2) return null;
            } else if (top < outer.top - kSlack || bottom > outer.bottom + kSlack) {
                faults.push(`${name(control)} leaves ${name(a)} ` +
                    `(${Math.round(top)}..${Math.round(bottom)} in ` +
                    `${Math.round(outer.top)}..${Math.round(outer.bottom)})`);
                return null;
            }
        }
        if (box.left < -kSlack || box.right > innerWidth + kSlack || top < -kSlack ||
            bottom > innerHeight + kSlack) {
            faults.push(`${name(control)} leaves the window`);
            return null;
        }
        return { left: box.left, right: box.right, top, bottom };
    }

    function checkHits(control, box) {
        // Rounded corners do not take the pointer: step in far enough to be inside the curve.
        const radius = parseFloat(getComputedStyle(control).borderTopLeftRadius) || 0;
        const inset = Math.max(1, Math.ceil(radius * 0.3) + 1);
        const xs = [box.left + inset, box.right - inset];
        const ys = [box.top + inset, box.bottom - inset];
        for (const x of xs) {
            for (const y of ys) {
                const hit = document.elementFromPoint(x, y);
                if (hit && !control.contains(hit) && !(hit.control && hit.control === control)) {
                    faults.push(`${name(control)} lies under ${name(hit)} at ${Math.round(x)},${Math.round(y)}`);
                    return;
                }
            }
        }
    }

    function lines(e) {
        const range = document.createRange();
        range.selectNodeContents(e);
        const spans = [];
        for (const r of range.getClientRects()) {
            if (r.width === 0 || r.height === 0) continue;
            const line = spans.find((s) => r.top < s.bottom - 1 && r.bottom > s.top + 1);
            if (line) {
                line.top = Math.min(line.top, r.top);
                line.bottom = Math.max(line.bottom, r.bottom);
            } else {
                spans.push({ top: r.top, bottom: r.bottom });
            }
        }
        return spans.length;
    }

    // Text that runs past its box: drawn over the neighbour, or cut without a mark. A table
    // cell's text may run into the next cell's padding, where it still stands clear of that
    // cell's own text.
    function checkText(e) {
        const next = e.tagName === 'TD' ? e.nextElementSibling : null;
        const room = next ? parseFloat(getComputedStyle(next).paddingLeft) : 0;
        if (e.scrollWidth <= e.clientWidth + room + 1) return;
        const style = getComputedStyle(e);
        const endsInEllipsis = style.textOverflow === 'ellipsis' && style.overflowX !== 'visible' &&
            style.whiteSpace === 'nowrap' &&
            [...e.children].every((c) => c.getBoundingClientRect().width <= e.clientWidth + 1);
        if (!endsInEllipsis) faults.push(`${name(e)} is cut (${e.scrollWidth} px in ${e.clientWidth})`);
    }

    const root = scope ? document.querySelector(scope) : document;
    const all = (selector) => [...root.querySelectorAll(selector)].filter(shown);
    for (const control of all(kControls)) {
        const box = checkBox(control);
        if (box) checkHits(control, box);
    }
    for (const e of all(kOneLine)) {
        // The feed badge puts its protocol on a line of its own above the state.
        const allowed = e.querySelector('.status-protocol') ? 2 : 1;
        if (lines(e) > allowed) faults.push(`${name(e)} wraps`);
    }
    for (const e of all(kTexts)) checkText(e);
    return [...new Set(faults)];
})
