// The commands beyond plain editing: Word and Excel export, the OCR dictionary, and the
// side-by-side look of OCR tabs. main.js hands over what they need in one context object.
import css from './features.css';
import { exportWord } from './export_word.js';
import { exportExcel } from './export_excel.js';
import { openOcrFix } from './ocr_fix.js';
import { arrangeOcrPreview } from './ocr_view.js';
import { $ } from './dom.js';
import { openGrep } from './grep_panel.js';

// ctx: api, call, modal, toast, showError, openPayloads, active() (the tab record with its text
// taken from the editor), selection(), replaceText(text), freshPreview() (the preview element,
// drawn anew with its diagrams), docs(), activate(i), goToLine(n).
export function setupFeatures(ctx) {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  bind('btn-word', () => exportWord(ctx));
  bind('btn-excel', () => exportExcel(ctx));
  bind('btn-ocr-fix', () => openOcrFix(ctx));
  const grep = $('btn-grep');
  if (grep) { grep.disabled = false; grep.onclick = () => openGrep(ctx); }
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

// A bridge call whose result the caller shows itself; error records and failed calls are
// shown here and give undefined.
export async function ask(ctx, op, ...args) {
  try {
    const r = await ctx.api[op](...args);
    if (r && typeof r === 'object' && !Array.isArray(r) && typeof r.error === 'string' && Object.keys(r).length === 1) {
      ctx.showError(r.error);
      return undefined;
    }
    return r;
  } catch (e) {
    ctx.showError(e && e.message ? e.message : String(e));
    return undefined;
  }
}

export const baseName = (name) => (name || '').replace(/\.[^./\\]+$/, '');
