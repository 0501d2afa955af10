// The folder search panel: folder, pattern and switches; the estimate before a long search;
// live progress with a stop button; hits grouped by file with their matches marked. A click
// on a hit opens the file at that place.
import css from './grep_panel.css';
import { recent } from './recent.js';
import { el } from './dom.js';

const KEY = 'pennoak.grep.v1';
const MAX_FOLDERS = 20;
const ASK_ABOVE_SECONDS = 5;
const POLL_MS = 250;

let panel = null;
let els = {};
let running = false;
let lastResult = null;
// Tabs opened from hits that have no file of their own (workbook sheets, PDFs, OCR text),
// by the hit's path, so a second click shows them again instead of another copy.
const opened = new Map();

function loadState() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '{}');
    return {
      folders: Array.isArray(v.folders) ? v.folders.filter((f) => typeof f === 'string') : [],
      case: !!v.case, regex: !!v.regex, recursive: v.recursive !== false,
    };
  } catch (e) {
    return { folders: [], case: false, regex: false, recursive: true };
  }
}

function saveState(s) {
  try { localStorage.setItem(KEY, JSON.stringify(s)); } catch (e) { /* not kept */ }
}

function build(ctx) {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  const s = loadState();
  els.folder = el('input', { type: 'text', id: 'grep-folder', placeholder: '検索するフォルダ', spellcheck: false, autocomplete: 'off' });
  els.folder.setAttribute('list', 'grep-folders');
  els.folders = el('datalist', { id: 'grep-folders' });
  els.browse = el('button', { type: 'button', textContent: '参照…', title: 'フォルダを選ぶ' });
  els.pattern = el('input', { type: 'search', id: 'grep-pattern', placeholder: '探す文字', spellcheck: false, autocomplete: 'off' });
  const check = (id, label, on) => {
    const box = el('input', { type: 'checkbox', id, checked: on });
    return [box, el('label', { className: 'grep-switch' }, box, label)];
  };
  let caseLabel, regexLabel, recLabel;
  [els.case, caseLabel] = check('grep-case', '大文字と小文字を区別', s.case);
  [els.regex, regexLabel] = check('grep-regex', '正規表現', s.regex);
  [els.recursive, recLabel] = check('grep-recursive', 'サブフォルダも', s.recursive);
  els.start = el('button', { type: 'button', className: 'primary', id: 'grep-start', textContent: '検索' });
  els.stop = el('button', { type: 'button', id: 'grep-stop', textContent: '止める', hidden: true });
  els.close = el('button', { type: 'button', textContent: '閉じる', title: '閉じる (Esc)' });
  els.progress = el('div', { className: 'grep-progress', id: 'grep-progress', hidden: true },
    els.bar = el('progress', { max: 1, value: 0 }), els.progressText = el('span'));
  els.summary = el('div', { className: 'grep-summary', id: 'grep-summary' });
  els.results = el('div', { className: 'grep-results', id: 'grep-results' });
  const box = el('div', { className: 'modal-box grep-box', role: 'dialog', 'aria-label': 'フォルダ検索' },
    el('h2', { textContent: 'フォルダ検索' }),
    el('div', { className: 'grep-row' }, els.folder, els.folders, els.browse),
    el('div', { className: 'grep-row' }, els.pattern, els.start, els.stop),
    el('div', { className: 'grep-row grep-switches' }, caseLabel, regexLabel, recLabel, el('span', { className: 'spacer' }), els.close),
    els.progress, els.summary, els.results);
  panel = el('div', { className: 'modal grep-panel', id: 'grep-panel', hidden: true }, box);
  document.body.appendChild(panel);

  els.browse.onclick = async () => {
    const f = await ctx.call('pick_folder', els.folder.value.trim());
    if (typeof f === 'string' && f) els.folder.value = f;
  };
  els.start.onclick = () => start(ctx);
  els.stop.onclick = () => stop(ctx);
  els.close.onclick = close;
  for (const input of [els.folder, els.pattern]) {
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); start(ctx); }
    });
  }
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.isComposing) { e.preventDefault(); e.stopPropagation(); close(); }
  });
  panel.addEventListener('mousedown', (e) => { if (e.target === panel) close(); });
}

function fillFolders() {
  const s = loadState();
  const all = [...s.folders, ...recent().folders.filter((f) => !s.folders.includes(f))].slice(0, MAX_FOLDERS);
  els.folders.replaceChildren(...all.map((f) => el('option', { value: f })));
  if (!els.folder.value && all.length) els.folder.value = all[0];
}

export function openGrep(ctx) {
  if (!panel) build(ctx);
  fillFolders();
  panel.hidden = false;
  const sel = ctx.selection ? ctx.selection() : '';
  if (sel && !sel.includes('\n') && !running) els.pattern.value = sel;
  (els.folder.value ? els.pattern : els.folder).focus();
  els.pattern.select();
}

function close() {
  if (panel) panel.hidden = true;
}

const secondsText = (s) => (s >= 90 ? `${Math.floor(s / 60)} 分 ${Math.round(s % 60)} 秒` : `${Number(s).toFixed(1)} 秒`);

