// The commands beyond plain editing: Word and Excel export, the OCR dictionary, the folder
// search, and the side-by-side look of OCR tabs. main.js hands over what they need in one
// context object; each command's code is loaded on its first use.
import css from './features.css';
import { arrangeOcrPreview } from './ocr_view.js';
import { $ } from './dom.js';
import { part } from './lazy.js';

// ctx: api, call, modal, toast, showError, openPayloads, active() (the tab record with its text
// taken from the editor), selection(), replaceText(text), freshPreview() (the preview element,
// drawn anew with its diagrams; null, after an error dialog, when it cannot be drawn), docs(), activate(i), goToLine(n).
export function setupFeatures(ctx) {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  const use = (name, run) => async () => {
    let got;
    try {
      got = await part(name);
    } catch (e) {
      ctx.showError(e.message);
      return;
    }
    await run(got);
  };
  bind('btn-word', use('exports', (p) => p.exportWord(ctx)));
  bind('btn-excel', use('exports', (p) => p.exportExcel(ctx)));
  bind('btn-ocr-fix', use('ocr', (p) => p.openOcrFix(ctx)));
  const grep = $('btn-grep');
  if (grep) { grep.disabled = false; grep.onclick = use('grep', (p) => p.openGrep(ctx)); }
}

export function afterPreview(root, doc) {
  arrangeOcrPreview(root, doc);
}

// One run at a time per button: a second click while the first still works does nothing.
function bind(id, run) {
  const btn = $(id);
  if (!btn) return;
  btn.disabled = false;
  btn.onclick = async () => {
    if (btn.classList.contains('busy')) return;
    btn.classList.add('busy');
    try {
      await run();
    } finally {
      btn.classList.remove('busy');
    }
  };
}
