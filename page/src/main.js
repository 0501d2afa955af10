// The editor page: tabs over one CodeMirror editor, a live preview, and every file action
// through window.pennoak.api (each call a promise).
import * as cmState from '@codemirror/state';
import * as cmView from '@codemirror/view';
import * as cmLanguage from '@codemirror/language';
import * as lezerCommon from '@lezer/common';
import * as lezerHighlight from '@lezer/highlight';
import { EditorState, Compartment } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection, dropCursor, rectangularSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { search, searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { syntaxHighlighting, defaultHighlightStyle, bracketMatching } from '@codemirror/language';
import { watchKeyLatency } from './key_latency.js';
import { recent, remember, forget, folderOf, extOf } from './recent.js';
import { setupFeatures, afterPreview } from './features.js';
import { $ } from './dom.js';
import { part, definePart } from './lazy.js';

// The editor's own modules, for the part that brings its Markdown language after the first
// drawing: one copy of each, or their extensions would not mix.
definePart('codemirror', {
  '@codemirror/state': cmState, '@codemirror/view': cmView, '@codemirror/language': cmLanguage,
  '@lezer/common': lezerCommon, '@lezer/highlight': lezerHighlight,
});
import { setupDiskWatch, checkDisk, showBar, resolveSaveConflict, unrecordedConflict } from './disk_watch.js';
import { setupRecovery, offerRecovery, noteEdit, noteClean } from './recovery.js';

const api = window.pennoak && window.pennoak.api;
const POLL_MS = 800;

// --- Messages ------------------------------------------------------------------------------

function toast(text, kind = 'info') {
  if (!text) return;
  const el = document.createElement('div');
  el.className = `toast ${kind}`;
  el.textContent = text;
  $('toasts').appendChild(el);
  setTimeout(() => el.classList.add('gone'), kind === 'error' ? 8000 : 3500);
  setTimeout(() => el.remove(), kind === 'error' ? 8600 : 4100);
}

// A dialog inside the page; resolves with the chosen button's value. The button marked `focus`
// (else the primary one) takes the focus: a question whose primary answer destroys something
// focuses a harmless one, so keys typed on after the question appeared cannot answer it.
function modal(title, text, buttons = [{ label: 'OK', value: true, primary: true }]) {
  return new Promise((resolve) => {
    $('modal-title').textContent = title;
    $('modal-text').textContent = text;
    const row = $('modal-buttons');
    row.textContent = '';
    for (const b of buttons) {
      const btn = document.createElement('button');
      btn.textContent = b.label;
      if (b.primary) btn.className = 'primary';
      if (b.focus) btn.dataset.focus = '';
      btn.onclick = () => {
        $('modal').hidden = true;
        resolve(b.value);
      };
      row.appendChild(btn);
    }
    $('modal').hidden = false;
    (row.querySelector('[data-focus]') || row.querySelector('.primary') || row.firstChild).focus();
  });
}

const showError = (text) => modal('Pennoak', text, [{ label: 'OK', value: true, primary: true }]);

// Shows what a call answered: its message, or its error; a failed call shows why.
async function call(op, ...args) {
  if (!api || typeof api[op] !== 'function') {
    showError(`この画面から ${op} を呼べません（ブリッジがありません）。`);
    return undefined;
  }
  try {
    const r = await api[op](...args);
    if (r && typeof r === 'object' && !Array.isArray(r)) {
      if (typeof r.error === 'string' && Object.keys(r).length === 1) {
        showError(r.error);
      } else if (typeof r.message === 'string' && r.message) {
        if (r.ok === false) showError(r.message);
        else toast(r.message, 'ok');
      }
    }
    return r;
  } catch (e) {
    showError(e && e.message ? e.message : String(e));
    return undefined;
  }
}

// --- Documents and tabs ---------------------------------------------------------------------

// Read by the host's fallback script as well: name and dirty of every tab.
window.docs = [];
let active = -1;
let serial = 0;
let view = null;

const docs = () => window.docs;
const current = () => docs()[active];

// Files keep their line breaks: CodeMirror would join lines with "\n" otherwise.
function lineBreakOf(text) {
  const crlf = text.indexOf('\r\n');
  if (crlf >= 0) return '\r\n';
  return text.indexOf('\r') >= 0 && text.indexOf('\n') < 0 ? '\r' : null;
}

// The editor's Markdown colouring parses a block's inline text whole on every change: a
// workbook's table is one block of 50,000 lines (half a second a key), so a document larger
// than this is edited without it.
const COLOURING_LIMIT = 1000000;
const NO_LANGUAGE = [];

// Markdown in the editor (highlighting, list continuation) arrives with its part, after the
// first drawing; until then the text is plain.
const language = new Compartment();
let markdownSupport = null;

function languageFor(length) {
  return length > COLOURING_LIMIT ? NO_LANGUAGE : (markdownSupport || NO_LANGUAGE);
}

function useLanguage(support) {
  markdownSupport = support;
  if (!view) return;
  const want = languageFor(view.state.doc.length);
  if (language.get(view.state) !== want) view.dispatch({ effects: language.reconfigure(want) });
}

// A change that takes the text across the limit (a paste, its undo) turns colouring off or
// on in the same transaction; the lengths are known without reading the text.
const colouringSwitch = EditorState.transactionExtender.of((tr) => {
  if (!tr.docChanged || (tr.changes.length > COLOURING_LIMIT) === (tr.changes.newLength > COLOURING_LIMIT)) return null;
  const want = languageFor(tr.changes.newLength);
  return language.get(tr.startState) === want ? null : { effects: language.reconfigure(want) };
});

function editorExtensions(text = '') {
  const sep = lineBreakOf(text);
  return [
    ...(sep ? [EditorState.lineSeparator.of(sep)] : []), colouringSwitch,
    lineNumbers(), highlightActiveLineGutter(), highlightActiveLine(), drawSelection(), dropCursor(),
    rectangularSelection(), history(), bracketMatching(), highlightSelectionMatches(), search({ top: true }),
    language.of(languageFor(text.length)), syntaxHighlighting(defaultHighlightStyle, { fallback: true }), EditorView.lineWrapping,
    keymap.of([...searchKeymap, ...historyKeymap, indentWithTab, ...defaultKeymap]),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) {
        previewChanges = previewChanges ? previewChanges.compose(u.changes) : u.changes;
        changed();
      }
      if (u.selectionSet || u.docChanged) showPosition();
    }),
    EditorView.domEventHandlers({ drop: onEditorDrop, dragover: (e) => { if (hasFiles(e)) e.preventDefault(); } }),
  ];
}