async function start(ctx) {
  if (running) return;
  const folder = els.folder.value.trim();
  const pattern = els.pattern.value;
  const opts = { case: els.case.checked, regex: els.regex.checked, recursive: els.recursive.checked };
  const s = loadState();
  saveState({ ...s, ...opts });
  if (!folder) { ctx.showError('検索するフォルダを選んでください。'); return; }
  if (!pattern) { ctx.showError('探す文字が空です'); return; }
  running = true;
  setBusy(true);
  els.summary.textContent = '見積もり中…';
  try {
    const est = await ctx.api.grep_estimate(folder, { recursive: opts.recursive });
    if (!est || est.ok === false) { els.summary.textContent = ''; ctx.showError(est && est.message ? est.message : '見積もりできませんでした'); return; }
    if (est.seconds > ASK_ABOVE_SECONDS) {
      const detail = est.kinds.map((k) => `${k.label} ${k.n}`).join('・');
      const go = await ctx.modal('フォルダ検索',
        `${est.files} ファイル（${detail}）を調べます。\nおよそ ${secondsText(est.seconds)}かかる見込みです。\n\n検索しますか？`,
        [{ label: 'やめる', value: false }, { label: '検索する', value: true, primary: true }]);
      if (!go) { els.summary.textContent = ''; return; }
    }
    els.summary.textContent = '';
    els.results.textContent = '';
    showProgress({ done: 0, total: est.files, elapsed: 0, rest: est.seconds });
    const poller = pollProgress(ctx);
    let r;
    try {
      r = await ctx.api.grep(folder, pattern, opts);
    } catch (e) {
      r = { ok: false, message: e && e.message ? e.message : String(e) };
    } finally {
      poller.stop();
    }
    els.progress.hidden = true;
    if (!r || r.ok === false) { ctx.showError(r && r.message ? r.message : '検索できませんでした'); return; }
    saveState({ ...loadState(), folders: [r.folder, ...loadState().folders.filter((f) => f !== r.folder)].slice(0, MAX_FOLDERS) });
    lastResult = r;
    render(ctx, r);
  } catch (e) {
    ctx.showError(e && e.message ? e.message : String(e));
  } finally {
    running = false;
    setBusy(false);
  }
}

async function stop(ctx) {
  els.stop.disabled = true;
  els.progressText.textContent += '（止めています…）';
  try { await ctx.api.grep_cancel(); } catch (e) { /* the search ends on its own */ }
}

function setBusy(on) {
  els.start.disabled = on;
  els.stop.hidden = !on;
  els.stop.disabled = false;
}

function showProgress(p) {
  els.progress.hidden = false;
  els.bar.max = Math.max(1, p.total || 0);
  els.bar.value = p.done || 0;
  els.progressText.textContent = `${p.done} / ${p.total} ファイル・経過 ${secondsText(p.elapsed || 0)}・残り約 ${secondsText(p.rest || 0)}`;
}

// Polls the progress record from other bridge calls while the search call runs.
function pollProgress(ctx) {
  let live = true;
  (async () => {
    while (live) {
      try {
        const p = await ctx.api.grep_progress();
        if (live && p && p.running) showProgress(p);
      } catch (e) { /* the next poll tries again */ }
      await new Promise((r) => setTimeout(r, POLL_MS));
    }
  })();
  return { stop: () => { live = false; } };
}

// The line with its matched stretches marked; cols are UTF-16 offsets, as JS counts.
function marked(text, cols) {
  const out = el('span', { className: 'grep-text' });
  let at = 0;
  for (const [s, e] of cols || []) {
    if (s >= text.length) break;
    if (s < at) continue;
    out.append(text.slice(at, s), el('mark', { textContent: text.slice(s, Math.min(e, text.length)) }));
    at = Math.min(e, text.length);
  }
  out.append(text.slice(at));
  return out;
}

function place(h) {
  if (h.sheet !== undefined) return h.cell;
  if (h.page !== undefined) return `${h.cell} ${h.line} 行`;
  if (h.ocr) return h.cell;
  return `${h.line} 行`;
}

function render(ctx, r) {
  const parts = [`${r.hits.length} 件（${r.matched_files} ファイル）`, `${r.files} ファイルを検索`];
  if (typeof r.ms === 'number') parts.push(`${secondsText(r.ms / 1000)}`);
  if (r.ocr_new) parts.push(`文字認識 ${r.ocr_new} 件`);
  els.summary.replaceChildren(el('span', { textContent: parts.join('・') }));
  if (r.stopped) els.summary.append(el('div', { className: 'grep-notice', id: 'grep-stopped', textContent: r.note || '途中で止めました' }));
  else if (r.truncated) els.summary.append(el('div', { className: 'grep-notice', id: 'grep-truncated', textContent: `ヒットが多いため ${r.hits.length} 件で打ち切りました。探す文字を絞ってください。` }));
  const groups = new Map();
  for (const h of r.hits) {
    if (!groups.has(h.path)) groups.set(h.path, []);
    groups.get(h.path).push(h);
  }
  const list = [];
  for (const [path, hits] of groups) {
    const head = el('div', { className: 'grep-file', title: path },
      el('span', { className: 'grep-rel', textContent: hits[0].rel }), el('span', { className: 'grep-count', textContent: `${hits.length}` }));
    const rows = hits.map((h) => {
      const row = el('button', { type: 'button', className: 'grep-hit', title: `${h.rel} ${place(h)}` },
        el('span', { className: 'grep-place', textContent: place(h) }), marked(h.text, h.cols));
      row.onclick = () => openHit(ctx, h);
      return row;
    });
    list.push(el('section', { className: 'grep-group' }, head, ...rows));
  }
  if (!r.hits.length) list.push(el('div', { className: 'grep-empty', textContent: '見つかりませんでした' }));
  if (r.skipped.length) {
    list.push(el('details', { className: 'grep-skipped', id: 'grep-skipped' },
      el('summary', { textContent: `調べられなかったファイル（${r.skipped.length}）` }),
      el('ul', {}, ...r.skipped.map((t) => el('li', { textContent: t })))));
  }
  els.results.replaceChildren(...list);
}

