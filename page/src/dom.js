// The page's own elements by id. A document shown in the preview can carry any id; the
// sanitizer prefixes them, and this lookup also passes over whatever lies inside a rendered
// document, so the page's dialogs and messages are always its own.
const own = new Map();

function insideDocument(el) {
  const parent = el.parentElement;
  return !!(parent && parent.closest('.markdown-body'));
}

export function $(id) {
  const known = own.get(id);
  if (known && known.isConnected) return known;
  for (const el of document.querySelectorAll(`[id="${CSS.escape(id)}"]`)) {
    if (insideDocument(el)) continue;
    own.set(id, el);
    return el;
  }
  return null;
}

// A new element: properties set as properties where the element has them (attributes
// otherwise, and for aria-* and the read-only `list`), children appended, null ones skipped.
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k in e && k !== 'list' && !k.startsWith('aria-')) e[k] = v;
    else e.setAttribute(k, v);
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
}