function newDoc(payload) {
  return {
    id: ++serial,
    name: payload.name || 'untitled.md',
    path: payload.path || null,
    encoding: payload.encoding || 'utf-8',
    source: payload.source,
    excel: payload.excel,
    text: payload.text || '',
    // A restored copy stands against the file's content (`saved`) and its record (`disk`).
    saved: typeof payload.saved === 'string' ? payload.saved : payload.text || '',
    dirty: typeof payload.saved === 'string' && payload.saved !== (payload.text || ''),
    disk: payload.disk || null,
    keepKey: payload.keepKey,
    gone: !!payload.gone,
    state: EditorState.create({ doc: payload.text || '', extensions: editorExtensions(payload.text || '') }),
    scroll: 0,
  };
}

// Takes the text being edited into its tab record.
function captureActive() {
  const d = current();
  if (!d || !view) return;
  d.state = view.state;
  d.text = view.state.sliceDoc();
  d.scroll = view.scrollDOM.scrollTop;
}
window.captureActive = captureActive;

function openPayloads(list, remembering = true) {
  const items = Array.isArray(list) ? list : list ? [list] : [];
  for (const p of items) {
    if (!p || typeof p !== 'object' || typeof p.text !== 'string') continue;
    // The same file open already: show it instead of a second tab.
    const same = p.path ? docs().findIndex((d) => d.path === p.path) : -1;
    if (same >= 0 && !docs()[same].dirty) {
      docs()[same] = Object.assign(newDoc(p), { id: docs()[same].id });
      activate(same, true);
    } else {
      docs().push(newDoc(p));
      activate(docs().length - 1);
    }
    if (remembering && p.path) remember(p.path);
  }
  renderTabs();
  return items.length;
}

