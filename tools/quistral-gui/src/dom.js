// Small document helpers shared by the feature modules. Record texts always go in as text.

export function el(tag, className, textValue) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (textValue !== undefined) node.textContent = textValue;
    return node;
}

export const byId = (id) => document.getElementById(id);

// A text that may end in an ellipsis carries itself whole as its tooltip (none when empty).
export function withTitle(node, title) {
    if (title !== '') node.title = title;
    return node;
}

// Writes only on change, so that an unchanged counter costs no style work.
export function setText(id, value) {
    const node = byId(id);
    if (node && node.textContent !== value) node.textContent = value;
}

// The small feed badge of a bottom pane. A narrow pane cuts it short; its tooltip keeps the whole
// state.
export function setPaneBadge(id, connected) {
    const badge = byId(id);
    badge.textContent = connected === true ? 'Connected' : 'Disconnected';
    badge.title = badge.textContent;
    badge.className = connected === true ? 'status connected small' : 'status disconnected small';
}

// Brings the parent's children into the given order, touching only nodes that come, go or move:
// nodes that stay attached keep their layout, so a change costs about the nodes it adds.
export function placeChildren(parent, wanted) {
    const keep = new Set(wanted);
    for (const node of [...parent.children]) if (!keep.has(node)) node.remove();
    let cursor = parent.firstElementChild;
    for (const node of wanted) {
        if (node === cursor) {
            cursor = cursor.nextElementSibling;
        } else {
            parent.insertBefore(node, cursor);
        }
    }
}

// Draws `records` as the children of `parent`, one element per record, in their order. An element
// drawn for a record before (`drawn`: record -> element) that is still in `parent` is kept, and
// `build` is called only for the others, so that a list that gets one new record costs one new
// element and a removal, not the list's length in new elements. Returns the map for the next
// call: only the records drawn now. `keep(record, element)` brings a kept element up to date with
// state that is not part of its record.
export function drawRecords(parent, records, drawn, build, keep) {
    const now = new Map();
    const wanted = records.map((record) => {
        let node = drawn.get(record);
        if (node === undefined || node.parentNode !== parent || now.has(record)) {
            node = build(record);
        } else if (keep) {
            keep(record, node);
        }
        // A record listed twice gets a second element, which the next call builds again.
        if (!now.has(record)) now.set(record, node);
        return node;
    });
    placeChildren(parent, wanted);
    return now;
}
