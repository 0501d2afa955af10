// The live preview: keeps the page's preview element in step with the editor's text in short
// slices between which the editor answers keys, placing only the nodes of pieces that changed
// (the rest stay, with their scroll position and drawn diagrams).
import { BlockModel } from './preview_blocks.js';
import { renderMarkdown, drawDiagrams, drawnDiagrams } from './preview.js';
import { isOcrTab } from './ocr_view.js';

const SLICE_MS = 6;        // scanning per slice while keys come now and then
const IDLE_SLICE_MS = 14;  // and when none came for a second
const PLACE_MS = 4;        // placing nodes per slice
// Nodes are placed for the source up to this far past what has been scrolled to: a table of
// 50,000 rows laid out whole costs seconds on every change, a screen's worth does not.
const AHEAD_CHARS = 48000;

// While keys come, the preview's work waits: they are handled and drawn first.
const INPUT_QUIET_MS = 150;
let lastInput = -Infinity;
for (const type of ['keydown', 'pointerdown', 'wheel']) document.addEventListener(type, () => { lastInput = performance.now(); }, { capture: true, passive: true });

// Gives the editor its turn: input and a drawing run before the next slice. WebKit lets a
// chain of zero-delay timers hold drawing back for seconds, so a slice waits for the next
// frame (or 50 ms, where no frames come: a hidden window).
function yieldToInput() {
  if (performance.now() - lastInput < INPUT_QUIET_MS) return new Promise((resolve) => setTimeout(resolve, INPUT_QUIET_MS)).then(yieldToInput);
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      setTimeout(resolve, 0);
    };
    requestAnimationFrame(go);
    setTimeout(go, 50);
  });
}

// What a list of new nodes offers for the image filler: querySelectorAll over them all.
function rootOf(nodes) {
  return {
    querySelectorAll: (sel) => nodes.flatMap((n) => (n.nodeType !== 1 ? [] : [...(n.matches(sel) ? [n] : []), ...n.querySelectorAll(sel)])),
  };
}

// hooks: images(root, doc) fills local images (a promise); after(root, doc) arranges a
// whole rendering (OCR tabs); scroller (optional): the element scrolling the preview, whose
// scrolling brings the rest of a long document in (without it, all is placed at once).
export class LivePreview {
  constructor(root, hooks) {
    this.root = root;
    this.hooks = hooks;
    this.limit = Infinity;  // pieces starting from here on wait until scrolled near
    if (hooks.scroller) hooks.scroller.addEventListener('scroll', () => this.onScroll(), { passive: true });
    this.model = new BlockModel();
    this.doc = null;
    this.wanted = null;     // the newest text not yet taken
    this.running = false;
    this.waiters = [];
    this.shownWhole = false;
    this.diagrams = [];     // drawing under way
    this.caughtUpAt = 0;    // when the preview last showed the newest text where it is seen
    this.edited = false;    // an edit not yet shown
  }

  // Shows `text` of tab `doc`: a string, or the editor's document with its changes since the
  // last call (a ChangeSet; null when unknown). Resolves when the preview has caught up.
  // `all`: every piece placed, however long the document (for exports).
  show(doc, text, changes = null, all = false) {
    if (doc !== this.doc) {
      this.doc = doc;
      this.model = new BlockModel();
      this.root.textContent = '';
      this.hooks.after(this.root, doc);
      this.shownWhole = false;
      this.wanted = null;
      this.limit = this.hooks.scroller ? AHEAD_CHARS : Infinity;
      changes = null;
    }
    if (all) this.limit = Infinity;
    const before = this.wanted;
    this.wanted = { text, changes: before ? before.changes && changes && before.changes.compose(changes) : changes };
    const done = new Promise((resolve) => this.waiters.push(resolve));
    this.run();
    return done;
  }

  clear() {
    this.doc = null;
    this.wanted = null;
    this.model = new BlockModel();
    this.root.textContent = '';
    this.hooks.after(this.root, null);
    this.finish();
  }

  // Scrolled near the end of what is placed: the next stretch comes in.
  onScroll() {
    const s = this.hooks.scroller;
    const m = this.model;
    if (!this.doc || this.shownWhole || s.scrollTop + 3 * s.clientHeight < s.scrollHeight) return;
    const next = m.pieces[m.firstNew];
    if (next && next.start < this.limit) return;
    this.limit = (next ? next.start : this.limit) + AHEAD_CHARS;
    this.run();
  }

  // Pieces scanned but not yet placed that are due.
  placeable() {
    const p = this.model.pieces[this.model.firstNew];
    return !!p && p.start < this.limit;
  }

  finish() {
    this.caughtUpAt = performance.now();
    const w = this.waiters;
    this.waiters = [];
    for (const resolve of w) resolve();
  }