function activate(i, force = false) {
  if (i === active && !force) return;
  captureActive();
  active = i;
  const d = current();
  if (d) {
    view.setState(d.state);
    previewChanges = null;  // they were the other tab's
    if (markdownSupport) useLanguage(markdownSupport);
    requestAnimationFrame(() => { view.scrollDOM.scrollTop = d.scroll; });
  }
  renderTabs();
  schedulePreview(0);
  showPosition();
  showBar();
  checkDisk();
}

// A tab's file changed on disk and the tab had no edits, or the user dropped them: its new
// content, with the cursor and scroll place kept as far as the new text allows. The copy of the
// dropped edits goes with them.
function refreshDoc(d, payload) {
  const i = docs().indexOf(d);
  if (i < 0) return;
  if (i === active) captureActive();
  noteClean(d);
  const fresh = Object.assign(newDoc(payload), { id: d.id, scroll: d.scroll, keepKey: d.keepKey });
  const head = Math.min(d.state.selection.main.head, fresh.state.doc.length);
  fresh.state = fresh.state.update({ selection: { anchor: head } }).state;
  docs()[i] = fresh;
  if (i === active) { active = -1; activate(i); } else renderTabs();
}

const textOf = (d) => { if (d === current()) captureActive(); return d.text; };

async function closeTab(i) {
  const d = docs()[i];
  if (!d) return;
  if (i === active) captureActive();
  if (d.dirty) {
    const ok = await modal('タブを閉じる', `${d.name} は保存されていません。\n保存せずに閉じますか？`, [
      { label: 'キャンセル', value: false }, { label: '保存せずに閉じる', value: true, primary: true }]);
    if (!ok) return;
  }
  noteClean(d);
  docs().splice(i, 1);
  if (active >= docs().length) active = docs().length - 1;
  else if (i < active) active -= 1;
  const was = active;
  active = -1;
  if (was >= 0) activate(was);
  else { renderTabs(); schedulePreview(0); }
}

function changed() {
  const d = current();
  if (!d) return;
  // Most keys change the length: the whole text is compared only when it may be the saved one.
  const { doc, lineBreak } = view.state;
  const dirty = doc.length + (doc.lines - 1) * (lineBreak.length - 1) !== d.saved.length || view.state.sliceDoc() !== d.saved;
  if (dirty !== d.dirty) {
    d.dirty = dirty;
    renderTabs();
  }
  if (dirty) noteEdit(d); else noteClean(d);
  schedulePreview();
}

function renderTabs() {
  const bar = $('tabs');
  bar.textContent = '';
  docs().forEach((d, i) => {
    const t = document.createElement('div');
    t.className = 'tab' + (i === active ? ' active' : '') + (d.dirty ? ' dirty' : '') + (d.gone ? ' gone' : '');
    t.setAttribute('role', 'tab');
    t.setAttribute('aria-selected', i === active ? 'true' : 'false');
    t.title = (d.gone ? '見つからないファイル: ' : '') + (d.path || (d.source ? `${d.source} から` : '未保存の新しい文書'));
    const label = document.createElement('span');
    label.className = 'tab-name';
    label.textContent = d.name;
    const mark = document.createElement('span');
    mark.className = 'tab-dirty';
    mark.textContent = '●';
    const x = document.createElement('button');
    x.className = 'tab-close';
    x.title = '閉じる';
    x.textContent = '×';
    x.onclick = (e) => { e.stopPropagation(); closeTab(i); };
    t.append(label, mark, x);
    t.onclick = () => activate(i);
    t.onauxclick = (e) => { if (e.button === 1) closeTab(i); };
    bar.appendChild(t);
  });
  const has = docs().length > 0;
  document.body.classList.toggle('no-docs', !has);
  const d = current();
  $('st-path').textContent = d ? (d.path || (d.source ? `${d.source} から変換（未保存）` : '未保存')) : '';
  $('st-encoding').textContent = d ? d.encoding : '';
  document.title = d ? `${d.dirty ? '● ' : ''}${d.name} — Pennoak` : 'Pennoak';
}

