// "誤読を直す": the OCR correction dictionary. Lists it, learns a pair, applies it to the tab
// and merges another user's dictionary. The host keeps the file; every step reads it anew.
import { ask } from './command_helpers.js';
import { $, el } from './dom.js';
import { ocrFixText } from './ocr_fix_text.js';

export { ocrFixText };

// Pairs hold line feeds; a tab with CR LF lines is corrected on line feeds and given back.
function fixKeepingBreaks(text, rows) {
  const crlf = text.includes('\r\n');
  const r = ocrFixText(crlf ? text.replace(/\r\n/g, '\n') : text, rows);
  return crlf ? { text: r.text.replace(/\n/g, '\r\n'), count: r.count } : r;
}

const shown = (s) => s.replace(/\n/g, '↵');

let panel = null;

export async function openOcrFix(ctx) {
  if (panel) return;
  const wrong = el('textarea', { id: 'fix-wrong', rows: 1, placeholder: '例: 月未' });
  const right = el('textarea', { id: 'fix-right', rows: 1, placeholder: '例: 月末（空なら消す）' });
  const learn = el('button', { id: 'fix-learn', type: 'submit', textContent: '辞書に覚える' });
  const filter = el('input', { id: 'fix-filter', type: 'search', placeholder: '絞り込み' });
  const where = el('div', { className: 'fix-where', id: 'fix-where' });
  const body = el('tbody');
  const list = el('div', { className: 'fix-list' },
    el('table', {}, el('thead', {}, el('tr', {}, el('th', { textContent: '誤読' }), el('th', { textContent: '正しい' }))), body));
  const merge = el('button', { id: 'fix-merge', type: 'button', textContent: '別の辞書を取り込む…' });
  const close = el('button', { id: 'fix-close', type: 'button', textContent: '閉じる' });
  const apply = el('button', { id: 'fix-apply', type: 'button', className: 'primary', textContent: 'このタブに当てはめる' });
  const form = el('form', { className: 'fix-add' },
    el('label', {}, el('span', { textContent: '誤読' }), wrong), el('span', { className: 'fix-arrow', textContent: '→' }),
    el('label', {}, el('span', { textContent: '正しい' }), right), learn);
  const box = el('div', { className: 'modal-box fix-box', role: 'dialog' },
    el('h2', { textContent: '誤読を直す' }), where, form, filter, list,
    el('div', { className: 'modal-buttons' }, merge, el('span', { className: 'spacer' }), close, apply));
  panel = el('div', { className: 'modal fix-panel', id: 'ocr-fix' }, box);
  document.body.appendChild(panel);

  let rows = [];
  const done = () => { panel.remove(); panel = null; };

  function draw() {
    const q = filter.value.trim();
    body.textContent = '';
    const hits = rows.filter(([w, r]) => !q || w.includes(q) || r.includes(q));
    for (const [w, r] of hits) {
      const tr = el('tr', {}, el('td', { textContent: shown(w) }), el('td', { textContent: r ? shown(r) : '（消す）', className: r ? '' : 'fix-delete' }));
      tr.title = 'クリックで入力欄へ';
      tr.onclick = () => { wrong.value = w; right.value = r; right.focus(); };
      body.appendChild(tr);
    }
    if (!hits.length) body.appendChild(el('tr', {}, el('td', { colSpan: 2, className: 'fix-empty', textContent: rows.length ? '当てはまる組はありません' : '辞書はまだ空です' })));
  }

  async function load() {
    const res = await ask(ctx, 'ocr_fix_list');
    if (!res) return;
    if (!res.ok && res.message) ctx.showError(res.message);
    rows = Array.isArray(res.rows) ? res.rows.filter((r) => Array.isArray(r)).map((r) => [String(r[0] ?? ''), String(r[1] ?? '')]) : [];
    where.textContent = `辞書: ${res.path || ''}（${rows.length} 組）`;
    where.title = res.path || '';
    draw();
  }

  // One pair at a time: a second Enter while the first is being learned does nothing (the
  // form is marked busy until the list is read again).
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (form.classList.contains('busy')) return;
    form.classList.add('busy');
    try {
      const res = await ask(ctx, 'ocr_fix_add', wrong.value, right.value);
      if (!res) return;
      if (!res.ok) { ctx.showError(res.message || '辞書に覚えられませんでした'); return; }
      ctx.toast(res.message, 'ok');
      wrong.value = '';
      right.value = '';
      await load();
      wrong.focus();
    } finally {
      form.classList.remove('busy');
    }
  };
  // Enter learns the pair; Shift+Enter puts a line break into a misreading.
  for (const t of [wrong, right]) {
    t.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); form.requestSubmit(); }
    });
  }
  filter.oninput = draw;
  close.onclick = done;
  panel.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); done(); } });

  apply.onclick = async () => {
    await load();
    const d = ctx.active();
    if (!d) { ctx.toast('直すタブがありません'); return; }
    const fixed = fixKeepingBreaks(d.text, rows);
    if (!fixed.count) { ctx.toast('辞書に当てはまる誤読はありませんでした'); return; }
    ctx.replaceText(fixed.text);
    done();
    const editor = $('editor') && $('editor').querySelector('.cm-content');
    if (editor) editor.focus();  // so Ctrl+Z takes the corrections back at once
    ctx.toast(`${fixed.count} か所を直しました（Ctrl+Z で戻せます）`, 'ok');
  };

  merge.onclick = async () => {
    const res = await ask(ctx, 'ocr_fix_merge', '');
    if (!res) return;
    if (!res.ok) { if (res.message) ctx.showError(res.message); return; }
    const lines = [res.message, `取り込んだファイル: ${res.file}`];
    if (res.same) lines.push(`同じ組がすでにあったもの: ${res.same} 件`);
    if (res.kept) {
      const more = res.kept > (res.kept_list || []).length ? ' ほか' : '';
      lines.push(`いまの辞書の直し方を残したもの: ${res.kept} 件\n${(res.kept_list || []).map(shown).join('、')}${more}`);
    }
    if (res.backup) lines.push(`取り込む前の辞書を残しました:\n${res.backup}`);
    await load();
    await ctx.modal('辞書を取り込みました', lines.join('\n\n'));
  };

  wrong.value = ctx.selection().replace(/\r\n?/g, '\n');
  await load();
  (wrong.value ? right : wrong).focus();
}
