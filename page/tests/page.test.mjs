import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Bridge, openPage, until, tempDir } from './harness.mjs';

const tabNames = (page) => page.$$eval('#tabs .tab .tab-name', (els) => els.map((e) => e.textContent));
const editorText = (page) => page.evaluate(() => document.querySelector('.cm-content').innerText);

async function withPage(files, body) {
  const bridge = new Bridge(files);
  const { browser, page, errors } = await openPage(bridge);
  try {
    await body({ bridge, page });
    assert.deepEqual(errors, [], 'no script errors in the page');
  } finally {
    await browser.close();
    await bridge.close();
  }
}

// Drops files (name, base64, type) on the element, as a drag from the desktop would.
function drop(page, selector, files) {
  return page.evaluate(({ selector, files }) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type || '' }));
    const target = document.querySelector(selector);
    const r = target.getBoundingClientRect();
    for (const type of ['dragenter', 'dragover', 'drop'])
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 10 }));
  }, { selector, files });
}

test('start-up files arrive as tabs once, the first drawing is logged, F1 opens help and asks for the version', async () => {
  const dir = tempDir();
  const a = join(dir, 'a.md');
  const b = join(dir, 'b.md');
  // The image's escaped bracket stays in its alt text (names like a]b.png come from OCR tabs).
  writeFileSync(a, '# 見出し A\n\n| 列 | 値 |\n|---|---|\n| x | 1 |\n\n- [x] 済み\n\n![a\\]b.png](nothing.png)\n');
  writeFileSync(b, Buffer.from([0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea, 0x0a]));  // 日本語 in cp932
  await withPage([a, b], async ({ bridge, page }) => {
    await until(async () => (await tabNames(page)).length === 2, 'two tabs');
    assert.deepEqual(await tabNames(page), ['a.md', 'b.md']);
    assert.equal(await page.textContent('#st-encoding'), 'cp932');
    assert.match(await editorText(page), /日本語/);
    await page.click('#tabs .tab >> nth=0');
    await until(() => page.$('#preview h1'), 'preview heading');
    assert.equal(await page.textContent('#preview h1'), '見出し A');
    assert.equal(await page.locator('#preview table td').count(), 2);
    assert.equal(await page.locator('#preview input[type=checkbox][checked]').count(), 1);
    assert.equal(await page.getAttribute('#preview img', 'alt'), 'a]b.png');
    await until(() => bridge.calls.find((c) => c.op === 'log'), 'the log call');
    const log = bridge.calls.find((c) => c.op === 'log');
    assert.equal(log.args[0], '画面表示完了');
    assert.equal(typeof log.args[1], 'number');
    assert.equal(bridge.ops().filter((o) => o === 'startup').length, 1);
    await page.keyboard.press('F1');
    await until(() => bridge.ops().includes('about'), 'about');
    await until(() => page.isVisible('#help'), 'the help screen');
    await until(async () => /^Pennoak v10\.35\n\n■ いま動いている実行体/.test(await page.textContent('#help-about-text')), 'the version report');
  });
});

test('open dialog, edit, Ctrl+S saves back in the original encoding; unsaved names reach poll', async () => {
  const dir = tempDir();
  const sjis = join(dir, 'sjis.txt');
  writeFileSync(sjis, Buffer.from([0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea, 0x0d, 0x0a]));  // 日本語\r\n
  await withPage([], async ({ bridge, page }) => {
    bridge.answers.push([sjis]);
    await page.click('#btn-open');
    await until(async () => (await tabNames(page)).includes('sjis.txt'), 'the opened tab');
    const dialog = bridge.dialogs.find((d) => d.kind === 'open');
    assert.equal(dialog.multiple, true);
    assert.match(dialog.filters[0], /^Markdown and Excel and PDF/);
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('追記テスト');
    await until(() => page.$('#tabs .tab.dirty'), 'the dirty mark');
    await until(() => bridge.calls.find((c) => c.op === 'poll' && JSON.stringify(c.args[0]) === '["sjis.txt"]'), 'poll with the unsaved name');
    await page.keyboard.press('Control+s');
    await until(async () => !(await page.$('#tabs .tab.dirty')), 'saved');
    const save = bridge.calls.find((c) => c.op === 'save');
    assert.deepEqual([save.args[0], save.args[2]], [sjis, 'cp932']);
    const bytes = readFileSync(sjis);
    assert.equal(new TextDecoder('shift_jis').decode(bytes), '日本語\r\n追記テスト');
    await until(() => bridge.calls.find((c) => c.op === 'poll' && JSON.stringify(c.args[0]) === '[]'), 'poll with nothing unsaved');
    // The recent list remembers the file and its folder.
    await page.click('#btn-recent');
    assert.match(await page.textContent('#recent-menu'), /sjis\.txt/);
  });
});

test('a dropped file opens as a new tab; a dropped image lands in img/ and is linked', async () => {
  const dir = tempDir();
  const doc = join(dir, 'doc.md');
  writeFileSync(doc, '# 画像つき\n\n');
  const png = join(dir, 'pic.png');
  execFileSync('convert', ['-size', '8x8', 'xc:#1f6f5c', png]);
  await withPage([doc], async ({ bridge, page }) => {
    await until(async () => (await tabNames(page)).length === 1, 'the start-up tab');
    await drop(page, '#work', [{ name: 'メモ.md', b64: Buffer.from('# 落とした文書\n').toString('base64') }]);
    await until(async () => (await tabNames(page)).includes('メモ.md'), 'the dropped tab');
    assert.equal(await page.textContent('#st-path'), '未保存', 'a dropped file has no path');
    await page.click('#tabs .tab >> nth=0');
    await drop(page, '.cm-content', [{ name: 'pic.png', type: 'image/png', b64: readFileSync(png).toString('base64') }]);
    await until(async () => /!\[pic\]\(img\/pic\.png\)/.test(await editorText(page)), 'the image link');
    assert.ok(existsSync(join(dir, 'img', 'pic.png')));
    const call = bridge.calls.find((c) => c.op === 'drop_image');
    assert.deepEqual(call.args.slice(0, 2), [doc, 'pic.png']);
    await until(() => page.$('#preview img[src^="data:image/png"]'), 'the image in the preview');
  });
});

