// The preview of a document split into pieces that render on their own: each top-level block,
// and a long table as its head and runs of rows. A piece's HTML is kept with its source, so an
// edit renders again only the pieces it touched, and the work goes in steps short enough to
// leave the editor answering keys in between.
//
// A top-level block's rendering depends on the text from its first line on alone, with two
// exceptions. Reference definitions: a link anywhere may use one, so pieces render with the
// definitions of the whole document, and all that may hold a link render again when those
// change. Raw HTML that leaves an element open across blocks: the blocks up to where it closes
// make one piece; where it never closes (or cannot be read for sure) the document is rendered
// whole.
import { md, sanitizeHtml } from './preview.js';

const WINDOW_LINES = 40;   // lines parsed at once while looking for block boundaries
const TABLE_ROWS = 20;     // table rows rendered as one piece
// The parser ends a table once the cells it filled in (a row's missing cells, less a row's
// extra ones) pass this many, counted from the table's head: a table whose row pieces reach it
// together is rendered whole.
const MAX_FILLED_CELLS = 0x10000;
const TOP = 'top';
// Elements without content, which cannot leave anything open (a task list's checkbox is one).
// Only these close themselves: HTML ignores the "/" of "<b/>", and "<a href=/>" has none.
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
// Elements whose content the browser reads by other rules (as text, as a document's frame, as
// foreign markup), taken as leaving something open wherever they appear.
const OTHER_RULES = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'plaintext',
  'template', 'html', 'head', 'body', 'frameset', 'select', 'svg', 'math']);
const TAG_AT = /<(\/?)([A-Za-z][A-Za-z0-9-]*)(?:\s+[A-Za-z_:][A-Za-z0-9:._-]*(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*\s*\/?>/y;

// Where a comment starting at `at` ends as the browser ends it (just past the first "-->" or
// "--!>", where "<!-->" and "<!--->" are whole comments already), or -1 when it runs on.
function commentEnd(s, at) {
  const ends = [s.indexOf('-->', at + 2), s.indexOf('--!>', at + 4)].filter((k) => k >= 0);
  if (!ends.length) return -1;
  const k = Math.min(...ends);
  return k + (s[k + 2] === '!' ? 4 : 3);
}

// Reads raw HTML as the browser would, keeping `open` (the names of elements open, innermost
// last). False when the HTML may reach past what it is read with: a comment running on, a tag
// it cannot read for sure, an element closed out of order, or one read by other rules.
function readHtml(s, open) {
  for (let i = s.indexOf('<'); i >= 0; i = s.indexOf('<', i)) {
    if (s.startsWith('<!--', i)) {
      i = commentEnd(s, i);
      if (i < 0) return false;
      continue;
    }
    const next = s[i + 1] || '';
    if (next === '!' || next === '?') {
      // A declaration or instruction: the browser takes it as a comment up to the next ">".
      i = s.indexOf('>', i);
      if (i < 0) return false;
      continue;
    }
    if (!/[A-Za-z/]/.test(next)) { i++; continue; }
    TAG_AT.lastIndex = i;
    const m = TAG_AT.exec(s);
    if (!m) return false;
    i = TAG_AT.lastIndex;
    const name = m[2].toLowerCase();
    if (OTHER_RULES.has(name)) return false;
    if (VOID.has(name)) continue;
    if (!m[1]) open.push(name);
    else if (open.pop() !== name) return false;
  }
  return true;
}

// The offset just past `lines` lines from `pos` (or the end of the text).
function advance(text, pos, lines) {
  let at = pos;
  for (let i = 0; i < lines && at < text.length; i++) {
    const nl = text.indexOf('\n', at);
    at = nl < 0 ? text.length : nl + 1;
  }
  return at;
}

function lineStarts(src) {
  const starts = [0];
  for (let nl = src.indexOf('\n'); nl >= 0; nl = src.indexOf('\n', nl + 1)) starts.push(nl + 1);
  if (starts[starts.length - 1] !== src.length) starts.push(src.length);
  return starts;
}

// Top-level blocks of a token list: [{first, last, map}] (token indexes, inclusive).
function topBlocks(tokens) {
  const out = [];
  let open = -1;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.level !== 0) continue;
    if (t.nesting === 1) open = i;
    else if (t.nesting === 0) out.push({ first: i, last: i, map: t.map });
    else out.push({ first: open, last: i, map: tokens[open].map });
  }
  return out;
}

