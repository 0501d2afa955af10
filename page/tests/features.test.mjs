// Word and Excel export, OCR tabs and the OCR dictionary, through the page in Chromium with
// the real pennoak-bridge. The bridge runs as a copy in a folder of its own, so the dictionary
// it keeps beside itself starts empty and never lands in the build tree.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const REAL = resolve(process.env.PENNOAK_BUILD || join(import.meta.dirname, '..', '..', 'build'));
const SOURCE = resolve(process.env.PENNOAK_SOURCE || join(import.meta.dirname, '..', '..'));
const APP = mkdtempSync(join(tmpdir(), 'pennoak_page_app_'));
copyFileSync(join(REAL, 'pennoak-bridge'), join(APP, 'pennoak-bridge'));
mkdirSync(join(APP, '_internal'));
for (const f of readdirSync(join(REAL, '_internal'))) {
  if (f !== '初期誤読辞書.csv') symlinkSync(join(REAL, '_internal', f), join(APP, '_internal', f));
}
process.env.PENNOAK_BUILD = APP;
const { Bridge, openPage, until, tempDir } = await import('./harness.mjs');
after(() => rmSync(APP, { recursive: true, force: true }));

const tabNames = (page) => page.$$eval('#tabs .tab .tab-name', (els) => els.map((e) => e.textContent));
// The active tab's text, through the globals the host reads as well.
const editorText = (page) => page.evaluate(() => {
  const i = [...document.querySelectorAll('#tabs .tab')].findIndex((t) => t.classList.contains('active'));
  window.captureActive();
  return window.docs[i].text;
});
const py = (script, ...args) => execFileSync('/usr/bin/python3', ['-c', script, ...args], { encoding: 'utf8' });
const modalText = async (page) => (await until(() => page.isVisible('#modal'), 'the message'), page.textContent('#modal-text'));
const closeModal = (page) => page.click('#modal-buttons button.primary');
const idle = (page, id) => until(async () => !(await page.$(`#${id}.busy`)), `${id} to finish`);

async function withPage(files, body) {
  const bridge = new Bridge(files);
  const { browser, page, errors } = await openPage(bridge);
  try {
    await until(() => page.$('#btn-word:not([disabled])'), 'the page');
    await body({ bridge, page });
    assert.deepEqual(errors, [], 'no script errors in the page');
  } finally {
    await browser.close();
    await bridge.close();
  }
}

// Replaces the whole text of the active tab as typing would.
async function retype(page, text) {
  await page.click('.cm-content');
  await page.keyboard.press('Control+a');
  await page.keyboard.insertText(text);
}

test('Word export sends the preview with diagrams as pictures or their source; cancel writes nothing', async () => {
  const dir = tempDir();
  const md = join(dir, '報告.md');
  writeFileSync(md, [
    '# 月次報告', '', '| 項目 | 値 |', '|---|---|', '| 売上 | 120 |', '',
    '```mermaid', 'graph TD', '  A[開始] --> B[終了]', '```', '',
    '```mermaid', 'this is not a diagram ((', '```', '', '最後の段落', '',
  ].join('\n'));
  await withPage([md], async ({ bridge, page }) => {
    await until(() => page.$('#preview h1'), 'the preview');
    const out = join(dir, 'out.docx');
    bridge.answers.push([out]);
    await page.click('#btn-word');
    // The message is read in the same look as the file: a toast goes after a few seconds.
    const said = await until(async () => existsSync(out) && (await page.$$eval('.toast.ok', (ts) => ts.map((t) => t.textContent))).join('\n'), 'the written document');
    assert.match(said, /^Word に書き出しました: out\.docx$/);
    const save = bridge.dialogs.find((d) => d.kind === 'save');
    assert.equal(save.name, '報告.docx');
    const sent = bridge.calls.find((c) => c.op === 'export_docx').args;
    assert.equal(sent[2], '報告');
    const boxes = await page.evaluate((html) => {
      const d = document.createElement('div');
      d.innerHTML = html;
      return [...d.querySelectorAll('.mermaid-box')].map((b) => ({
        code: b.getAttribute('data-code'),
        img: b.querySelector('img') ? b.querySelector('img').getAttribute('src').slice(0, 22) : null,
      }));
    }, sent[1]);
    assert.deepEqual(boxes, [
      { code: 'graph TD\n  A[開始] --> B[終了]\n', img: 'data:image/png;base64,' },
      { code: 'this is not a diagram ((\n', img: null },
    ]);
    const got = JSON.parse(py(`
import docx, json, sys
d = docx.Document(sys.argv[1])
print(json.dumps({"paras": [[p.style.name, p.text] for p in d.paragraphs if p.text.strip()],
  "cells": [[c.text for c in r.cells] for t in d.tables for r in t.rows], "pictures": len(d.inline_shapes)}))`, out));
    assert.deepEqual(got.paras[0], ['Heading 1', '月次報告']);
    assert.deepEqual(got.paras.at(-1)[1], '最後の段落');
    assert.ok(got.cells.some((r) => r.join('|') === '売上|120'), JSON.stringify(got.cells));
    assert.ok(got.cells.some((r) => r[0].startsWith('[mermaid]') && r[0].includes('this is not a diagram')), 'the failed diagram as code');
    assert.equal(got.pictures, 1);

    // Cancelled: no file, no message.
    const again = join(dir, 'again.docx');
    bridge.answers.push(null);
    const asked = bridge.dialogs.length;
    await page.click('#btn-word');
    await until(() => bridge.dialogs.length > asked, 'the save dialog');
    await idle(page, 'btn-word');
    assert.equal(existsSync(again), false);
    assert.equal(await page.isVisible('#modal'), false);
  });
});

