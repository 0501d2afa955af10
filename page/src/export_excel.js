// Excel export: the tab's tables go to a workbook in one of three kinds. The host asks its own
// questions (backup, difference sheet); the page chooses the kind and shows what came back.
import { ask } from './command_helpers.js';

const KINDS = [
  { value: 'add', label: 'シートとして足す', what: '表を新しいシートにします。Excel から開いたタブなら元のブックに、そうでなければ新しいブックに書き出します。' },
  { value: 'replace', label: '変わったセルだけ書き換える', what: '元のシートのうち、表と違うセルだけを書き換えます。' },
  { value: 'diff', label: '差分シートを足す', what: '元のシートとの違いを「差分_シート名」のシートにまとめます。' },
];

const fileName = (p) => String(p || '').split(/[\\/]/).pop();

function describe(d) {
  const x = d.excel && typeof d.excel === 'object' ? d.excel : null;
  const head = x && x.book && x.sheet
    ? `このタブはブック「${fileName(x.book)}」のシート「${x.sheet}」から開いたものです。`
    : 'このタブは Excel ブックから開いたものではありません。表は新しいブックに書き出します。';
  return [head, '', ...KINDS.map((k) => `・${k.label}: ${k.what}`), '', 'どの形で書き出しますか？'].join('\n');
}

export async function exportExcel(ctx) {
  const d = ctx.active();
  if (!d) return;
  const kind = await ctx.modal('Excel に書き出す', describe(d), [
    { label: 'キャンセル', value: null },
    ...KINDS.slice().reverse().map((k) => ({ label: k.label, value: k.value, primary: k.value === 'add' })),
  ]);
  if (!kind) return;
  const res = await ask(ctx, 'export_xlsx', kind, d.name, d.text, d.excel || null);
  if (!res) return;
  if (!res.ok) {
    if (res.message) ctx.showError(res.message);  // an empty message: the save dialog was cancelled
    return;
  }
  if (typeof res.report === 'string') {
    ctx.openPayloads({ name: res.report_name || '差分.md', path: null, text: res.report, encoding: 'utf-8' }, false);
  }
  const notes = Array.isArray(res.notes) ? res.notes.filter((n) => typeof n === 'string' && n) : [];
  const where = res.path ? `書き出したブック:\n${res.path}` : '';
  await ctx.modal('Excel に書き出しました', [res.message, where, ...notes].filter(Boolean).join('\n\n'));
}