// Raw HTML that may reach past its block: an HTML block, or the tags of a paragraph (or
// heading, or cell), that do not close all they open, in order.
function hasOpenHtml(tokens) {
  for (const t of tokens) {
    if (t.type === 'html_block') {
      const open = [];
      if (!readHtml(t.content, open) || open.length) return true;
    }
    if (t.type !== 'inline' || !t.children) continue;
    const open = [];
    for (const c of t.children) if (c.type === 'html_inline' && !readHtml(c.content, open)) return true;
    if (open.length) return true;
  }
  return false;
}

// Definitions as the parser meets them, where a parse asks for them (env.definitions): each
// with its lines, whether it stands inside a container, and its label and target, even when
// an earlier one of the same label wins.
const { fn: reference, alt: referenceAlt } = md.block.ruler.__rules__[md.block.ruler.__find__('reference')];
md.block.ruler.at('reference', (state, startLine, endLine, silent) => {
  const list = state.env.definitions;
  if (!list || silent) return reference(state, startLine, endLine, silent);
  const known = state.env.references;
  const own = Object.create(null);
  state.env.references = own;
  let found;
  try {
    found = reference(state, startLine, endLine, silent);
  } finally {
    state.env.references = known;
  }
  if (!found) return false;
  const [label] = Object.keys(own);
  if (state.env.references === undefined) state.env.references = Object.create(null);
  if (state.env.references[label] === undefined) state.env.references[label] = own[label];
  list.push({ line: startLine, end: state.line, nested: state.level > 0, label, value: own[label] });
  return true;
}, { alt: referenceAlt });

// Reads the raw HTML of tokens in order with one list of open elements (see readHtml).
function readTokens(tokens, first, last, open) {
  for (let i = first; i <= last; i++) {
    const t = tokens[i];
    if (t.type === 'html_block' && !readHtml(t.content, open)) return false;
    if (t.type === 'inline' && t.children) for (const c of t.children) if (c.type === 'html_inline' && !readHtml(c.content, open)) return false;
  }
  return true;
}

const MORE = -1;
const UNREADABLE = -2;
const GROUP_LINES = 2560;  // the most lines read at once for blocks that raw HTML holds together

// The index of the item (a block, or a definition between blocks) whose block closes the raw
// HTML left open from items[k] on; MORE when the items end first, UNREADABLE when the HTML
// cannot be read for sure.
function closingItem(items, k, tokens) {
  const open = [];
  for (let j = k; j < items.length; j++) {
    const b = items[j].block;
    if (!b) continue;
    if (!readTokens(tokens, b.first, b.last, open)) return UNREADABLE;
    if (!open.length) return j;
  }
  return MORE;
}

const renderTokens = (tokens, env) => md.renderer.render(tokens, md.options, env);

const TABLE_TAIL = '</table>\n';
const ROWS_WRAP = ['<table><tbody>', '</tbody></table>'];

// A table's rows made safe in their own context (outside a table the parser drops them).
function sanitizeRows(html) {
  const out = sanitizeHtml(ROWS_WRAP[0] + html + ROWS_WRAP[1]);
  if (!out.startsWith(ROWS_WRAP[0]) || !out.endsWith(ROWS_WRAP[1])) return null;
  return out.slice(ROWS_WRAP[0].length, out.length - ROWS_WRAP[1].length);
}

// The cells of a table row as the parser counts them: split at pipes not escaped by a
// backslash, without the empty first and last cell of a row framed by pipes.
function cellCount(line) {
  const text = line.trim();
  const pipeAt = (i) => text[i] === '|' && (i === 0 || text[i - 1] !== '\\');
  let n = 1;
  for (let i = 0; i < text.length; i++) if (pipeAt(i)) n++;
  if (pipeAt(0)) n--;
  if (n > 0 && pipeAt(text.length - 1)) n--;
  return n;
}

