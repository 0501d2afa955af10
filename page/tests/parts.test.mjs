// The page's later parts: the built page loads them from files beside it, a page built as one
// file needs none, and a page whose parts are missing says so and keeps its editor.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Bridge, BUILD, PAGE, openPage, until, tempDir } from './harness.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'pennoak_parts_'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const DOC = '# 見出し\n\n```js\nconst a = 1;\n```\n';

async function withPage(pagePath, body) {
  const dir = tempDir();
  const doc = join(dir, 'a.md');
  writeFileSync(doc, DOC);
  const bridge = new Bridge([doc]);
  const { browser, page, errors } = await openPage(bridge, pagePath);
  // The script files the page loaded.
  const loaded = () => page.$$eval('script[src]', (els) => els.map((e) => e.getAttribute('src')));
  try {
    await until(async () => (await page.$$('#tabs .tab')).length === 1, 'the tab');
    await body({ bridge, page, errors, loaded });
  } finally {
    await browser.close();
    await bridge.close();
  }
}

test('the built page loads its parts from beside it: the preview and the editor\'s language at once, help on first use', async () => {
  const parts = readdirSync(join(BUILD, '_internal')).filter((f) => /^pennoak_page_v1\.[a-z]+-[0-9a-f]+\.js$/.test(f));
  assert.deepEqual(parts.map((f) => f.split('.')[1].split('-')[0]).sort(), ['exports', 'grep', 'help', 'language', 'ocr', 'preview']);
  await withPage(PAGE, async ({ bridge, page, errors, loaded }) => {
    await until(() => page.$('#preview h1'), 'the preview');
    assert.equal(await page.textContent('#preview pre code .hljs-keyword'), 'const', 'code is highlighted');
    // The editor's Markdown arrives with its part: the heading line gets its own styling.
    await until(() => page.$('.cm-content .cm-line:first-child span'), 'Markdown in the editor');
    // Text pasted past the size limit turns the colouring off; undoing the paste turns it on.
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      document.querySelector('.cm-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, '\n' + `# ${'大'.repeat(100)}\n`.repeat(10000));
    await until(async () => !(await page.$('.cm-content .cm-line span')), 'no colouring past the limit');
    await page.keyboard.press('Control+z');
    await until(() => page.$('.cm-content .cm-line:first-child span'), 'colouring again');
    assert.ok(bridge.calls.some((c) => c.op === 'log'));
    assert.deepEqual((await loaded()).map((f) => f.split('-')[0]).sort(), ['pennoak_page_v1.language', 'pennoak_page_v1.preview']);
    await page.keyboard.press('F1');
    await until(() => page.isVisible('#help'), 'the help screen');
    assert.ok((await loaded()).some((f) => f.startsWith('pennoak_page_v1.help-')));
    assert.deepEqual(errors, []);
  });
});

test('a page built as one file runs alone; a page whose parts are missing says so and keeps its editor', async () => {
  const single = join(scratch, 'single');
  execFileSync(process.execPath, [join(import.meta.dirname, '..', 'build.mjs'), single, '--single'], { stdio: 'ignore' });
  assert.deepEqual(readdirSync(single).filter((f) => f.endsWith('.js')), ['mermaid.min.js']);
  await withPage(join(single, 'pennoak_page_v1.html'), async ({ page, errors, loaded }) => {
    await until(() => page.$('#preview h1'), 'the preview');
    await until(() => page.$('.cm-content .cm-line:first-child span'), 'Markdown in the editor');
    await page.keyboard.press('F1');
    await until(() => page.isVisible('#help'), 'the help screen');
    assert.deepEqual(await loaded(), []);
    assert.deepEqual(errors, []);
  });

  const bare = join(scratch, 'bare');
  execFileSync('mkdir', ['-p', bare]);
  copyFileSync(PAGE, join(bare, 'pennoak_page_v1.html'));
  await withPage(join(bare, 'pennoak_page_v1.html'), async ({ bridge, page }) => {
    await until(async () => /画面の部品 pennoak_page_v1\.preview-[0-9a-f]+\.js を読み込めませんでした。/.test(await page.textContent('#preview')), 'the preview\'s note');
    // HTML export: the note is no document to write; it is shown as an error instead.
    await page.click('#btn-html');
    await until(async () => (await page.isVisible('#modal')) && /画面の部品 pennoak_page_v1\.preview-[0-9a-f]+\.js を読み込めませんでした/.test(await page.textContent('#modal-text')), 'the export\'s message');
    await page.click('#modal-buttons button');
    assert.ok(!bridge.calls.some((c) => c.op === 'export_html'));
    await page.click('#btn-word');
    // The exports need the preview's part: the first missing file is named.
    await until(async () => (await page.isVisible('#modal')) && /画面の部品 pennoak_page_v1\.[a-z]+-[0-9a-f]+\.js を読み込めませんでした/.test(await page.textContent('#modal-text')), 'the message');
    await page.click('#modal-buttons button');
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('追記');
    await until(() => page.$('#tabs .tab.dirty'), 'the editor still takes typing');
  });
});