function showPosition() {
  if (!view || !current()) { $('st-pos').textContent = ''; return; }
  const head = view.state.selection.main.head;
  const line = view.state.doc.lineAt(head);
  $('st-pos').textContent = `${line.number} 行 ${head - line.from + 1} 列`;
}

// Selects line n of the active tab and scrolls it to the middle.
function goToLine(n) {
  if (!view || !current() || !(n > 0)) return;
  const line = view.state.doc.line(Math.min(n, view.state.doc.lines));
  view.dispatch({ selection: { anchor: line.from, head: line.to }, effects: EditorView.scrollIntoView(line.from, { y: 'center' }) });
  view.focus();
}

// Each tab's dirty mark is kept by every change: the text itself is not needed (taking a
// 6 MB document's text on every poll held keys back).
function unsavedNames() {
  return docs().filter((d) => d.dirty).map((d) => d.name);
}

// --- Preview --------------------------------------------------------------------------------

let previewTimer = 0;
// The preview waits for the page's first drawing: the editor and the tabs come first.
let firstDrawn = false;
function schedulePreview(delay = 180) {
  clearTimeout(previewTimer);
  if (firstDrawn) previewTimer = setTimeout(renderPreview, delay);
}

const imageCache = new Map();  // absolute path -> data URL

function resolvePath(base, rel) {
  if (/^file:/i.test(rel)) { try { return decodeURIComponent(new URL(rel).pathname); } catch (e) { return null; } }
  if (/^[a-z][a-z0-9+.-]*:/i.test(rel) || rel.startsWith('//')) return null;
  let p = rel.split(/[?#]/)[0];
  try { p = decodeURIComponent(p); } catch (e) { /* as written */ }
  if (!p.startsWith('/')) {
    if (!base) return null;
    p = `${base}/${p}`;
  }
  const out = [];
  for (const part of p.split('/')) {
    if (part === '..') out.pop();
    else if (part && part !== '.') out.push(part);
  }
  return '/' + out.join('/');
}

const IMAGE_NAME = /\.(png|jpe?g|jpe|gif|bmp|webp|svg|ico|tiff?|avif|heic)$/i;

async function fillImages(root, doc) {
  const base = doc && doc.path ? folderOf(doc.path) : '';
  const wanted = new Map();
  for (const img of root.querySelectorAll('img[src]')) {
    const src = img.getAttribute('src');
    if (/^(data|blob):/i.test(src)) continue;
    const p = resolvePath(base, src);
    img.removeAttribute('src');
    img.classList.add('missing-image');
    // Only files named as images are asked for: a document must not pull other files in.
    if (!p || !IMAGE_NAME.test(p)) { img.title = `表示できない画像: ${src}`; continue; }
    if (!wanted.has(p)) wanted.set(p, []);
    wanted.get(p).push(img);
  }
  const ask = [...wanted.keys()].filter((p) => !imageCache.has(p));
  if (ask.length) {
    try {
      const got = await api.image_data_uri(ask);
      for (const [p, uri] of Object.entries(got || {})) if (typeof uri === 'string' && uri.startsWith('data:image/')) imageCache.set(p, uri);
    } catch (e) { /* the images stay empty */ }
  }
  for (const [p, imgs] of wanted) {
    const uri = imageCache.get(p);
    for (const img of imgs) {
      if (uri) { img.src = uri; img.classList.remove('missing-image'); }
    }
  }
}

// The preview follows the editor in slices that leave typing alone; the promise resolves
// when it has caught up.
let live = null;
let previewChanges = null;  // the editor's changes since the preview last took its text
// Resolves to null, or to the message the preview shows instead when its renderer is missing
// (what the preview holds then is no rendering to export).
async function renderPreview(all = false) {
  const d = current();
  if (!live) {
    // The renderer is a part of its own, loaded after the first drawing.
    let LivePreview;
    try {
      ({ LivePreview } = await part('preview'));
    } catch (e) {
      if (d) $('preview').textContent = e.message;
      return e.message;
    }
    if (!live) live = new LivePreview($('preview'), { images: fillImages, after: afterPreview, scroller: $('preview-pane') });
  }
  const changes = previewChanges;
  previewChanges = null;
  if (!d) { live.clear(); return null; }
  await live.show(d, view ? view.state.doc : d.text, changes, all);
  return null;
}

// Links in the preview: anchors scroll, local files open as tabs or with their program;
// nothing navigates the page away.
function onPreviewClick(e) {
  const a = e.target.closest && e.target.closest('a');
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute('href') || '';
  if (!href) return;
  if (href.startsWith('#')) {
    let name = href.slice(1);
    try { name = decodeURIComponent(name); } catch (err) { /* as written */ }
    const t = $('preview').querySelector(`[id="${CSS.escape(name)}"]`);
    if (t) t.scrollIntoView({ behavior: 'smooth' });
    return;
  }
  const d = current();
  const p = resolvePath(d && d.path ? folderOf(d.path) : '', href);
  if (!p) { toast(`リンク先: ${href}`); return; }
  if (/\.(md|markdown|mkd|mdown|txt)$/i.test(p)) openPaths([p]);
  else call('open_external', p);
}

// --- File actions --------------------------------------------------------------------------

async function openDialog() {
  const r = recent();
  const d = current();
  const dir = d && d.path ? folderOf(d.path) : (r.folders[0] || '');
  const res = await call('open_dialog', dir, r.ext);
  if (res && !res.error) openPayloads(res);
}

async function openPaths(paths) {
  const res = await call('open_paths', paths);
  if (!res) return;
  openPayloads(res.docs);
  for (const m of res.missing || []) forget(m);
  const notes = [];
  if ((res.missing || []).length) notes.push('見つからないファイル:\n' + res.missing.join('\n'));
  if ((res.errors || []).length) notes.push('開けなかったファイル:\n' + res.errors.join('\n'));
  if (notes.length) showError(notes.join('\n\n'));
}

async function save(as = false) {
  const d = current();
  if (!d) return;
  captureActive();
  const text = d.text;
  const saveHere = (expect) => call('save', d.path, text, d.encoding, expect);
  // A tab without a record of its file (a copy restored while the file was away) looks at
  // the path first: a file there now is a change made elsewhere, nothing there is written
  // back only when asked.
  let res = d.path && !as && !d.disk ? await unrecordedConflict(d)
    : d.path && !as ? await saveHere(d.disk) : await call('save_as', d.name, text);
  while (res && res.conflict) res = await resolveSaveConflict(d, res, saveHere);
  if (!res || !res.ok) return;
  d.disk = res.disk || null;
  d.conflict = null;
  d.gone = false;
  showBar();
  if (res.path) d.path = res.path;
  if (res.name) d.name = res.name;
  if (res.encoding) d.encoding = res.encoding;
  d.saved = text;
  d.source = undefined;
  d.dirty = view.state.sliceDoc() !== text;
  if (!d.dirty) noteClean(d);
  remember(d.path);
  renderTabs();
}

async function reload() {
  const d = current();
  if (!d) return;
  if (!d.path) { toast('このタブはまだファイルに保存されていません'); return; }
  captureActive();
  if (d.dirty) {
    const ok = await modal('再読み込み', `${d.name} の変更を捨てて、ファイルから読み直しますか？`, [
      { label: 'キャンセル', value: false }, { label: '読み直す', value: true, primary: true }]);
    if (!ok) return;
  }
  const res = await call('reload', d.path);
  if (!res || res.error) return;
  const i = docs().indexOf(d);
  if (i < 0) return;
  noteClean(d);
  docs()[i] = Object.assign(newDoc(res), { id: d.id });
  activate(i, true);
  toast('読み直しました', 'ok');
}

async function copyAll() {
  const d = current();
  if (!d) return;
  captureActive();
  await call('copy_text', d.text);
}

function escapeHtml(s) {
  return s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
}

async function exportHtml() {
  const d = current();
  if (!d) return;
  clearTimeout(previewTimer);
  const failed = await renderPreview(true);
  if (failed) { showError(failed); return; }
  const css = [...document.querySelectorAll('style')].map((s) => s.textContent).join('\n');
  const title = d.name.replace(/\.[^.]+$/, '');
  const html = `<!DOCTYPE html>\n<html lang="ja">\n<head>\n<meta charset="utf-8">\n<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>${escapeHtml(title)}</title>\n<style>\n${css}\nbody{overflow:auto;height:auto;display:block}\n</style>\n</head>\n<body class="export">\n<article class="markdown-body">\n${$('preview').innerHTML}\n</article>\n</body>\n</html>\n`;
  await call('export_html', `${title}.html`, html);
}

function newTab() {
  let n = 1;
  while (docs().some((d) => d.name === `無題${n}.md`)) n += 1;
  openPayloads({ name: `無題${n}.md`, path: null, text: '', encoding: 'utf-8' }, false);
}

const help = () => part('help').then((h) => h.openHelp({ api, toast, showError }), (e) => showError(e.message));

// --- Recent menu ---------------------------------------------------------------------------

function toggleRecent(show) {
  const menu = $('recent-menu');
  const open = show !== undefined ? show : menu.hidden;
  if (!open) { menu.hidden = true; return; }
  menu.textContent = '';
  const r = recent();
  const head = (t) => { const h = document.createElement('div'); h.className = 'menu-head'; h.textContent = t; menu.appendChild(h); };
  head('最近使ったファイル');
  if (!r.files.length) { const e = document.createElement('div'); e.className = 'menu-empty'; e.textContent = 'まだありません'; menu.appendChild(e); }
  for (const p of r.files) {
    const b = document.createElement('button');
    b.className = 'menu-item';
    b.title = p;
    const name = document.createElement('span');
    name.textContent = p.slice(p.lastIndexOf('/') + 1);
    const where = document.createElement('small');
    where.textContent = folderOf(p);
    b.append(name, where);
    b.onclick = () => { toggleRecent(false); openPaths([p]); };
    menu.appendChild(b);
  }
  if (r.folders.length) head('最近のフォルダから開く');
  for (const f of r.folders) {
    const b = document.createElement('button');
    b.className = 'menu-item';
    b.textContent = f;
    b.onclick = async () => {
      toggleRecent(false);
      const res = await call('open_dialog', f, r.ext);
      if (res && !res.error) openPayloads(res);
    };
    menu.appendChild(b);
  }
  menu.hidden = false;
}

// --- Drag and drop -------------------------------------------------------------------------

const hasFiles = (e) => e.dataTransfer && [...(e.dataTransfer.types || [])].includes('Files');
const IMAGE_EXT = /\.(png|jpe?g|gif|bmp|webp|svg|tiff?)$/i;

function toBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(r.error || new Error('読めませんでした'));
    r.readAsDataURL(file);
  });
}