// A piece: {start, end} (offsets of its own lines in the text), ctx (TOP, or a table's head
// lines for its rows), kind ('block' | 'head' | 'rows'), src, html, open (raw HTML that may
// reach past it), head (for rows: their table's head piece), nodes (when shown); for rows, the
// cells the parser filled in: fill (over all rows), peak (the most after any row), cut (the
// limit may have ended the rows' own table, counted from their head alone).
// defs: the reference definitions it holds, [label, target] in order.
function piece(start, end, ctx, kind, src, html, open = false, defs = []) {
  return { start, end, ctx, kind, src, html, open, defs, head: null, nodes: null, fill: 0, peak: 0, cut: false };
}

// The definitions in force for a list of pieces: the first of each label wins.
function definitionsOf(pieces) {
  const refs = Object.create(null);
  for (const p of pieces) for (const [label, value] of p.defs) if (!(label in refs)) refs[label] = value;
  return refs;
}

function sameDefinitions(a, b) {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => k in b && a[k].href === b[k].href && a[k].title === b[k].title);
}

export class BlockModel {
  constructor() {
    this.refs = Object.create(null);  // the definitions pieces are rendered with
    this.stale = [];  // pieces rendered with definitions no longer in force: their nodes are to go
    this.reset('');
  }

  reset(text) {
    this.text = typeof text === 'string' ? sourceOf(text) : text;
    this.pieces = [];
    this.pos = 0;            // where scanning goes on
    this.ctx = TOP;          // in which context
    this.head = null;        // the table head piece while scanning a table's rows
    this.tail = null;        // pieces after an edit, waiting to be joined: {list, at, scan}
    this.spare = new Map();  // src -> pieces taken out by an edit, for their HTML and nodes
    this.removed = new Set();  // pieces taken out and not used again: their nodes are to go
    this.firstNew = 0;       // the first index of this.pieces not yet placed in the page
    this.settled = false;    // an edit's pieces joined the kept ones: stale nodes may go
  }

  get done() {
    return this.pos >= this.text.length && !this.tail;
  }

  // Whole-document rendering is needed: definitions or open raw HTML were met, or the parser
  // ends a table early, having filled in too many cells.
  get whole() {
    let head = null;
    let filled = 0;
    for (const p of this.pieces) {
      if (p.open) return true;
      if (p.kind !== 'rows') continue;
      if (p.head !== head) { head = p.head; filled = 0; }
      if (p.cut || filled + p.peak > MAX_FILLED_CELLS) return true;
      filled += p.fill;
    }
    return false;
  }

  // Takes the new text: a string, or the editor's document with the changes since the one
  // taken before (then nothing reads the whole text). Scanning starts again one piece before
  // the first piece the change may reach (an edit can extend the block above), and stops when
  // it meets a piece kept from after the change at the same place in the same context.
  update(text, changes = null) {
    const old = this.text;
    const next = sourceOf(text);
    let prefix;
    let oldEnd;
    if (changes) {
      if (changes.empty) { this.text = next; return; }
      prefix = Infinity;
      oldEnd = 0;
      changes.iterChangedRanges((fromA, toA) => { prefix = Math.min(prefix, fromA); oldEnd = Math.max(oldEnd, toA); });
    } else if (old.string !== undefined && next.string !== undefined) {
      if (next.string === old.string) return;
      prefix = commonPrefix(old.string, next.string);
      oldEnd = old.length - commonSuffix(old.string, next.string, Math.min(old.length, next.length) - prefix);
    } else {
      if (old.doc && old.doc === next.doc) return;
      this.text = next;
      this.restart();
      return;
    }
    const delta = next.length - old.length;
    this.text = next;
    // Pieces kept from an edit not yet caught up stay kept when this change comes before them
    // (typing on at one place), and scanning goes on from where it stood then.
    const t = this.tail;
    if (t) while (t.at < t.list.length && t.list[t.at].start < this.pos) t.at++;
    const pending = t && t.at < t.list.length && t.list[t.at].start >= oldEnd ? t : null;
    if (pending) {
      for (const p of t.list.slice(0, t.at)) this.drop(p);
      this.tail = null;
    } else {
      this.dropTail();
    }
    let i = this.pieces.findIndex((p) => p.end >= prefix);
    if (i < 0) i = this.pieces.length;
    i = Math.max(0, i - 1);
    const cut = this.pieces.splice(i);
    // (Pieces scanned since that edit end where scanning stands, short of those kept then:
    // they are scanned again, from their spare copies.)
    const keepFrom = pending ? -1 : cut.findIndex((p) => p.start >= oldEnd);
    const kept = keepFrom < 0 ? [] : cut.splice(keepFrom);
    for (const p of cut) this.drop(p);
    if (pending) kept.push(...pending.list.slice(pending.at));
    if (kept.length) {
      for (const p of kept) { p.start += delta; p.end += delta; }
      const scan = pending ? pending.scan : { pos: this.pos, ctx: this.ctx };
      this.tail = { list: kept, at: 0, scan: { pos: scan.pos + delta, ctx: scan.ctx } };
    }
    const from = i > 0 ? cut[0] || kept[0] : null;
    if (from) {
      this.pos = from.start;
      this.ctx = from.ctx;
      this.head = from.head;
    } else if (i === 0 || this.pos > prefix) {
      this.pos = 0;
      this.ctx = TOP;
      this.head = null;
    }
    this.firstNew = Math.min(this.firstNew, this.pieces.length);
  }