  async run() {
    if (this.running) return;
    this.running = true;
    try {
      while (this.doc) {
        const doc = this.doc;
        if (this.wanted !== null) {
          const { text, changes } = this.wanted;
          this.wanted = null;
          this.model.update(text, changes);
          this.edited = true;
          if (isOcrTab(doc)) {
            await this.renderWhole(doc, this.model.text);
            continue;
          }
        } else if (isOcrTab(doc)) {
          break;
        }
        const now = performance.now();
        const end = now + (now - lastInput > 1000 ? IDLE_SLICE_MS : SLICE_MS);
        while (this.model.step() && performance.now() < end) { /* next piece */ }
        if (doc !== this.doc) continue;
        if (!this.shownWhole) this.place(doc, performance.now() + PLACE_MS);
        // The edit is shown once scanning has met the pieces after it and what is due is placed;
        // the rest of a long document may still be scanned behind.
        if (this.edited && !this.shownWhole && !this.model.tail && !this.placeable()) {
          this.edited = false;
          this.caughtUpAt = performance.now();
        }
        if (this.model.done && this.wanted === null && (this.shownWhole || this.model.whole || !this.placeable())) {
          if (this.model.whole) await this.renderWhole(doc, this.model.text);
          else if (this.shownWhole) { this.unwhole(); continue; }
          if (this.wanted !== null || doc !== this.doc) continue;
          await Promise.all(this.diagrams.splice(0));
          if (this.wanted === null) break;
          continue;
        }
        await yieldToInput();
      }
    } finally {
      this.running = false;
    }
    if (this.wanted !== null && this.doc) this.run();
    else this.finish();
  }

  // The document rendered at once: definitions, raw HTML, OCR tabs.
  async renderWhole(doc, text) {
    const holder = document.createElement('div');
    holder.innerHTML = renderMarkdown(text.string ?? text.slice(0, text.length));
    await this.hooks.images(holder, doc);
    if (this.wanted !== null || doc !== this.doc) return;
    for (const p of this.model.pieces) { p.nodes = null; p.tbody = null; }
    this.model.firstNew = 0;
    this.root.replaceChildren(...holder.childNodes);
    this.shownWhole = true;
    this.hooks.after(this.root, doc);
    this.diagrams.push(drawDiagrams(this.root));
  }

  unwhole() {
    this.root.textContent = '';
    this.hooks.after(this.root, this.doc);
    this.shownWhole = false;
  }

  // Places the pieces from the first new one on (those due, until `until`), and takes out the
  // nodes of pieces gone.
  place(doc, until) {
    const m = this.model;
    this.dropNodes(m.takeStale());
    if (m.settled || m.done) this.dropNodes(m.takeRemoved());
    const fresh = [];
    const from = m.firstNew;
    let i = from;
    while (i < m.pieces.length && m.pieces[i].start < this.limit && (i === from || performance.now() < until)) this.placeAt(i++, fresh);
    // A table whose rows are all gone loses its body.
    for (let j = Math.max(0, from - 1); j < i; j++) {
      const p = m.pieces[j];
      const next = m.pieces[j + 1];
      if (p.kind === 'head' && p.tbody && (next ? j + 1 < i && next.kind !== 'rows' : m.done)) this.dropBody(p);
    }
    m.firstNew = i;
    if (fresh.length) {
      this.hooks.images(rootOf(fresh), doc);
      this.diagrams.push(drawDiagrams(fresh));
    }
  }

  dropNodes(pieces) {
    for (const p of pieces) {
      for (const n of this.nodesOf(p)) n.remove();
      p.nodes = null;
      p.tbody = null;
    }
  }

  // A piece's nodes, with drawn diagrams in place of their sources.
  nodesOf(p) {
    if (!p.nodes) return [];
    for (let k = 0; k < p.nodes.length; k++) {
      const drawn = drawnDiagrams.get(p.nodes[k]);
      if (drawn) p.nodes[k] = drawn;
    }
    return p.nodes;
  }

  placeAt(i, fresh) {
    const p = this.model.pieces[i];
    if (!p.nodes) {
      p.nodes = this.materialize(p);
      p.tbody = null;
      fresh.push(...p.nodes);
    }
    const nodes = this.nodesOf(p);
    if (!nodes.length) return;
    let parent = this.root;
    let anchor;
    if (p.kind === 'rows') {
      parent = this.bodyOf(p.head);
      anchor = this.rowsAnchor(i, parent);
    } else {
      anchor = this.topAnchor(i);
    }
    const first = nodes[0];
    if (first.parentNode === parent && (anchor ? first.previousSibling === anchor : parent.firstChild === first)) return;
    if (anchor) anchor.after(...nodes);
    else parent.prepend(...nodes);
  }

  topAnchor(i) {
    const pieces = this.model.pieces;
    for (let j = i - 1; j >= 0; j--) {
      const q = pieces[j].kind === 'rows' ? pieces[j].head : pieces[j];
      const nodes = this.nodesOf(q);
      if (nodes.length) return nodes[nodes.length - 1];
    }
    return null;
  }

  rowsAnchor(i, body) {
    const pieces = this.model.pieces;
    const head = pieces[i].head;
    for (let j = i - 1; j >= 0 && pieces[j].kind === 'rows' && pieces[j].head === head; j--) {
      const nodes = this.nodesOf(pieces[j]);
      if (nodes.length) return nodes[nodes.length - 1];
    }
    return body.firstChild;
  }

  bodyOf(head) {
    if (!head.tbody) {
      const body = document.createElement('tbody');
      body.append('\n');
      head.nodes[0].append(body, '\n');
      head.tbody = body;
    }
    return head.tbody;
  }

  dropBody(head) {
    const after = head.tbody.nextSibling;
    if (after && after.nodeType === 3) after.remove();
    head.tbody.remove();
    head.tbody = null;
  }

  materialize(p) {
    const holder = document.createElement(p.kind === 'rows' ? 'tbody' : 'div');
    holder.innerHTML = p.kind === 'head' ? `${p.html}</table>\n` : p.html;
    return [...holder.childNodes];
  }
}