async function openDropped(files) {
  for (const f of files) {
    let b64;
    try { b64 = await toBase64(f); } catch (e) { showError(`${f.name} を読めませんでした: ${e.message}`); continue; }
    const res = await call('open_bytes', f.name, b64);
    if (res && !res.error) openPayloads(res, false);
  }
}

async function onEditorDrop(e) {
  if (!hasFiles(e)) return false;
  const files = [...e.dataTransfer.files];
  const images = files.filter((f) => IMAGE_EXT.test(f.name) || /^image\//.test(f.type));
  e.preventDefault();
  e.stopPropagation();
  const others = files.filter((f) => !images.includes(f));
  const d = current();
  if (images.length && d) {
    const pos = view.posAtCoords({ x: e.clientX, y: e.clientY }) ?? view.state.selection.main.head;
    if (!d.path) {
      showError('画像を取り込むには、先にこの文書を保存してください。\n（画像は文書と同じフォルダの img に置かれます）');
    } else {
      const links = [];
      for (const f of images) {
        const res = await call('drop_image', d.path, f.name, await toBase64(f));
        if (res && res.ok && res.rel) links.push(`![${f.name.replace(/\.[^.]+$/, '').replace(/[[\]]/g, '')}](${encodeURI(res.rel)})`);
      }
      if (links.length) view.dispatch({ changes: { from: pos, insert: links.join('\n') + '\n' }, selection: { anchor: pos + links.join('\n').length + 1 } });
    }
  }
  if (others.length) await openDropped(others);
  return true;
}

function setupWindowDrop() {
  let depth = 0;
  window.addEventListener('dragenter', (e) => { if (hasFiles(e)) { depth += 1; $('drop-hint').hidden = false; } });
  window.addEventListener('dragleave', () => { depth = Math.max(0, depth - 1); if (!depth) $('drop-hint').hidden = true; });
  window.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); });
  window.addEventListener('drop', (e) => {
    depth = 0;
    $('drop-hint').hidden = true;
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.defaultPrevented && e.target.closest && e.target.closest('.cm-editor')) return;
    openDropped([...e.dataTransfer.files]);
  });
}