  restart() {
    const { text } = this;
    for (const p of this.pieces) this.drop(p);
    this.dropTail();
    const { spare, removed } = this;
    this.reset(text);
    Object.assign(this, { spare, removed });
  }

  drop(p) {
    const list = this.spare.get(p.src);
    if (list) list.push(p); else this.spare.set(p.src, [p]);
    this.removed.add(p);
  }

  dropTail() {
    if (this.tail) for (const p of this.tail.list) this.drop(p);
    this.tail = null;
  }

  // Nodes of pieces gone for good, once scanning can no longer use them again.
  takeRemoved() {
    const out = [...this.removed].filter((p) => p.nodes);
    this.removed.clear();
    if (this.done) this.spare.clear();
    this.settled = false;
    return out;
  }

  // A piece made before for the same source, still unused: its HTML and nodes come along.
  reuse(src, ctx, kind) {
    const list = this.spare.get(src);
    if (!list) return null;
    const k = list.findIndex((p) => p.ctx === ctx && p.kind === kind);
    if (k < 0) return null;
    const [p] = list.splice(k, 1);
    if (!list.length) this.spare.delete(src);
    this.removed.delete(p);
    return p;
  }

  // One step of scanning: adds a few pieces, or joins the pieces kept after an edit.
  // Returns false when there is nothing left to do.
  step() {
    if (this.done) return false;
    if (this.pos >= this.text.length) this.join(this.tail.list.length);
    else if (this.ctx === TOP) this.stepTop();
    else this.stepRows();
    if (this.done) this.checkDefinitions();
    return true;
  }

  // Once all is scanned: when the definitions in force differ from those the pieces were
  // rendered with, scanning starts again with them, and only pieces without a "[" (which no
  // link can be made without) are taken over as they were.
  checkDefinitions() {
    const refs = definitionsOf(this.pieces);
    if (sameDefinitions(refs, this.refs)) return;
    this.refs = refs;
    this.restart();
    for (const [src, list] of [...this.spare]) {
      if (!src.includes('[')) continue;
      this.spare.delete(src);
      for (const p of list) { this.removed.delete(p); this.stale.push(p); }
    }
  }

  // Nodes of pieces that can never be used again, to go at once.
  takeStale() {
    return this.stale.splice(0).filter((p) => p.nodes);
  }

  // What a parse is given: the definitions in force (the parse adds its own beside them).
  env() {
    return { references: Object.create(this.refs), definitions: [] };
  }

  // The kept pieces follow from here when one starts where scanning stands, in its context.
  tryJoin(pos, ctx) {
    const t = this.tail;
    if (!t) return false;
    while (t.at < t.list.length && t.list[t.at].start < pos) t.at++;
    const p = t.list[t.at];
    if (!p || p.start !== pos || p.ctx !== ctx) return false;
    this.join(t.at);
    return true;
  }

  join(at) {
    const t = this.tail;
    this.tail = null;
    for (const p of t.list.slice(0, at)) this.drop(p);
    const list = t.list.slice(at);
    let head = this.head;
    for (const p of list) {
      if (p.kind === 'head') head = p;
      else if (p.kind === 'rows') p.head = head;
      else head = null;
      this.pieces.push(p);
    }
    if (list.length) {
      this.pos = t.scan.pos;
      this.ctx = t.scan.ctx;
      this.head = this.ctx === TOP ? null : head;
    }
    this.settled = true;
  }