test('table alignment shows in the preview and reaches the HTML and Word exports; other styles stay out', async () => {
  const dir = tempDir();
  const md = join(dir, '揃え.md');
  writeFileSync(md, [
    '| 左 | 中 | 右 | 既定 |', '|:--|:-:|--:|---|', '| a | b | c | d |', '',
    '<table><tr><td style="text-align:right;position:fixed;top:0">x</td><td style="color:red">y</td>' +
      '<td style="text-align: center">z</td></tr></table>',
    '', '<p style="text-align:center">段落</p>', '',
  ].join('\n'));
  await withPage([md], async ({ bridge, page }) => {
    await until(() => page.$('#preview table'), 'the preview');
    const cells = await page.$$eval('#preview td', (tds) => tds.map((td) => [td.textContent, td.getAttribute('style'), getComputedStyle(td).textAlign]));
    assert.deepEqual(cells, [
      ['a', 'text-align:left', 'left'], ['b', 'text-align:center', 'center'], ['c', 'text-align:right', 'right'], ['d', null, 'start'],
      ['x', null, 'start'], ['y', null, 'start'], ['z', 'text-align: center', 'center'],
    ]);
    assert.equal(await page.$eval('#preview p', (p) => p.getAttribute('style')), null);

    const html = join(dir, 'out.html');
    bridge.answers.push([html]);
    await page.click('#btn-html');
    await until(() => existsSync(html) && page.$('.toast.ok'), 'the written page');
    assert.match(readFileSync(html, 'utf8'), /<th style="text-align:right">右<\/th>/);

    const word = join(dir, 'out.docx');
    bridge.answers.push([word]);
    await page.click('#btn-word');
    await until(() => bridge.calls.find((c) => c.op === 'export_docx' && c.answer), 'the written document');
    assert.ok(existsSync(word));
    const aligned = JSON.parse(py(`
import docx, json, sys
d = docx.Document(sys.argv[1])
a = lambda c: None if c.paragraphs[0].alignment is None else int(c.paragraphs[0].alignment)
print(json.dumps([[c.text, a(c)] for t in d.tables for r in t.rows for c in r.cells]))`, word));
    assert.deepEqual(aligned.slice(0, 8), [
      ['左', null], ['中', 1], ['右', 2], ['既定', null],  // 1 centre, 2 right
      ['a', null], ['b', 1], ['c', 2], ['d', null],
    ]);
  });
});

const readCells = (path) => JSON.parse(py(`
import openpyxl, json, sys
wb = openpyxl.load_workbook(sys.argv[1])
print(json.dumps({ws.title: [[c for c in r] for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}, default=str))`, path));