// --- Start and poll ------------------------------------------------------------------------

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const got = await api.poll(unsavedNames());
    if (Array.isArray(got) && got.length) openPayloads(got);
  } catch (e) {
    /* a failed poll is tried again on the next tick */
  } finally {
    polling = false;
  }
}

let viewMode = 0;
const VIEWS = [['view-both', '両方'], ['view-editor', '編集のみ'], ['view-preview', 'プレビューのみ']];
function cycleView() {
  viewMode = (viewMode + 1) % VIEWS.length;
  const work = $('work');
  VIEWS.forEach(([c]) => work.classList.remove(c));
  work.classList.add(VIEWS[viewMode][0]);
  $('btn-view').textContent = VIEWS[viewMode][1];
}

function bindUi() {
  $('btn-open').onclick = openDialog;
  $('btn-recent').onclick = (e) => { e.stopPropagation(); toggleRecent(); };
  document.addEventListener('click', (e) => { if (!e.target.closest('.menu-wrap')) toggleRecent(false); });
  $('btn-new').onclick = newTab;
  $('btn-save').onclick = () => save(false);
  $('btn-save-as').onclick = () => save(true);
  $('btn-reload').onclick = reload;
  $('btn-copy').onclick = copyAll;
  $('btn-html').onclick = exportHtml;
  $('btn-help').onclick = help;
  $('btn-view').onclick = cycleView;
  setupFeatures({
    api, call, modal, toast, showError, openPayloads,
    active: () => { captureActive(); return current(); },
    selection: () => (view ? view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to) : ''),
    replaceText: (text) => view && current() && view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }),
    freshPreview: async () => {
      clearTimeout(previewTimer);
      const failed = await renderPreview(true);
      if (failed) { showError(failed); return null; }
      return $('preview');
    },
    docs, activate: (i) => activate(i), goToLine,
  });
  $('preview').addEventListener('click', onPreviewClick);
  document.addEventListener('keydown', (e) => {
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === 'F1') { e.preventDefault(); help(); }
    else if (mod && !e.shiftKey && (e.key === 's' || e.key === 'S')) { e.preventDefault(); save(false); }
    else if (mod && e.shiftKey && (e.key === 's' || e.key === 'S')) { e.preventDefault(); save(true); }
    else if (mod && (e.key === 'o' || e.key === 'O')) { e.preventDefault(); openDialog(); }
    else if (mod && (e.key === 'n' || e.key === 'N')) { e.preventDefault(); newTab(); }
    else if (mod && e.shiftKey && (e.key === 'f' || e.key === 'F')) { e.preventDefault(); $('btn-grep').click(); }
    else if (mod && (e.key === 'w' || e.key === 'W')) { e.preventDefault(); if (active >= 0) closeTab(active); }
    else if (mod && e.key === 'Tab' && docs().length) { e.preventDefault(); activate((active + (e.shiftKey ? docs().length - 1 : 1)) % docs().length); }
    else if (e.key === 'Escape') toggleRecent(false);
  });
  setupWindowDrop();
  const keeping = { api, docs, current, textOf, refreshDoc, renderTabs, toast, modal, openPayloads };
  setupDiskWatch(keeping);
  setupRecovery(keeping);
}

