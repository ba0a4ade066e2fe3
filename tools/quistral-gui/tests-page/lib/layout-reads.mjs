// Wraps every layout getter of the page (geometry reads, scroll positions, computed styles) so
// that while `window.__counting` is set each call is recorded in `window.__reads`: a test sets
// the flag around the work it checks and reads which layout reads that work made.
export function countLayoutReads(view) {
  return view.page.evaluate(() => {
    window.__reads = [];
    window.__counting = false;
    const count = (proto, name) => {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      const wrap = (fn) => function counted(...args) {
        if (window.__counting) window.__reads.push(name);
        return fn.apply(this, args);
      };
      Object.defineProperty(proto, name, d.get ? { ...d, get: wrap(d.get) } : { ...d, value: wrap(d.value) });
    };
    for (const name of ['getBoundingClientRect', 'getClientRects', 'clientHeight', 'clientWidth', 'scrollTop',
      'scrollHeight']) count(Element.prototype, name);
    for (const name of ['offsetHeight', 'offsetWidth', 'offsetTop', 'offsetLeft', 'innerText']) {
      count(HTMLElement.prototype, name);
    }
    count(window, 'getComputedStyle');
  });
}
