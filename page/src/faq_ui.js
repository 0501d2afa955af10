// The FAQ: search with a category filter, answers as sanitized Markdown with their images
// asked from the host, add / edit / delete / move, copy as text, import and export. Every
// step is a faq_ call; the list is read again after each change, so two windows stay true.
// Used by the editor page's help screen and by the stand-alone faq_ui.html.
import css from './faq_ui.css';
import { renderMarkdown } from './preview.js';
import { el } from './dom.js';

let styled = false;
function addStyle() {
  if (styled) return;
  styled = true;
  document.head.appendChild(el('style', { textContent: css }));
}

// A relative image source is read from the FAQ's image folder; file URLs and absolute paths
// go to the host as they are.
export function imagePath(src, base) {
  const s = (src || '').trim();
  if (!s || /^(data|https?|mailto|blob):/i.test(s)) return '';
  if (/^file:/i.test(s) || s.startsWith('/') || /^[a-z]:[\\/]/i.test(s) || s.startsWith('\\\\')) return s;
  const rel = s.replace(/\\/g, '/').replace(/^\.\//, '');
  return base ? `${base.replace(/\/+$/, '')}/${rel}` : rel;
}

// Mounts the FAQ into `root`; returns { refresh }.
export function mountFaq(root, api) {
  addStyle();
  const state = { q: '', category: '', items: [], categories: [], base: '', editing: null, open: new Set(), busy: 0 };
  const search = el('input', { type: 'search', className: 'faq-q', id: 'faq-q', placeholder: '質問・回答・分類から探す', 'aria-label': 'FAQ を検索' });
  const category = el('select', { className: 'faq-cat', id: 'faq-cat', 'aria-label': '分類' });
  const count = el('span', { className: 'faq-count', id: 'faq-count' });
  const button = (id, label, title, run) => el('button', { type: 'button', id, textContent: label, title, onclick: () => guard(run) });
  const bar = el('div', { className: 'faq-bar' },
    search, category, count, el('span', { className: 'faq-spacer' }),
    button('faq-add', '追加', '新しい質問を登録する', () => edit(null)),
    button('faq-delete', '削除', '選んだ項目を消す', removeChecked),
    button('faq-copy', 'コピー', '表示している一覧をテキストでコピーする', copyText),
    button('faq-import', '取り込み', 'FAQ の Markdown ファイルを取り込む（同じ質問は飛ばす）', () => importFile(false)),
    button('faq-import-over', '上書き取り込み', 'FAQ の Markdown ファイルを取り込む（同じ質問は書き換える）', () => importFile(true)),
    button('faq-export', '書き出し', '表示している項目を Markdown ファイルに書き出す', exportFile));
  const notice = el('div', { className: 'faq-notice', id: 'faq-notice', role: 'status', hidden: true });
  const form = el('div', { className: 'faq-form-wrap', id: 'faq-form-wrap' });
  const list = el('div', { className: 'faq-list', id: 'faq-list' });
  root.textContent = '';
  root.classList.add('faq-root');
  root.append(bar, notice, form, list);

  function say(text, kind = 'ok') {
    notice.hidden = !text;
    notice.textContent = text || '';
    notice.className = `faq-notice ${kind}`;
    notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  }

  // One change at a time: a second click while the first still runs does nothing.
  async function guard(run) {
    if (state.busy) return;
    state.busy += 1;
    root.classList.add('busy');
    try {
      await run();
    } finally {
      state.busy -= 1;
      root.classList.remove('busy');
    }
  }

  // The call's result; a failed call, or a refusal with a message, is shown and gives undefined
  // (the record itself when `keep` says the caller shows it).
  async function ask(op, ...args) {
    if (!api || typeof api[op] !== 'function') {
      say('FAQ を使えません（ブリッジがありません）。', 'error');
      return undefined;
    }
    try {
      const r = await api[op](...args);
      if (r && r.ok === false && !r.canceled && r.message) say(r.message, 'error');
      return r;
    } catch (e) {
      say(e && e.message ? e.message : String(e), 'error');
      return undefined;
    }
  }

  let listSerial = 0;
  async function refresh() {
    const serial = ++listSerial;
    const r = await ask('faq_list', state.q, state.category);
    if (!r || serial !== listSerial) return;  // a later search already answers
    state.items = r.items || [];
    state.categories = r.categories || [];
    state.base = r.image_base || '';
    count.textContent = state.q || state.category ? `${r.hit} / ${r.total} 件` : `${r.total} 件`;
    drawCategories();
    drawList();
  }

  function drawCategories() {
    const keep = state.category;
    category.textContent = '';
    category.append(el('option', { value: '', textContent: 'すべての分類' }));
    for (const c of state.categories) category.append(el('option', { value: c, textContent: c }));
    if (keep && !state.categories.includes(keep)) category.append(el('option', { value: keep, textContent: keep }));
    category.value = keep;
  }

  function drawList() {
    list.textContent = '';
    if (!state.items.length) {
      list.append(el('p', { className: 'faq-empty', textContent: state.q || state.category ? '見つかりませんでした。' : 'まだ質問がありません。「追加」で登録できます。' }));
      return;
    }
    state.items.forEach((item, i) => list.append(drawItem(item, i)));
  }

  function drawItem(item, i) {
    const open = state.open.has(item.id) || state.items.length === 1;
    const check = el('input', { type: 'checkbox', className: 'faq-check', 'aria-label': '選ぶ', dataset: { id: String(item.id) } });
    const head = el('button', { type: 'button', className: 'faq-question', 'aria-expanded': String(open) },
      el('span', { className: 'faq-num', textContent: `${i + 1}.` }), el('span', { className: 'faq-qtext', textContent: item.question }));
    const tools = el('span', { className: 'faq-tools' },
      el('button', { type: 'button', className: 'faq-up', title: '一つ上へ', textContent: '↑', onclick: () => guard(() => move(item.id, -1)) }),
      el('button', { type: 'button', className: 'faq-down', title: '一つ下へ', textContent: '↓', onclick: () => guard(() => move(item.id, 1)) }),
      el('button', { type: 'button', className: 'faq-edit', textContent: '編集', onclick: () => edit(item) }));
    const row = el('div', { className: 'faq-head' }, check, head,
      item.category ? el('span', { className: 'faq-chip', textContent: item.category }) : null, tools);
    const body = el('div', { className: 'faq-answer markdown-body', hidden: !open });
    const box = el('article', { className: 'faq-item', dataset: { id: String(item.id) } }, row, body);
    const show = () => {
      if (!body.dataset.drawn) drawAnswer(body, item.answer);
      body.hidden = false;
    };
    if (open) show();
    head.onclick = () => {
      if (body.hidden) {
        state.open.add(item.id);
        show();
      } else {
        state.open.delete(item.id);
        body.hidden = true;
      }
      head.setAttribute('aria-expanded', String(!body.hidden));
    };
    return box;
  }

  function drawAnswer(body, answer) {
    body.dataset.drawn = '1';
    if (!answer) {
      body.append(el('p', { className: 'faq-none', textContent: '（回答はまだありません）' }));
      return;
    }
    // Parsed inert first: no image source is fetched before it is swapped for the host's data.
    const tpl = document.createElement('template');
    tpl.innerHTML = renderMarkdown(answer);
    for (const img of tpl.content.querySelectorAll('img')) {
      const path = imagePath(img.getAttribute('src'), state.base);
      if (!path) continue;
      img.removeAttribute('src');
      img.dataset.faqSrc = path;
    }
    body.append(tpl.content);
    for (const img of body.querySelectorAll('img[data-faq-src]')) loadImage(img);
  }

  async function loadImage(img) {
    let r;
    try {
      r = await api.faq_image(img.dataset.faqSrc);
    } catch (e) {
      r = { ok: false, message: e && e.message ? e.message : String(e) };
    }
    if (r && r.ok) {
      img.src = r.data;
    } else {
      img.classList.add('faq-img-missing');
      img.title = (r && r.message) || '画像を読めません';
      img.alt = `${img.alt || ''}（${img.title}）`;
    }
  }

  function edit(item) {
    state.editing = item;
    form.textContent = '';
    const question = el('input', { type: 'text', id: 'faq-f-question', value: item ? item.question : '', placeholder: '質問' });
    const cat = el('input', { type: 'text', id: 'faq-f-category', value: item ? item.category : '', placeholder: '分類（なくてもよい）', list: 'faq-cat-list' });
    const cats = el('datalist', { id: 'faq-cat-list' }, ...state.categories.map((c) => el('option', { value: c })));
    const answer = el('textarea', { id: 'faq-f-answer', rows: 10, value: item ? item.answer : '', placeholder: '回答（Markdown で書けます）' });
    const save = el('button', { type: 'submit', className: 'primary', id: 'faq-f-save', textContent: item ? '書き換える' : '登録する' });
    const cancel = el('button', { type: 'button', id: 'faq-f-cancel', textContent: 'やめる', onclick: closeForm });
    const f = el('form', { className: 'faq-form' },
      el('h3', { textContent: item ? '質問を直す' : '質問を追加' }),
      el('label', {}, el('span', { textContent: '質問' }), question),
      el('label', {}, el('span', { textContent: '分類' }), cat, cats),
      el('label', {}, el('span', { textContent: '回答' }), answer),
      el('div', { className: 'faq-form-buttons' }, cancel, save));
    f.onsubmit = (e) => {
      e.preventDefault();
      guard(async () => {
        const record = { question: question.value, answer: answer.value, category: cat.value };
        if (state.editing) record.id = state.editing.id;
        const r = await ask('faq_save', record);
        if (!r || !r.ok) return;
        say(r.message);
        state.open.add(r.id);
        closeForm();
        await refresh();
      });
    };
    form.append(f);
    question.focus();
  }

  function closeForm() {
    state.editing = null;
    form.textContent = '';
  }

  async function move(id, delta) {
    const r = await ask('faq_move', id, delta);
    if (r && r.ok === false) say(delta < 0 ? 'これより上には動かせません' : 'これより下には動かせません', 'info');
    else if (r) say('');
    await refresh();
  }

  function confirmHere(text) {
    return new Promise((resolve) => {
      const yes = el('button', { type: 'button', className: 'primary danger', id: 'faq-confirm-yes', textContent: '消す' });
      const no = el('button', { type: 'button', id: 'faq-confirm-no', textContent: 'やめる' });
      const box = el('div', { className: 'faq-confirm', role: 'alertdialog' }, el('p', { textContent: text }), no, yes);
      const done = (v) => { box.remove(); resolve(v); };
      yes.onclick = () => done(true);
      no.onclick = () => done(false);
      notice.after(box);
      no.focus();
    });
  }

  async function removeChecked() {
    const ids = [...list.querySelectorAll('.faq-check:checked')].map((c) => Number(c.dataset.id));
    if (!ids.length) {
      say('消す項目にチェックを付けてください', 'info');
      return;
    }
    if (!(await confirmHere(`${ids.length}件を消します。元に戻せません。よろしいですか。`))) return;
    const r = await ask('faq_delete', ids);
    if (r && r.ok) say(r.message);
    await refresh();
  }

  async function copyText() {
    const r = await ask('faq_text', state.q, state.category);
    if (!r || !r.ok) return;
    const c = await ask('copy_text', r.text);
    if (c && c.ok) say(c.message || 'コピーしました');
  }

  async function importFile(overwrite) {
    const r = await ask('faq_import', '', overwrite);
    if (!r || r.canceled) return;
    if (r.ok) say(r.message);
    await refresh();
  }

  async function exportFile() {
    const r = await ask('faq_export', state.q, state.category);
    if (r && r.ok) say(`${r.message}: ${r.path}`);
  }

  let searchTimer = 0;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      state.q = search.value;
      refresh();
    }, 200);
  });
  category.addEventListener('change', () => {
    state.category = category.value;
    refresh();
  });
  // Links leave the page for the browser or the file's program: the page cannot come back.
  list.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[href]');
    if (!a) return;
    const href = a.getAttribute('href');
    if (href.startsWith('#')) return;
    e.preventDefault();
    ask('faq_open', href);
  });

  refresh();
  return { refresh };
}