  add(start, end, ctx, kind, make) {
    const src = this.text.slice(start, end);
    let p = this.reuse(src, ctx, kind);
    if (p) { p.start = start; p.end = end; } else p = make(src);
    if (kind === 'rows') p.head = this.head;
    this.pieces.push(p);
    return p;
  }

  stepTop() {
    const { text } = this;
    const base = this.pos;
    window: for (let lines = WINDOW_LINES; ; lines *= 2) {
      const end = text.advance(base, lines);
      const eof = end >= text.length;
      const src = text.slice(base, end);
      const env = this.env();
      const tokens = md.parse(src, env);
      const blocks = topBlocks(tokens);
      const starts = lineStarts(src);
      const last = blocks[blocks.length - 1];
      // A table running to the window's end goes on row by row.
      const runs = !eof && last && tokens[last.first].type === 'table_open' && last.map[1] >= starts.length - 1;
      // Lines before this one are read for sure: the last block (or definition) may go on.
      const tops = env.definitions.filter((d) => !d.nested);
      const lastDef = tops[tops.length - 1];
      const sureLine = eof ? starts.length : last ? last.map[0] : lastDef ? lastDef.line : 0;
      const sure = blocks.filter((b) => b.map[0] < sureLine);
      const defs = tops.filter((d) => d.line < sureLine);
      if (!sure.length && !defs.length && !eof && !runs) continue;  // one block longer than the window
      // Blocks and the definitions between them, in the order of their lines.
      const items = [...sure.map((b) => ({ line: b.map[0], block: b })), ...defs].sort((x, y) => x.line - y.line);
      for (let k = 0; k < items.length; k++) {
        const item = items[k];
        const b = item.block;
        const start = base + starts[item.line];
        if (this.tryJoin(start, TOP)) return;
        if (!b) {
          const stop = base + starts[item.end];
          this.add(start, stop, TOP, 'defs', (s) => piece(start, stop, TOP, 'defs', s, '', false, [[item.label, item.value]]));
          continue;
        }
        let slice = tokens.slice(b.first, b.last + 1);
        let lastLine = b.map[1];
        let open = hasOpenHtml(slice);
        if (open) {
          // Raw HTML left open: the blocks up to where it closes make one piece. When they
          // run past the window, a larger one is read (up to a limit; past it, and where the
          // HTML cannot be read for sure, the document is rendered whole).
          const upTo = closingItem(items, k, tokens);
          if (upTo === MORE && !eof && lines < GROUP_LINES) {
            if (k === 0) continue window;
            this.pos = start;
            return;
          }
          if (upTo >= k) {
            const to = items[upTo].block;
            slice = tokens.slice(b.first, to.last + 1);
            lastLine = to.map[1];
            k = upTo;
            open = false;
          }
        }
        const stop = base + starts[lastLine];
        // Definitions inside: in a container, or between the blocks of a piece of several.
        const inner = env.definitions.filter((d) => d.line >= b.map[0] && d.line < lastLine).map((d) => [d.label, d.value]);
        this.add(start, stop, TOP, 'block', (s) => piece(start, stop, TOP, 'block', s, sanitizeHtml(renderTokens(slice, env)), open, inner));
      }
      if (eof) { this.pos = text.length; return; }
      const at = base + starts[sureLine];
      if (!runs) { this.pos = at; return; }
      if (this.tryJoin(at, TOP)) return;
      const headEnd = base + starts[last.map[0] + 2];
      this.head = this.add(at, headEnd, TOP, 'head', (s) => {
        const headEnv = this.env();
        const headTokens = md.parse(s, headEnv);
        const html = sanitizeHtml(renderTokens(headTokens, headEnv));
        return piece(at, headEnd, TOP, 'head', s, html.endsWith(TABLE_TAIL) ? html.slice(0, -TABLE_TAIL.length) : html, hasOpenHtml(headTokens));
      });
      this.ctx = this.head.src;
      this.pos = headEnd;
      return;
    }
  }