test('files handed over by a later launch arrive with the next poll', async () => {
  const dir = tempDir();
  const later = join(dir, 'later.md');
  writeFileSync(later, 'あとから\n');
  await withPage([], async ({ bridge, page }) => {
    await until(() => bridge.ops().includes('poll'), 'the first poll');
    mkdirSync(bridge.queue, { recursive: true, mode: 0o700 });  // the bridge reads only a private folder
    writeFileSync(join(bridge.queue, `${Date.now()}_0a1b2c3d.txt`), later);
    writeFileSync(join(bridge.queue, `${Date.now() + 1}_0a1b2c3e.txt`), '');
    await until(async () => (await tabNames(page)).includes('later.md'), 'the handed-over tab');
    assert.deepEqual(await tabNames(page), ['later.md']);
  });
});

test('nothing inside a hostile document reaches the bridge', async () => {
  const dir = tempDir();
  const evil = join(dir, 'evil.md');
  writeFileSync(evil, [
    '# 危険な文書',
    '<script>window.__pwned = 1; window.pennoak.api.exists("/pwned-script")</script>',
    '<img src="x" onerror="window.__pwned = 2; window.pennoak.api.exists(\'/pwned-onerror\')">',
    '<svg><script>window.__pwned = 3</script><circle onload="window.__pwned = 3"/></svg>',
    '<iframe srcdoc="<script>parent.pennoak.api.exists(\'/pwned-iframe\')</script>"></iframe>',
    '<object data="javascript:window.__pwned=4"></object><embed src="javascript:window.__pwned=5">',
    '<a id="jslink" href="javascript:window.pennoak.api.exists(\'/pwned-link\')">クリック</a>',
    '<a id="jslink2" href=" JaVaScRiPt:window.__pwned=6">もう一つ</a>',
    '[markdown link](javascript:window.__pwned=7)',
    '<details open ontoggle="window.__pwned=8"><summary>s</summary></details>',
    '<form action="javascript:window.__pwned=9"><button id="formbtn">送信</button></form>',
    '<meta http-equiv="refresh" content="0;url=javascript:window.__pwned=10">',
    '<base href="javascript:window.__pwned=11//">',
    '<div style="background:url(javascript:window.__pwned=12)">styled</div>',
    '<math><mtext><table><mglyph><style><img src=x onerror="window.__pwned=13"></style></mglyph></table></mtext></math>',
    '',
    '```mermaid',
    '%%{init: {"securityLevel": "loose"}}%%',
    'graph TD',
    '  A["<img src=x onerror=window.__pwned=14>"] --> B',
    '  click A call window.pennoak.api.exists("/pwned-mermaid")',
    '  click B "javascript:window.__pwned=15"',
    '```',
    '',
  ].join('\n'));
  await withPage([evil], async ({ bridge, page }) => {
    await until(async () => (await tabNames(page)).length === 1, 'the tab');
    await until(() => page.$('#preview h1'), 'the preview');
    await until(() => page.$('#preview .diagram, #preview pre.diagram-error'), 'the diagram');
    for (const sel of ['#jslink', '#jslink2', '#preview a >> text=markdown link', '#formbtn', '#preview .diagram .node']) {
      const el = await page.$(sel);
      if (el) await el.click({ force: true }).catch(() => {});
    }
    // Calls reach the bridge in the order they are made: once a call made after the clicks is
    // answered, any call the clicks made would be there before it.
    await page.evaluate(() => window.pennoak.api.exists('/after-the-clicks'));
    // The page's own calls: start-up, polling, the log, images, the checks of open files and the recovery offer.
    const harmless = new Set(['startup', 'poll', 'log', 'image_data_uri', 'disk_check', 'recovery_offer']);
    const made = bridge.calls.slice(0, bridge.calls.findIndex((c) => c.args[0] === '/after-the-clicks'));
    assert.deepEqual(made.map((c) => c.op).filter((o) => !harmless.has(o)), [], 'only the page itself called the bridge');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const left = await page.evaluate(() => {
      const p = document.getElementById('preview');
      const bad = [];
      for (const el of p.querySelectorAll('*')) {
        if (/^(script|iframe|object|embed|form|meta|base|style)$/i.test(el.tagName) && !el.closest('.diagram svg')) bad.push(el.tagName);
        for (const at of el.attributes) if (/^on/i.test(at.name) || /^\s*javascript:/i.test(at.value)) bad.push(`${el.tagName}@${at.name}`);
      }
      return bad;
    });
    assert.deepEqual(left, []);
    assert.match(page.url(), /pennoak_page_v1\.html$/, 'the page was not navigated away');
    const csp = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
    assert.match(csp, /script-src 'sha256-[^']+' 'strict-dynamic'/);
    assert.doesNotMatch(csp, /unsafe-inline'[^;]*script|script-src[^;]*unsafe/);
  });
});