test('Excel export: a Markdown table to a new workbook; a workbook tab replaced with a difference report', async () => {
  const dir = tempDir();
  const md = join(dir, '在庫.md');
  writeFileSync(md, '# 在庫\n\n| 品名 | 数量 |\n|---|---|\n| りんご | 12 |\n| みかん | 30 |\n');
  const book = join(dir, '台帳.xlsx');
  py(`
import openpyxl, sys
wb = openpyxl.Workbook(); ws = wb.active; ws.title = "在庫"
for row in [["品名", "数量"], ["りんご", 12], ["みかん", 30]]: ws.append(row)
wb.save(sys.argv[1])`, book);
  await withPage([md, book], async ({ bridge, page }) => {
    await until(async () => (await tabNames(page)).length === 2, 'two tabs');
    // The Markdown tab: "add" asks where the new workbook goes.
    await page.click('#tabs .tab >> nth=0');
    const out = join(dir, 'new.xlsx');
    bridge.answers.push([out]);
    await page.click('#btn-excel');
    assert.match(await modalText(page), /Excel ブックから開いたものではありません/);
    await page.click('#modal-buttons button:text-is("シートとして足す")');
    assert.match(await until(async () => (await page.isVisible('#modal')) && (await page.textContent('#modal-title')) === 'Excel に書き出しました' && page.textContent('#modal-text'), 'the result'), /new\.xlsx/);
    await closeModal(page);
    assert.equal(bridge.dialogs.find((d) => d.kind === 'save').name, '在庫_表.xlsx');
    const added = readCells(out);
    assert.deepEqual(Object.values(added)[0].slice(0, 3), [['品名', '数量'], ['りんご', 12], ['みかん', 30]]);

    // The workbook tab: change one cell, replace, and take the difference sheet as well.
    await page.click('#tabs .tab >> nth=1');
    const before = await editorText(page);
    assert.match(before, /\| りんご \| 12 \|/);
    await retype(page, before.replace('| りんご | 12 |', '| りんご | 15 |'));
    bridge.answers.push((d) => (d.kind === 'yes_no_cancel' ? 'yes' : null));
    await page.click('#btn-excel');
    await modalText(page);
    await page.click('#modal-buttons button:text-is("変わったセルだけ書き換える")');
    const shown = await until(async () => (await page.isVisible('#modal')) && (await page.textContent('#modal-title')) === 'Excel に書き出しました' && page.textContent('#modal-text'), 'the result');
    const question = bridge.dialogs.find((d) => d.kind === 'yes_no_cancel');
    assert.match(question.message, /シート「在庫」の、変わったセルだけを書き換えます。/);
    assert.match(shown, /シート「在庫」の 1 個のセルを書き換えました（差分シートつき）/);
    assert.match(shown, /変更前のブックを残しました:\n.*台帳_変更前_\d{8}_\d{6}\.xlsx/);
    assert.match(shown, /開いているタブの内容は、書き換える前のままです。/);
    await closeModal(page);
    const names = await tabNames(page);
    assert.equal(names.length, 3);
    assert.equal(names[2], '差分_在庫.md');
    assert.match(await editorText(page), /りんご|15/);
    const cells = readCells(book);
    assert.deepEqual(cells['在庫'].slice(0, 3), [['品名', '数量'], ['りんご', 15], ['みかん', 30]]);
    assert.ok(Object.keys(cells).some((n) => n.startsWith('差分_')), Object.keys(cells).join(','));
    assert.equal(readdirSync(dir).filter((f) => f.startsWith('台帳_変更前_')).length, 1);
  });
});

test('Excel export refusals reach the user; cancelling the kind asks nothing', async () => {
  const dir = tempDir();
  const md = join(dir, 'a.md');
  writeFileSync(md, '| a | b |\n|---|---|\n| 1 | 2 |\n');
  await withPage([md], async ({ bridge, page }) => {
    await until(async () => (await tabNames(page)).length === 1, 'the tab');
    await page.click('#btn-excel');
    await modalText(page);
    await page.click('#modal-buttons button:text-is("キャンセル")');
    await idle(page, 'btn-excel');
    assert.equal(bridge.ops().includes('export_xlsx'), false);
    await page.click('#btn-excel');
    await modalText(page);
    await page.click('#modal-buttons button:text-is("差分シートを足す")');
    await until(async () => (await page.isVisible('#modal')) && (await page.textContent('#modal-text')).startsWith('このタブは Excel ブックから開いたものではありません。\n「シートとして足す」をお使いください。'), 'the refusal');
    assert.equal(bridge.dialogs.length, 0);
  });
});