  stepRows() {
    const { text, ctx } = this;
    if (this.tryJoin(this.pos, ctx)) return;
    const start = this.pos;
    let end = text.advance(start, TABLE_ROWS);
    // A run of rows stops where a kept piece starts, so that scanning can join it there.
    if (this.tail) {
      const next = this.tail.list.find((p) => p.start > start);
      if (next && next.start < end) end = next.start;
    }
    const rowsSrc = text.slice(start, end);
    const starts = lineStarts(rowsSrc);
    const env = this.env();
    const tokens = md.parse(ctx + rowsSrc, env);
    const table = tokens[0];
    const rows = Math.min(table && table.type === 'table_open' ? table.map[1] - 2 : 0, starts.length - 1);
    if (rows > 0) {
      const stop = start + starts[rows];
      this.add(start, stop, ctx, 'rows', (s) => {
        const inner = tokens.slice(tokens.findIndex((t) => t.type === 'tbody_open') + 1, tokens.findIndex((t) => t.type === 'tbody_close'));
        const html = sanitizeRows(renderTokens(inner, env));
        const p = piece(start, stop, ctx, 'rows', s, html ?? '', html === null || hasOpenHtml(inner));
        const columns = tokens.slice(0, tokens.findIndex((t) => t.type === 'thead_close')).filter((t) => t.type === 'th_open').length;
        for (let r = 0; r < rows; r++) {
          p.fill += columns - cellCount(rowsSrc.slice(starts[r], starts[r + 1]));
          p.peak = Math.max(p.peak, p.fill);
        }
        // The row after the last may have been left out for the limit rather than ending the table.
        p.cut = rows < starts.length - 1 && p.fill + columns - cellCount(rowsSrc.slice(starts[rows], starts[rows + 1])) > MAX_FILLED_CELLS;
        return p;
      });
      this.pos = stop;
    }
    if (rows < starts.length - 1 || this.pos >= text.length) {
      // The table ends here: what follows is top-level again.
      this.ctx = TOP;
      this.head = null;
    }
  }

  // The HTML the pieces make together: the same as rendering the whole text at once.
  html() {
    let out = '';
    for (let i = 0; i < this.pieces.length; i++) {
      const p = this.pieces[i];
      if (p.kind === 'rows') continue;
      out += p.html;
      if (p.kind === 'head') {
        let rows = '';
        for (let j = i + 1; j < this.pieces.length && this.pieces[j].kind === 'rows' && this.pieces[j].head === p; j++) rows += this.pieces[j].html;
        out += (rows ? `<tbody>\n${rows}</tbody>\n` : '') + TABLE_TAIL;
      }
    }
    return out;
  }
}

// The text scanned: a string, or the editor's document, read a window at a time and never
// joined whole. A string is normalised as markdown-it would (the editor's lines have no CR).
function sourceOf(text) {
  if (typeof text === 'string') {
    const s = normalize(text);
    return { string: s, length: s.length, slice: (a, b) => s.slice(a, b), advance: (pos, n) => advance(s, pos, n) };
  }
  const doc = text;
  return {
    doc,
    length: doc.length,
    slice: (a, b) => doc.sliceString(a, b, '\n'),
    advance: (pos, n) => {
      if (pos >= doc.length) return doc.length;
      const last = doc.lineAt(pos).number + n - 1;
      return last >= doc.lines ? doc.length : doc.line(last).to + 1;
    },
  };
}

function normalize(text) {
  return /[\r\0]/.test(text) ? text.replace(/\r\n?/g, '\n').replace(/\0/g, '\uFFFD') : text;
}

// The length two strings share at their start (or end), found by halving: each comparison is
// a native comparison of two slices, so a long document costs a few milliseconds.
function commonPrefix(a, b) {
  let lo = 0;
  let hi = Math.min(a.length, b.length);
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (a.slice(lo, mid) === b.slice(lo, mid)) lo = mid; else hi = mid - 1;
  }
  return lo;
}

function commonSuffix(a, b, limit) {
  let lo = 0;
  let hi = limit;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (a.slice(a.length - mid, a.length - lo) === b.slice(b.length - mid, b.length - lo)) lo = mid; else hi = mid - 1;
  }
  return lo;
}