// Runs once the next frame has been drawn: a task queued from the frame's callback runs after
// the frame's style, layout and paint (a second frame would add up to a whole frame interval).
function afterFrame(fn) {
  requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); fn(); };
    ch.port2.postMessage(0);
  });
}

async function start() {
  performance.mark('pennoak-start');
  // Small start-up files come with the page (the host read them before it loaded); others the
  // host reads while the editor is built.
  const early = window.pennoak && Array.isArray(window.pennoak.startup) ? window.pennoak.startup : null;
  const first = api ? early || call('startup') : null;
  view = new EditorView({ state: EditorState.create({ doc: '', extensions: editorExtensions() }), parent: $('editor') });
  bindUi();
  renderTabs();
  performance.mark('pennoak-editor');
  if (!api) {
    firstDrawn = true;
    showError('この画面は Pennoak の中で開いてください（ブリッジが見つかりません）。');
    return;
  }
  const files = await first;
  performance.mark('pennoak-startup-answered');
  if (Array.isArray(files)) openPayloads(files);
  renderTabs();
  if (docs().length) view.focus();
  offerRecovery();
  performance.mark('pennoak-tabs');
  // The first drawing is done when the frame after the start-up tabs has been drawn; the
  // preview and the rest follow it.
  afterFrame(async () => {
    performance.mark('pennoak-drawn');
    call('log', '画面表示完了', performance.now(), `タブ ${docs().length} 件`);
    firstDrawn = true;
    part('language').then((p) => useLanguage(p.markdown()), (e) => toast(e.message, 'error'));
    clearTimeout(previewTimer);
    await renderPreview().catch(() => {});
    performance.mark('pennoak-preview');
    reportMarks();
  });
  setInterval(poll, POLL_MS);
  watchKeyLatency((detail) => api.log('入力から描画まで', performance.now(), detail).catch(() => {}), () => (live ? live.caughtUpAt : 0));
}

// The start-up marks on the console (shown only with PENNOAK_DEVTOOLS=1; bench/startup reads them).
function reportMarks() {
  const nav = performance.getEntriesByType('navigation')[0];
  const marks = Object.fromEntries(performance.getEntriesByType('mark').filter((m) => m.name.startsWith('pennoak-'))
    .map((m) => [m.name, Math.round(m.startTime * 10) / 10]));
  if (nav) Object.assign(marks, { 'nav-response-end': nav.responseEnd, 'nav-dom-content-loaded': nav.domContentLoadedEventStart });
  console.info('pennoak-marks ' + JSON.stringify(marks));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
