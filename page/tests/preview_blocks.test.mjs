// The preview rendered piece by piece must be the preview rendered whole: the same HTML for
// the same Markdown, after any run of edits, in the model and in the page's nodes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { HANG } from './harness.mjs';

const SRC = join(import.meta.dirname, '..', 'src');

async function withModulePage(body) {
  const js = await build({
    stdin: {
      contents: `export { BlockModel } from './preview_blocks.js'; export { LivePreview } from './preview_live.js'; export { renderMarkdown, HIGHLIGHT_LIMIT } from './preview.js'; export { EditorState } from '@codemirror/state';`,
      resolveDir: SRC,
    },
    bundle: true, format: 'iife', globalName: 'P', write: false, loader: { '.css': 'text' },
  });
  const browser = await chromium.launch({ timeout: HANG, executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.setContent('<!DOCTYPE html><html><body><div id="out"></div></body></html>');
    await page.addScriptTag({ content: js.outputFiles[0].text });
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
}

const table = (rows, from = 0) => ['| 名前 | 数 | 備考 |', '|:--|--:|:-:|', ...Array.from({ length: rows }, (_, i) => `| 行${from + i} | ${i} | *x* [a](#b) |`)].join('\n');
const longTable = table(130);
const paras = Array.from({ length: 90 }, (_, i) => `段落 ${i} の本文。\n続きの行 ${i}`).join('\n\n');
const mixed = [
  '# 見出し', '本文 **太字** と `code`。', '- 項目1\n- 項目2\n\n- 項目3（空行の後も同じリスト）', '1. 一\n2. 二',
  '> 引用\n> 二行目', '```js\nconst a = 1;\n\nconst b = 2;\n```', '```mermaid\ngraph TD; A-->B;\n```', '見出し2\n---',
  '- [ ] 作業\n- [x] 済み', '***', longTable, '表の後の段落', '    indented code\n    more', 'https://example.com を自動リンク',
  '![画像](img/a.png "題")', '<br> だけの段落', paras,
].join('\n\n');

// Tables of ten columns whose rows are made by row(i).
const wide = (rows, row) => ['| ' + Array.from({ length: 10 }, (_, i) => 'h' + i).join(' | ') + ' |', '|' + '---|'.repeat(10),
  ...Array.from({ length: rows }, (_, i) => row(i))].join('\n');
const underLimit = wide(7283, (i) => (i === 1 ? '|' + ' x |'.repeat(12) : `| ${i} |`)) + '\n\nafter';
const overLimit = wide(7282, (i) => `| a \\| ${i} |`) + '\n\nafter';
const emptyCells = wide(7400, (i) => `| ${i} |` + '  |'.repeat(9));

// A code block just past the colouring limit, and the same block one line shorter, under it.
const codeLines = (n) => Array.from({ length: n }, (_, i) => `const v${i} = ${i};`).join('\n');
const bigCode = '前\n\n```js\n' + codeLines(2612) + '\n```\n\n後';
const details = `前\n\n<details>\n<summary>詳細</summary>\n\n${paras}\n\n</details>\n\n${paras.replace(/段落/g, '後の段落')}`;

// Each case: texts shown one after another; every one must come out as rendered whole.
const CASES = {
  'plain blocks': ['a\n\nb\n\nc'],
  'empty and blank': ['', '\n\n\n', 'x', ''],
  'mixed document': [mixed],
  'edit at the start': [mixed, 'Z' + mixed, mixed.slice(3)],
  'edit in the middle': [mixed, mixed.replace('項目2', '項目2変更'), mixed.replace('段落 40 の本文。', '段落 40\n\n# 新しい見出し\n\n')],
  'edit at the end': [mixed, mixed + '\n\n追記', mixed + '\n| 続く | 行 |'],
  'a code block crosses the colouring limit': [bigCode, bigCode.replace(/\nconst v2611 = 2611;|\nconst v2610 = 2610;/g, ''), bigCode],
  'paragraphs merge and split': [paras, paras.replace('続きの行 10\n\n段落 11', '続きの行 10\n段落 11'), paras.replace('段落 20 の本文。\n', '段落 20 の本文。\n\n')],
  'setext heading made by the line below': [paras, paras.replace('続きの行 5\n', '続きの行 5\n===\n')],
  'a list swallows what follows': ['- a\n\n- b\n\nplain\n\nmore', '- a\n\n- b\n\n- plain\n\nmore', '- a\n\n- b\n\n  plain\n\nmore'],
  'a fence opened and running to the end': [mixed, mixed.replace('# 見出し', '```\n# 見出し'), mixed],
  'long table: rows edited, added, removed, ended': [
    longTable, longTable.replace('| 行64 |', '| 行64 変更 |'), longTable.replace('| 行70 | 70 | *x* [a](#b) |\n', ''),
    longTable.replace('| 行90 |', '| 行90 |\n| 新しい行 | 1 | 2 |'), longTable.replace('| 行100 |', '\n| 行100 |'),
    longTable.replace('|:--|--:|:-:|', '|--|--|--|'), longTable.replace('| 名前 | 数 | 備考 |', '| 名前 | 数 |'),
  ],
  'a table that ends at the window edge': [Array.from({ length: 58 }, (_, i) => `p${i}`).join('\n\n') + '\n\n' + table(3) + '\n\nafter'],
  'open HTML in a long table\'s head': [table(60).replace('| 名前 |', '| a </table> b |') + '\n\nafter', table(60).replace('| 名前 |', '| <textarea> |') + '\n\nafter'],
  'a table ended by the parser\'s limit of filled cells': [wide(7400, (i) => `| ${i} |`)],
  // A row of one cell has 9 filled: 7,282 of them pass the limit by 2 (an escaped pipe is no
  // border), unless a row of 12 cells takes 2 back.
  'a table just under and just over the limit': [underLimit, overLimit, underLimit, underLimit.replace('| 0 |', '| 0 | 1 |')],
  'table followed by a paragraph that joins it': [longTable + '\n\nnext', longTable + '\nnext'],
  // A link used before and after its definition; definitions added, changed, removed, made
  // twice (the first wins), inside a quote and in a table's cells.
  'reference definitions': [
    '[a][x]\n\n' + paras + '\n\n[x]: https://example.com', '[a][x]\n\n' + paras + '\n\n[y]: https://example.com', '[a][x]\n\n' + paras,
    '[a][x]\n\n' + paras + '\n\n[x]: /one "題"\n[x]: /two\n\n[x]', '[a][x]\n\n' + paras + '\n\n[x]: /two\n\n[x]',
    '[a][x]\n\n> [x]: /quoted\n\n' + paras + '\n[x]', '[x]: /t\n\n' + longTable.replace('| 行64 |', '| [行64][x] |') + '\n\n[y]\n\n[Y]: /y',
  ],
  'raw HTML': ['<div>\n\n**in**\n\n</div>\n\nafter', '<b>open\n\nnext para', 'a <span>x</span> b\n\n<kbd>k</kbd>', '<!-- c -->\n\ntext',
    'a <b><i>x</b></i>\n\nnext', '<p>a <table><tr><td>x</td></tr></table> b</p>\n\nnext'],
  // A comment or balanced HTML block is a block like others; HTML left open takes what follows,
  // up to where it closes (the blocks between make one piece) or to the end.
  'HTML blocks': [
    '<!-- 注 -->\n\n' + paras, '<!-- 注\n\n続く -->\n\n' + paras, '<!-- 閉じない\n\n' + paras, '<!-- 注 -->\n\n' + paras,
    '<details><summary>詳細</summary>\n中身\n</details>\n\n' + paras, '<details>\n<summary>詳細</summary>\n\n' + paras + '\n\n</details>\n\nafter',
    '<div class="a">\n\n' + paras, '<div title="a>b">x</div>\n\n' + paras, '<textarea>\n\n' + paras,
  ],
  'HTML held open across blocks, edited': [details, details.replace('段落 40 の本文。', '段落 40 <b>太字</b>'), details.replace('段落 41 の本文。', '[x]: /d\n\n[x]'),
    details.replace('</details>', ''), details, details.replace('段落 2 の本文。', '</details>\n\n段落 2'), details.replace('<details>', '<details><div>')],
  'CR LF and NUL': ['a\r\nb\r\n\r\nc\u0000d'],
  'a "/>" closes only empty elements': ['x <b/> y\n\nz', '## Title <a name="top"/>\n\nSome text.\n\n## Next', 'a <div/> b\n\nc',
    'a <textarea/> b\n\n# c', 'see <a href=/>home\n\nnext paragraph', 'a <br/> <img src="x.png"/> b\n\nc'],
  'comments end where the browser ends them': ['a <!-- --!><b> --> b\n\nc', 'a <!--> <b> --> b\n\nc', 'a <!---> <i> --> b\n\nc', 'a <!-- x --!> b\n\nc'],
};

test('pieces make the same HTML as the whole document, after every edit', async () => {
  await withModulePage(async (page) => {
    const bad = await page.evaluate(async (cases) => {
      const out = [];
      const settle = (m) => { while (m.step()) { /* all */ } };
      for (const [name, texts] of Object.entries(cases)) {
        const m = new P.BlockModel();
        texts.forEach((t, i) => {
          m.update(t);
          settle(m);
          if (!m.whole && m.html() !== P.renderMarkdown(t)) out.push(`${name} #${i}: model`);
        });
        // An edit arriving while the last one is still being caught up.
        if (texts.length > 1) {
          const n = new P.BlockModel();
          n.update(texts[0]); settle(n);
          n.update(texts[1]); n.step(); n.step();
          n.update(texts[texts.length - 1]); settle(n);
          if (!n.whole && n.html() !== P.renderMarkdown(texts[texts.length - 1])) out.push(`${name}: interrupted`);
        }
        // The page's nodes: pieces patched in place equal the whole rendering set at once.
        const root = document.getElementById('out');
        const live = new P.LivePreview(root, { images: async () => {}, after: () => {} });
        const doc = { text: '' };
        for (const [i, t] of texts.entries()) {
          await live.show(doc, t);
          const whole = document.createElement('div');
          whole.innerHTML = P.renderMarkdown(t);
          if (root.innerHTML !== whole.innerHTML) out.push(`${name} #${i}: nodes`);
        }
      }
      return out;
    }, CASES);
    assert.deepEqual(bad, []);
  });
});

test('which documents are rendered whole', async () => {
  await withModulePage(async (page) => {
    const docs = ['[x]: /u\n\n[a][x]', 'a\n\n<div>\nb\n</div>', 'a <b>c\n\nd</b>', 'a <b><i>c</b></i>', 'a <? x ?> b',
      'a<br>b', 'a <!-- n --> b', '| a |\n|--|\n| x<br>y |', 'a <kbd>Ctrl</kbd> b', '- [ ] task\n- [x] done',
      'x <b/> y', 'see <a href=/>home', 'a <br/> b', 'a <!-- --!><b> --> b', 'a <!--> b <!---> c', underLimit, overLimit, emptyCells,
      '<!-- a\n\nb -->\n\nc', '<!-- a\n\nc', '<details><summary>s</summary>\nb\n</details>', '<details>\n<summary>s</summary>\n\nb\n\n</details>',
      '<div>\n<pre>\nx\n</div>', '> [x]: /u\n\n[x]', `<div>\n\n${Array.from({ length: 1300 }, (_, i) => `p${i}`).join('\n\n')}\n\n</div>`, details];
    const whole = await page.evaluate((docs) => docs.map((t) => {
      const m = new P.BlockModel();
      m.update(t);
      while (m.step()) { /* all */ }
      return m.whole;
    }), docs);
    assert.deepEqual(whole, [false, false, false, true, false, false, false, false, false, false, true, true, false, true, false, false, true, false,
      false, true, false, false, true, false, true, false]);
  });
});

test('a code block past the colouring limit is shown plain, a shorter one coloured', async () => {
  await withModulePage(async (page) => {
    const got = await page.evaluate((code) => {
      const html = (n) => P.renderMarkdown('```js\n' + code.slice(0, n) + '\n```');
      return { under: html(P.HIGHLIGHT_LIMIT - 1), over: html(P.HIGHLIGHT_LIMIT) };  // the block's text ends in a line break
    }, codeLines(4000));
    assert.match(got.under, /hljs-keyword/);
    assert.doesNotMatch(got.over, /hljs-/);
    assert.match(got.over, /const v0 = 0;/);
  });
});

test('random edits of a mixed document keep pieces and whole rendering equal, from strings and from the editor\'s changes', async () => {
  await withModulePage(async (page) => {
    const bad = await page.evaluate(async (base) => {
      let seed = 7;
      const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
      const bits = ['\n', '\n\n', '|', '| a | b |\n', '- ', '```\n', '> ', '---\n', '#', ' ', 'x', '    ', '1. ', '===',
        '[x]: /u\n', '[x]', '\n[項目1]: /k "t"\n', '<div>\n', '</div>', '<!-- ', ' -->'];
      const m = new P.BlockModel();
      const fromEditor = new P.BlockModel();
      let state = P.EditorState.create({ doc: base });
      fromEditor.update(state.doc);
      const root = document.getElementById('out');
      const live = new P.LivePreview(root, { images: async () => {}, after: () => {} });
      const doc = {};
      let text = base;
      const out = [];
      for (let k = 0; k < 150 && out.length < 3; k++) {
        const at = rnd(text.length + 1);
        const change = rnd(3) === 0 ? { from: at, to: Math.min(text.length, at + 1 + rnd(40)) } : { from: at, insert: bits[rnd(bits.length)] };
        const tr = state.update({ changes: change });
        state = tr.state;
        text = state.doc.toString();
        m.update(text);
        while (m.step()) { /* all */ }
        const want = P.renderMarkdown(text);
        if (!m.whole && m.html() !== want) out.push(`model after edit ${k}: ${JSON.stringify(text.slice(Math.max(0, at - 40), at + 40))}`);
        fromEditor.update(state.doc, tr.changes);
        if (k % 4 === 0) while (fromEditor.step()) { /* all */ }  // else the next edit comes mid-way
        if (k % 4 === 0 && !fromEditor.whole && fromEditor.html() !== want) out.push(`editor model after edit ${k}`);
        if (k % 10 === 0) {
          await live.show(doc, text);
          const whole = document.createElement('div');
          whole.innerHTML = want;
          if (root.innerHTML !== whole.innerHTML) out.push(`nodes after edit ${k}`);
        }
      }
      return out;
    }, mixed.replace(/<br> だけの段落/, ''));
    assert.deepEqual(bad, []);
  });
});

test('edits typed at one place before the last is caught up keep the pieces after them', async () => {
  await withModulePage(async (page) => {
    const got = await page.evaluate((text) => {
      const m = new P.BlockModel();
      let state = P.EditorState.create({ doc: text });
      m.update(state.doc);
      while (m.step()) { /* all */ }
      const at = text.indexOf('| 行3 |') + 4;
      const steps = [];
      for (let k = 0; k < 4; k++) {
        const tr = state.update({ changes: { from: at, insert: 'y' } });
        state = tr.state;
        m.update(state.doc, tr.changes);
        let n = 0;
        while (k < 3 ? n < 1 && m.step() : m.step()) n++;  // one step, then the next key
        steps.push(n);
      }
      const same = m.html() === P.renderMarkdown(state.doc.toString());
      // A key further down, one step, then a key above it: what was scanned between is not
      // taken for what follows.
      const edit = (from, insert, steps) => {
        const tr = state.update({ changes: { from, insert } });
        state = tr.state;
        m.update(state.doc, tr.changes);
        for (let n = 0; n < steps && m.step(); n++) { /* some */ }
      };
      edit(state.doc.toString().indexOf('| 行100 |') + 4, 'y', 1);
      edit(state.doc.toString().indexOf('| 行5 |') + 4, 'z', Infinity);
      return { last: steps[3] < 10, same, again: m.html() === P.renderMarkdown(state.doc.toString()) };
    }, longTable + '\n\n' + paras);
    assert.deepEqual(got, { last: true, same: true, again: true });
  });
});

test('an edit replaces only its own pieces\' nodes: a diagram elsewhere and the rows around stay the same elements', async () => {
  await withModulePage(async (page) => {
    const got = await page.evaluate(async ([text]) => {
      const root = document.getElementById('out');
      const live = new P.LivePreview(root, { images: async () => {}, after: () => {} });
      const doc = {};
      await live.show(doc, text);
      const diagram = root.querySelector('pre.mermaid-src');
      const rows = root.querySelectorAll('tbody tr');
      const [farRow, laterRow] = [rows[5], rows[125]];
      await live.show(doc, text.replace('| 行101 |', '| 行101 変更 |'));
      const kept = { diagram: root.querySelector('pre.mermaid-src') === diagram, farRow: root.querySelectorAll('tbody tr')[5] === farRow,
        editedText: root.querySelectorAll('tbody tr')[101].textContent.includes('変更'), laterRow: root.querySelectorAll('tbody tr')[125] === laterRow };
      await live.show(doc, text.replace('A-->B', 'A-->C'));
      return { ...kept, diagramRedrawn: root.querySelector('pre.mermaid-src') !== diagram && !diagram.isConnected };
    }, [mixed]);
    assert.deepEqual(got, { diagram: true, farRow: true, editedText: true, laterRow: true, diagramRedrawn: true });
  });
});

test('a definition met late renders again only the pieces that may use it, and their old nodes go at once', async () => {
  await withModulePage(async (page) => {
    const got = await page.evaluate(async (text) => {
      const root = document.getElementById('out');
      const live = new P.LivePreview(root, { images: async () => {}, after: () => {} });
      let both = 0;
      let frames = 0;
      let watching = true;
      const watch = () => {
        frames++;
        if (root.querySelector('a[href="/u"]') && root.textContent.includes('[a][x]')) both++;
        if (watching) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      await live.show({}, text);
      const para = root.querySelector('p:nth-of-type(2)');
      watching = false;
      return { both, frames: frames > 2, links: root.querySelectorAll('a[href="/u"]').length, plain: root.textContent.includes('[a][x]'),
        kept: para === root.querySelector('p:nth-of-type(2)') };
    }, '[a][x]\n\n' + Array.from({ length: 40 }, () => paras).join('\n\n') + '\n\n[x]: /u');
    assert.deepEqual(got, { both: 0, frames: true, links: 1, plain: false, kept: true });
  });
});

test('in the page: typing reaches the preview, and tabs switched mid-way show their own text', async () => {
  const { Bridge, openPage, until, tempDir } = await import('./harness.mjs');
  const { writeFileSync } = await import('node:fs');
  const dir = tempDir();
  const [a, b] = [join(dir, 'a.md'), join(dir, 'b.md')];
  writeFileSync(a, `# 表\n\n${longTable}\n\n最後の段落\n`);
  writeFileSync(b, '# 二つ目\n\n本文B\n');
  const bridge = new Bridge([a, b]);
  const { browser, page, errors } = await openPage(bridge);
  try {
    const preview = () => page.textContent('#preview');
    await until(async () => (await page.$$('#tabs .tab')).length === 2 && /本文B/.test(await preview()), 'the second tab shown');
    await page.click('#tabs .tab >> nth=0');
    await until(async () => /最後の段落/.test(await preview()), 'the first tab shown');
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('追記です');
    await page.click('#tabs .tab >> nth=1');
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('B追記');
    await page.click('#tabs .tab >> nth=0');
    await until(async () => /最後の段落\s*追記です/.test(await preview()), 'the typed text in the first tab\'s preview');
    assert.equal(await page.$$eval('#preview table tbody tr', (r) => r.length), 130);
    await page.click('#tabs .tab >> nth=1');
    await until(async () => /B追記/.test(await preview()) && !/最後の段落/.test(await preview()), 'the second tab\'s own text');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await bridge.close();
  }
});
