// Unsaved text survives the window's end: the host keeps a copy of every tab with unsaved
// edits (a few seconds after typing stops, and at once when the window loses focus), removes
// it when the tab is saved, made clean or closed, and at the next start offers the copies of
// windows no longer running. Writes run beside the typing, never in its path; typing that
// never pauses long enough is still kept every MAX_WAIT_MS.
import { $, el } from './dom.js';

export const QUIET_MS = 3000;
export const MAX_WAIT_MS = 12000;
const OFFER_TITLE = '前回保存されなかった変更があります';

// ctx: api, docs(), textOf(d), openPayloads(list, remembering), current(), toast(text, kind).
let ctx = null;
const timers = new Map();  // doc -> pending write
const since = new Map();   // doc -> time of its first edit not yet written
// recovery key -> { doc, edits } last written. The document object counts as well as its edit
// count: a tab read again from its file is a new document under the same key, counting anew.
const kept = new Map();
const busy = new Set();    // keys being written
const warned = new Set();  // keys whose refusal was shown once

export const keyOf = (d) => d.keepKey || `t${d.id}`;

export function setupRecovery(context) {
  ctx = context;
  window.addEventListener('blur', () => flushAll());
  document.addEventListener('visibilitychange', () => { if (document.hidden) flushAll(); });
}

// A tab's text changed: its copy is written once typing has paused.
export function noteEdit(d) {
  if (!ctx || !d) return;
  d.edits = (d.edits || 0) + 1;
  clearTimeout(timers.get(d));
  if (!since.has(d)) since.set(d, Date.now());
  const wait = Math.max(0, Math.min(QUIET_MS, since.get(d) + MAX_WAIT_MS - Date.now()));
  timers.set(d, setTimeout(() => { timers.delete(d); since.delete(d); write(d); }, wait));
}

// A tab was saved or closed, or its edits were undone: its copy goes.
export function noteClean(d) {
  if (!ctx || !d) return;
  clearTimeout(timers.get(d));
  timers.delete(d);
  since.delete(d);
  const key = keyOf(d);
  if (!kept.has(key)) return;
  kept.delete(key);
  ctx.api.recovery_drop(key).catch(() => {});
}

export function flushAll() {
  if (!ctx) return;
  for (const [d, t] of timers) { clearTimeout(t); timers.delete(d); since.delete(d); write(d); }
}

async function write(d) {
  const key = keyOf(d);
  if (!ctx.docs().includes(d)) { noteClean(d); return; }
  if (!d.dirty) { noteClean(d); return; }
  const last = kept.get(key);
  if ((last && last.doc === d && last.edits === d.edits) || busy.has(key)) {
    if (busy.has(key)) noteEdit(d);  // written again once the running write ends
    return;
  }
  busy.add(key);
  const edits = d.edits;
  try {
    const r = await ctx.api.recovery_put(key, d.path || '', d.name, d.encoding || 'utf-8', ctx.textOf(d));
    if (r && r.ok) {
      kept.set(key, { doc: d, edits });
      warned.delete(key);
      // Saved or closed while the copy was on its way: it goes again.
      if (!ctx.docs().includes(d) || !d.dirty) noteClean(d);
    } else if (r && r.message && !warned.has(key)) {
      warned.add(key);
      ctx.toast(r.message, 'error');
    }
  } catch (e) {
    /* tried again after the next edit */
  } finally {
    busy.delete(key);
  }
}

const when = (t) => {
  const d = new Date(t * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
};

// At start: what older windows left behind. Nothing is restored or removed until the user says.
export async function offerRecovery() {
  if (!ctx) return;
  let got;
  try { got = await ctx.api.recovery_offer(); } catch (e) { return; }
  if (!got) return;
  if (got.message) ctx.toast(got.message, 'error');
  if (Array.isArray(got.pruned) && got.pruned.length)
    ctx.toast(`30 日より古い、保存されなかった変更の控え ${got.pruned.length} 件を削除しました: ${got.pruned.map((e) => e.name || '無題').join('、')}`);
  const entries = Array.isArray(got.entries) ? got.entries : [];
  if (entries.length) showOffer(entries);
}

function showOffer(entries) {
  const list = el('div', { className: 'recovery-list' });
  const left = new Set(entries.map((e) => e.id));
  const close = () => panel.remove();
  const done = (id, row) => { left.delete(id); row.remove(); if (!left.size) close(); };
  for (const e of entries) {
    const restore = el('button', { className: 'primary recovery-restore', textContent: '戻す' });
    const discard = el('button', { className: 'recovery-discard', textContent: '捨てる' });
    const row = el('div', { className: 'recovery-row' },
      el('div', { className: 'what' }, el('span', { textContent: `${e.name || '無題'}　${when(e.time)}` }),
        el('small', { textContent: e.path || '（まだ保存されていない文書）', title: e.path || '' })),
      restore, discard);
    restore.onclick = async () => { if (await restoreEntry(e)) done(e.id, row); };
    discard.onclick = async () => {
      try { await ctx.api.recovery_discard([e.id]); } catch (err) { return; }
      done(e.id, row);
    };
    list.appendChild(row);
  }
  const all = el('button', { id: 'recovery-all', className: 'primary', textContent: 'すべて戻す' });
  const later = el('button', { id: 'recovery-later', textContent: 'あとで決める' });
  all.onclick = async () => {
    for (const row of [...list.children]) row.querySelector('.recovery-restore').click();
  };
  later.onclick = close;
  const panel = el('div', { className: 'modal', id: 'recovery-offer' },
    el('div', { className: 'modal-box', role: 'dialog' },
      el('h2', { textContent: OFFER_TITLE }),
      el('p', { textContent: '戻すと、未保存のタブとして開きます（ファイルはまだ書き換えません）。' }),
      list, el('div', { className: 'modal-buttons' }, later, all)));
  document.body.appendChild(panel);
  all.focus();
}

// Opens a copy as a tab with unsaved edits, standing against the file on disk as it is now.
async function restoreEntry(e) {
  const key = `r${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
  let got;
  try { got = await ctx.api.recovery_take(e.id, key); } catch (err) { return false; }
  if (!got || !got.ok) { if (got && got.message) ctx.toast(got.message, 'error'); return !!got; }
  let onDisk = null;
  if (got.path) {
    try { onDisk = await ctx.api.reload(got.path); } catch (err) { onDisk = null; }
    if (!onDisk || typeof onDisk.text !== 'string') onDisk = null;
  }
  const name = got.name || (got.path ? got.path.slice(got.path.lastIndexOf('/') + 1) : '復元した文書.md');
  ctx.openPayloads([{
    name, path: got.path || null, encoding: got.encoding || 'utf-8', text: got.text,
    saved: onDisk ? onDisk.text : '', disk: onDisk ? onDisk.disk : null, keepKey: key, gone: !!got.path && !onDisk,
  }], false);
  kept.set(key, { doc: null, edits: -1 });  // the copy is there already, under this tab's key
  return true;
}
