// Files changed elsewhere while they are open. Every file tab keeps what was read (`disk`, the
// host's record of size, time, inode and hash); checks run when the window regains focus, when
// a tab is shown and every few seconds, never in the key path. A clean tab takes the new text
// quietly, a tab with edits gets a bar to choose, a deleted or moved file marks its tab. Saves
// hand the record back so the host refuses to overwrite a change it did not see.
import css from './disk_watch.css';
import { $, el } from './dom.js';
import { lineDiff } from './line_diff.js';

export const CHECK_MS = 5000;
export const RELOADED = 'ほかで変更されたため読み込み直しました';
const CHANGED = 'このファイルはほかで変更されています';
const GONE = 'このファイルは見つかりません（消されたか、移されました）。保存すると書き戻すか尋ねます。';

// ctx: api, docs(), current(), textOf(d), refreshDoc(d, payload) (new text from disk, keeping
// the place), renderTabs(), toast(text, kind), modal(title, text, buttons).
let ctx = null;
let checking = false;
let again = false;

export function setupDiskWatch(context) {
  ctx = context;
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  const bar = el('div', { id: 'disk-bar', className: 'disk-bar', hidden: true, role: 'alert' });
  $('work').before(bar);
  window.addEventListener('focus', () => checkDisk());
  setInterval(() => checkDisk(), CHECK_MS);
}

// Checks every file tab against its file; a check asked for while one runs runs after it.
export async function checkDisk() {
  if (!ctx) return;
  if (checking) { again = true; return; }
  checking = true;
  try {
    do {
      again = false;
      // A gone tab without a record is asked about too: a file at its path is a change.
      const sent = ctx.docs().filter((d) => d.path && (d.disk || d.gone));
      if (!sent.length) break;
      const records = sent.map((d) => d.disk);
      let got;
      try {
        got = await ctx.api.disk_check(sent.map((d) => ({ path: d.path, disk: d.disk || null })));
      } catch (e) {
        break;  // tried again at the next occasion
      }
      for (let k = 0; k < sent.length && Array.isArray(got); k += 1) {
        const d = sent[k];
        // Saved or reloaded meanwhile: this answer is about an older read.
        if (!ctx.docs().includes(d) || d.disk !== records[k] || !got[k]) continue;
        await apply(d, got[k]);
      }
    } while (again);
  } finally {
    checking = false;
  }
  showBar();
}

async function apply(d, r) {
  const wasGone = d.gone;
  d.gone = r.state === 'gone';
  if (r.state === 'same') {
    d.disk = r.disk || d.disk;
  } else if (r.state === 'changed') {
    if (d.dirty) {
      d.conflict = r.disk;
    } else if (await reloadFromDisk(d, true)) {
      ctx.toast(RELOADED, 'ok');
    }
  }
  if (wasGone !== d.gone) ctx.renderTabs();
}

// The file's current content into the tab; false when it cannot be read now. A `quiet` reload
// gives way to edits made while the file was being read: the tab then gets the bar.
async function reloadFromDisk(d, quiet = false) {
  let res;
  try { res = await ctx.api.reload(d.path); } catch (e) { return false; }
  if (!res || typeof res.text !== 'string' || !ctx.docs().includes(d)) return false;
  if (quiet && d.dirty) { d.conflict = res.disk || null; return false; }
  d.conflict = null;
  ctx.refreshDoc(d, res);
  return true;
}

// The bar over the editor for the shown tab, when its file changed under its edits.
export function showBar() {
  const bar = $('disk-bar');
  if (!bar || !ctx) return;
  const d = ctx.current();
  if (!d || !d.conflict) { bar.hidden = true; bar.textContent = ''; return; }
  if (!bar.hidden && bar.dataset.doc === String(d.id)) return;
  bar.dataset.doc = String(d.id);
  const reload = el('button', { id: 'disk-reload', textContent: '読み込み直す（自分の変更を捨てる）' });
  const keep = el('button', { id: 'disk-keep', className: 'primary', textContent: '自分の版を残す' });
  const diff = el('button', { id: 'disk-diff', textContent: '違いを見る' });
  reload.onclick = async () => { if (await reloadFromDisk(d)) { ctx.toast('読み直しました', 'ok'); } showBar(); };
  keep.onclick = () => {
    // The outside version is now the one this tab's edits stand against: saving overwrites it.
    d.disk = d.conflict;
    d.conflict = null;
    showBar();
  };
  diff.onclick = () => showDiff(d);
  bar.replaceChildren(el('span', { className: 'disk-bar-text', textContent: CHANGED }), reload, keep, diff);
  bar.hidden = false;
}

async function showDiff(d) {
  let res;
  try { res = await ctx.api.reload(d.path); } catch (e) { res = null; }
  if (!res || typeof res.text !== 'string') { ctx.toast('ファイルを読めませんでした', 'error'); return; }
  const lines = lineDiff(res.text, ctx.textOf(d));
  const shown = lines.length ? lines.join('\n') : '（違いはありません）';
  await ctx.modal('ファイル（−）と編集中の版（＋）の違い', shown);
}

// What a save of a tab without a record of its file (restored while the file was away) finds
// at the path, as a refused save says it: the file is looked at when saving, not trusted gone.
export async function unrecordedConflict(d) {
  let got;
  try { [got] = await ctx.api.disk_check([{ path: d.path, disk: null }]); } catch (e) { got = null; }
  // Unknown counts as gone: writing back then still expects nothing at the path.
  return got && got.state === 'changed' ? { conflict: 'changed', disk: got.disk || null } : { conflict: 'gone' };
}

// After a save that the host refused because the file changed (or went) since it was read:
// asks, then overwrites, reloads or leaves it. やめる has the focus: typing on after Ctrl+S
// answers nothing that writes. A file written back expects nothing at its path, and one
// overwritten the version the question was about: a third program's write meanwhile is asked
// about again. Gives the final save result, or undefined.
export async function resolveSaveConflict(d, res, saveAgain) {
  if (res.conflict === 'gone') {
    const ok = await ctx.modal('保存', `${d.name} は見つかりません（消されたか、移されました）。\nこの場所に書き戻しますか？`, [
      { label: 'やめる', value: false, focus: true }, { label: '書き戻す', value: true, primary: true }]);
    return ok ? saveAgain({ absent: true }) : undefined;
  }
  const choice = await ctx.modal('保存', 'ほかで変更されています。上書きしますか？', [
    { label: 'やめる', value: 'cancel', focus: true }, { label: '読み込み直す', value: 'reload' },
    { label: '上書き', value: 'overwrite', primary: true }]);
  if (choice === 'overwrite') return saveAgain(res.disk || null);
  if (choice === 'reload' && await reloadFromDisk(d)) ctx.toast('読み直しました', 'ok');
  showBar();
  return undefined;
}

export const goneNote = (d) => (d.gone ? GONE : '');