const docsNow = (ctx) => ctx.docs();

// The first line at or after `from` that holds `needle`; -1 when none.
function lineHolding(text, needle, from) {
  const lines = text.split(/\r\n|\n/);
  for (let i = Math.max(0, from); i < lines.length; i += 1) if (lines[i].includes(needle)) return i + 1;
  return -1;
}

function matchedText(h) {
  const c = (h.cols || [])[0];
  return c ? h.text.slice(c[0], Math.min(c[1], h.text.length)) : h.text;
}

// Shows a tab opened earlier from this hit's file, if it is still open.
function reopen(ctx, key, pick) {
  const known = (opened.get(key) || []).filter((id) => docsNow(ctx).some((d) => d.id === id));
  if (!known.length) return false;
  const i = docsNow(ctx).findIndex((d) => known.includes(d.id) && pick(d));
  if (i < 0) return false;
  ctx.activate(i);
  return true;
}

function remember(ctx, key, before) {
  const fresh = docsNow(ctx).filter((d) => !before.includes(d.id)).map((d) => d.id);
  opened.set(key, [...(opened.get(key) || []), ...fresh]);
}

async function openConverted(ctx, h, op, args, pick) {
  if (reopen(ctx, h.path, pick)) return true;
  const before = docsNow(ctx).map((d) => d.id);
  const res = await ctx.call(op, ...args);
  if (!res) return false;
  const docs = Array.isArray(res) ? res : res.docs || [];
  if (res.errors && res.errors.length) ctx.showError(res.errors.join('\n'));
  if (!docs.length) return false;
  ctx.openPayloads(docs, false);
  remember(ctx, h.path, before);
  const i = docsNow(ctx).findIndex((d) => !before.includes(d.id) && pick(d));
  if (i >= 0) ctx.activate(i);
  return i >= 0;
}

async function openHit(ctx, h) {
  if (h.ocr) {
    if (await openConverted(ctx, h, 'grep_ocr_open', [h.path], () => true)) {
      const d = ctx.active();
      ctx.goToLine(lineHolding(d.text, h.text, 0));
    }
  } else if (h.sheet !== undefined) {
    const ok = await openConverted(ctx, h, 'open_paths', [[h.path]], (d) => d.excel && d.excel.sheet === h.sheet);
    if (!ok) { ctx.toast(`シート「${h.sheet}」はタブとして開けません（非表示のシートか、空のシートです）`); return; }
    const d = ctx.active();
    const lines = d.text.split(/\r\n|\n/);
    const table = lines.findIndex((l) => l.startsWith('|'));
    // The table's first row is the sheet's first used row; the separator row follows it.
    const guess = table < 0 ? 0 : table + (h.line - d.excel.row) + (h.line > d.excel.row ? 1 : 0);
    const at = lines[guess] !== undefined && lines[guess].includes(matchedText(h)) ? guess + 1 : lineHolding(d.text, h.text.slice(0, 40), 0);
    ctx.goToLine(at > 0 ? at : lineHolding(d.text, matchedText(h), 0));
  } else if (h.page !== undefined) {
    if (!(await openConverted(ctx, h, 'open_paths', [[h.path]], () => true))) return;
    const d = ctx.active();
    const lines = d.text.split('\n');
    const heading = lines.findIndex((l) => l === `## ページ ${h.page}`);
    const guess = heading < 0 ? -1 : heading + 1 + h.line;
    const at = guess >= 0 && (lines[guess] || '').includes(matchedText(h)) ? guess + 1 : lineHolding(d.text, h.text, Math.max(0, heading));
    ctx.goToLine(at > 0 ? at : heading + 1);
  } else {
    const res = await ctx.call('open_paths', [h.path]);
    if (!res) return;
    if ((res.errors || []).length || (res.missing || []).length) {
      ctx.showError([...(res.missing || []).map((m) => `見つからないファイル: ${m}`), ...(res.errors || [])].join('\n'));
      return;
    }
    ctx.openPayloads(res.docs);
    ctx.goToLine(h.line);
  }
  close();
}

export const _forTests = { marked, lastResult: () => lastResult };
