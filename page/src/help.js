// The help screen ("?" and F1): one tab per page. The FAQ and the version report are built
// in; add_help_tab adds another page (the inquiry form) without touching this file.
import { mountFaq } from './faq_ui.js';
import { el } from './dom.js';

const CSS = `
.help-screen { position: fixed; inset: 0; background: rgba(20, 24, 28, .35); display: flex; align-items: center; justify-content: center; z-index: 50; }
.help-screen[hidden] { display: none; }
.help-box { background: var(--bg, #f6f7f9); width: min(1000px, 94vw); height: min(760px, 90vh); border-radius: 10px; box-shadow: 0 10px 40px rgba(0,0,0,.25); display: flex; flex-direction: column; overflow: hidden; }
.help-tabs { display: flex; gap: 4px; align-items: center; padding: 8px 10px 0; border-bottom: 1px solid var(--line, #dfe3e8); background: var(--panel, #fff); }
.help-tab { border-bottom-left-radius: 0; border-bottom-right-radius: 0; border-bottom: none; }
.help-tab[aria-selected="true"] { background: var(--bg, #f6f7f9); font-weight: 700; color: var(--accent, #1f6f5c); }
.help-tabs .help-spacer { flex: 1; }
.help-tabs #help-close { margin-bottom: 6px; }
.help-page { flex: 1; min-height: 0; overflow: auto; padding: 12px; }
.help-page[hidden] { display: none; }
.help-about-text { white-space: pre-wrap; font-family: var(--font-mono, monospace); font-size: 13px; background: var(--panel, #fff); border: 1px solid var(--line, #dfe3e8); border-radius: 6px; padding: 10px; margin: 8px 0 0; user-select: text; }
.help-about-text.error { color: var(--danger, #b42318); }
`;

// {name, page, mount(container, ctx), mounted}
const tabs = [];
let screen = null;
let ctx = null;
let current = 'faq';

// Adds a tab. `page` names it (the container is #help-<page>, class help-page); `mount` fills
// the container the first time the tab is shown and is given { api, toast, showError }.
export function add_help_tab(name, mount, page = name) {
  if (tabs.some((t) => t.page === page)) return;
  const tab = { name, page, mount, mounted: false };
  tabs.push(tab);
  if (screen) buildTab(tab);
}

function buildTab(tab) {
  const bar = screen.querySelector('.help-tabs');
  const button = el('button', { type: 'button', className: 'help-tab', role: 'tab', dataset: { page: tab.page }, textContent: tab.name, onclick: () => show(tab.page) });
  bar.insertBefore(button, bar.querySelector('.help-spacer'));
  screen.querySelector('.help-box').append(el('div', { id: `help-${tab.page}`, className: 'help-page', role: 'tabpanel', hidden: true }));
}

function build() {
  document.head.appendChild(el('style', { textContent: CSS }));
  const close = el('button', { type: 'button', id: 'help-close', textContent: '閉じる', onclick: closeHelp });
  screen = el('div', { id: 'help', className: 'help-screen', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'ヘルプ', hidden: true },
    el('div', { className: 'help-box' }, el('div', { className: 'help-tabs', role: 'tablist' }, el('span', { className: 'help-spacer' }), close)));
  screen.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.stopPropagation(); closeHelp(); }
  });
  screen.addEventListener('click', (e) => { if (e.target === screen) closeHelp(); });
  document.body.append(screen);
  tabs.forEach(buildTab);
}

function show(page) {
  const tab = tabs.find((t) => t.page === page) || tabs[0];
  current = tab.page;
  for (const b of screen.querySelectorAll('.help-tab')) b.setAttribute('aria-selected', String(b.dataset.page === tab.page));
  for (const p of screen.querySelectorAll('.help-page')) p.hidden = p.id !== `help-${tab.page}`;
  if (!tab.mounted) {
    tab.mounted = true;
    tab.mount(screen.querySelector(`#help-${tab.page}`), ctx);
  } else if (tab.refresh) {
    tab.refresh();
  }
}

// Opens the screen on `page` (the last one shown when omitted). `context`: { api, toast, showError }.
export function openHelp(context, page) {
  ctx = context;
  if (!screen) build();
  screen.hidden = false;
  show(page || current);
  // The version text is read anew on every opening: it reports the state of the moment.
  const about = tabs.find((t) => t.page === 'about');
  if (about && !about.mounted) {
    about.mounted = true;
    about.mount(screen.querySelector('#help-about'), ctx);
  } else if (about && current !== 'about') {
    about.refresh();
  }
  screen.querySelector('.help-tab[aria-selected="true"]')?.focus();
}

export function closeHelp() {
  if (screen) screen.hidden = true;
}

// --- the built-in tabs ---------------------------------------------------------------------

add_help_tab('FAQ', (container, c) => {
  const faq = mountFaq(container, c.api);
  tabs.find((t) => t.page === 'faq').refresh = faq.refresh;
}, 'faq');

function aboutText(r) {
  if (typeof r === 'string') return r;
  if (r && typeof r === 'object') {
    for (const k of ['text', 'report', 'message', 'error']) if (typeof r[k] === 'string' && r[k]) return r[k];
    return JSON.stringify(r, null, 2);
  }
  return String(r ?? '');
}

add_help_tab('バージョン情報', (container, c) => {
  const text = el('pre', { id: 'help-about-text', className: 'help-about-text', textContent: '読み込み中…' });
  const copy = el('button', { type: 'button', id: 'help-about-copy', textContent: 'コピー' });
  container.append(el('div', {}, copy), text);
  const load = async () => {
    try {
      const r = await c.api.about();
      text.textContent = aboutText(r);
      text.classList.toggle('error', !!(r && (r.ok === false || (typeof r.error === 'string' && Object.keys(r).length === 1))));
    } catch (e) {
      text.textContent = e && e.message ? e.message : String(e);
      text.classList.add('error');
    }
  };
  copy.onclick = async () => {
    try {
      const r = await c.api.copy_text(text.textContent);
      if (r && r.message) (r.ok === false ? c.showError : c.toast)(r.message, 'ok');
    } catch (e) {
      c.showError(e && e.message ? e.message : String(e));
    }
  };
  tabs.find((t) => t.page === 'about').refresh = load;
  load();
}, 'about');