test('an OCR tab shows its image beside the recognised text', async () => {
  const image = join(SOURCE, 'ocr_win', 'tests', 'fixtures', 'small.png');
  await withPage([], async ({ bridge, page }) => {
    bridge.answers.push([image], true);  // the open dialog, then "read it by OCR?"
    await page.click('#btn-open');
    await until(async () => (await tabNames(page)).includes('small.md'), 'the OCR tab');
    assert.ok(bridge.dialogs.some((d) => d.kind === 'confirm' && /文字認識（OCR）で読み取りにチャレンジしますか/.test(d.message)));
    await until(() => page.$('#preview .ocr-split figure.ocr-image img[src^="data:image/png"]'), 'the image');
    const box = await page.evaluate(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      return { img: r('#preview .ocr-image'), text: r('#preview .ocr-text'), words: document.querySelector('#preview .ocr-text').textContent };
    });
    assert.ok(box.img.right <= box.text.left, 'side by side');
    assert.ok(box.img.width > 100 && box.text.width > 100);
    assert.match(box.words, /請求書/);
    assert.match(await page.textContent('#preview blockquote'), /誤読が混じります。/);
    // An ordinary tab is drawn as before.
    await page.click('#btn-new');
    await until(async () => !(await page.$('#preview.ocr-page')), 'the plain preview');
  });
});

test('the OCR dictionary: pairs learned, another dictionary merged, corrections applied longest first', async () => {
  const dir = tempDir();
  const md = join(dir, 'ocr.md');
  writeFileSync(md, '請求書の確認\nInvoice number 2024\nノイズ残り\n');
  const other = join(dir, 'other.csv');
  writeFileSync(other, '\ufeff誤読,正しい\r\nInvoice,Y\r\n請求書,御請求書\r\n');
  await withPage([md], async ({ bridge, page }) => {
    await until(async () => (await tabNames(page)).length === 1, 'the tab');
    await page.click('#btn-ocr-fix');
    await until(async () => (await page.textContent('#fix-where')).includes('（0 組）'), 'the empty dictionary');
    const learn = async (wrong, right, said) => {
      await page.fill('#fix-wrong', wrong);
      await page.fill('#fix-right', right);
      // The same message may still be shown from the pair before: wait for this one's end.
      await page.click('#fix-learn');
      await until(async () => !(await page.$('form.fix-add.busy')) && (await page.textContent('#toasts')).includes(said), said);
    };
    // Dictionary order puts the shorter misreading first; the longer one must still win.
    await learn('Invoice', 'X', '辞書に覚えました');
    await learn('Invoice number', '請求番号', '辞書に覚えました');
    await learn('ノイズ', '', '辞書に覚えました');
    await learn('Invoice', 'X2', '覚え直しました');
    await until(async () => (await page.textContent('#fix-where')).includes('（3 組）'), 'three pairs');
    assert.deepEqual(await page.$$eval('.fix-list tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent))),
      [['Invoice', 'X2'], ['Invoice number', '請求番号'], ['ノイズ', '（消す）']]);

    bridge.answers.push([other]);
    await page.click('#fix-merge');
    const merged = await modalText(page);
    assert.match(merged, /^2件を読み、1件を足しました/);
    assert.match(merged, /いまの辞書の直し方を残したもの: 1 件\nInvoice/);
    await closeModal(page);
    assert.match(await page.textContent('#fix-where'), /（4 組）/);

    await page.click('#fix-apply');
    await until(async () => !(await page.$('#ocr-fix')), 'the panel to close');
    assert.equal(await editorText(page), '御請求書の確認\n請求番号 2024\n残り\n');
    await until(async () => /3 か所を直しました/.test(await page.textContent('#toasts')), 'the count of corrections');
    await page.keyboard.press('Control+z');
    assert.equal(await editorText(page), '請求書の確認\nInvoice number 2024\nノイズ残り\n');
  });
});
