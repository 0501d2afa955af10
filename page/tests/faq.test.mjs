// The help screen's FAQ tab and the stand-alone faq_ui.html in headless Chromium, with the
// real pennoak-bridge (and its FAQ component) in a folder of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, Bridge, openPage, until, tempDir } from './harness.mjs';

const INTERNAL = join(BUILD, '_internal');
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// pennoak-bridge with the FAQ component, the initial FAQ and faq_ui.html beside it.
function appCopy() {
  const root = tempDir();
  const here = join(root, 'app');
  mkdirSync(join(here, '_internal'), { recursive: true });
  copyFileSync(join(BUILD, 'pennoak-bridge'), join(here, 'pennoak-bridge'));
  chmodSync(join(here, 'pennoak-bridge'), 0o755);
  for (const f of ['faq.so', '初期FAQ.md', 'faq_ui.html']) copyFileSync(join(INTERNAL, f), join(here, '_internal', f));
  const opened = join(root, 'opened.txt');
  const opener = join(root, 'opener');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$2" >> '${opened}'\n`);
  chmodSync(opener, 0o755);
  return { root, here, opened, opener };
}

async function withFaq(body, pagePath) {
  const app = appCopy();
  const bridge = new Bridge([], { PENNOAK_OPEN_COMMAND: app.opener }, join(app.here, 'pennoak-bridge'));
  const { browser, page, errors } = await openPage(bridge, pagePath);
  try {
    await body({ bridge, page, app });
    assert.deepEqual(errors, [], 'no script errors in the page');
  } finally {
    await browser.close();
    await bridge.close();
  }
}

const questions = (page) => page.$$eval('#help-faq .faq-item .faq-qtext, #faq-root .faq-item .faq-qtext', (els) => els.map((e) => e.textContent));
const lastList = (bridge) => bridge.calls.filter((c) => c.op === 'faq_list').at(-1);
const itemByQuestion = (page, q) => page.locator('.faq-item', { has: page.locator('.faq-qtext', { hasText: q }) });

test('"?" opens the FAQ filled from the initial file; search, add, edit, move, delete, export and import', async () => {
  await withFaq(async ({ bridge, page, app }) => {
    writeFileSync(join(app.here, 'figure.png'), PNG);
    await page.keyboard.press('F1');
    await until(() => page.isVisible('#help'), 'the help screen');
    assert.equal(await page.getAttribute('.help-tab[data-page="faq"]', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('#help-faq', 'class'), 'help-page faq-root');
    await until(async () => (await questions(page)).length >= 10, 'the initial FAQ');
    const initial = await questions(page);
    assert.equal(initial[0], 'Pennoak はどんなアプリですか');
    // The version tab was asked too, and shows the report.
    await until(() => bridge.ops().includes('about'), 'about');
    await page.click('.help-tab[data-page="about"]');
    await until(async () => /^Pennoak v10\.35\n\n■ いま動いている実行体/.test(await page.textContent('#help-about-text')), 'the version report');

    // Search, then the category filter.
    await page.click('.help-tab[data-page="faq"]');
    await page.fill('#faq-q', 'ブック');
    await until(async () => lastList(bridge).args[0] === 'ブック' && (await questions(page)).length < initial.length, 'the search');
    const found = await questions(page);
    assert.ok(found.includes('Excel のブックを開くとどうなりますか'), found.join(' / '));
    await page.fill('#faq-q', '');
    await page.selectOption('#faq-cat', 'Excel');
    await until(async () => (await page.$$eval('.faq-chip', (e) => e.map((x) => x.textContent))).every((c) => c === 'Excel') && (await questions(page)).length === 2, 'the category');
    await page.selectOption('#faq-cat', '');
    await until(async () => (await questions(page)).length === initial.length, 'the whole list again');

    // Add an item whose answer has an image, a link and markup that must not run.
    await page.click('#faq-add');
    await page.fill('#faq-f-question', '画像の質問');
    await page.fill('#faq-f-category', '試験');
    await page.fill('#faq-f-answer', '図です。\n\n![図](figure.png)\n\n[案内](https://example.com/guide)\n\n<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>');
    await page.click('#faq-f-save');
    const added = itemByQuestion(page, '画像の質問');
    await until(() => added.count(), 'the new item');
    await until(async () => ((await added.locator('img[alt="図"]').getAttribute('src')) || '').startsWith('data:image/png;base64,'), 'the image from faq_image');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await added.locator('script').count(), 0);
    assert.deepEqual((await questions(page)).at(-1), '画像の質問');
    // A link opens outside; the page stays.
    const url = page.url();
    await added.locator('a', { hasText: '案内' }).click();
    await until(() => bridge.calls.find((c) => c.op === 'faq_open'), 'faq_open');
    assert.deepEqual(bridge.calls.find((c) => c.op === 'faq_open').args, ['https://example.com/guide']);
    assert.equal(page.url(), url);
    await until(() => existsSync(app.opened), 'the opener');
    assert.equal(readFileSync(app.opened, 'utf8'), 'https://example.com/guide\n');

    // Edit it.
    await added.locator('.faq-edit').click();
    assert.equal(await page.inputValue('#faq-f-question'), '画像の質問');
    await page.fill('#faq-f-answer', '直した回答\n\n![図](figure.png)');
    await page.click('#faq-f-save');
    await until(async () => /直した回答/.test(await added.locator('.faq-answer').textContent()), 'the edited answer');
    const saved = bridge.calls.filter((c) => c.op === 'faq_save').at(-1).args[0];
    assert.equal(typeof saved.id, 'number');

    // Move it up one place, then down again.
    const n = initial.length;
    await added.locator('.faq-up').click();
    await until(async () => (await questions(page))[n - 1] === '画像の質問', 'moved up');
    await added.locator('.faq-down').click();
    await until(async () => (await questions(page))[n] === '画像の質問', 'moved down');
    await added.locator('.faq-down').click();
    await until(() => page.isVisible('#faq-notice.info'), 'the last item cannot go down');

    // Export the category, delete the item, import it back: the image survives.
    const out = join(app.root, 'out.md');
    await page.selectOption('#faq-cat', '試験');
    bridge.answers.push([out]);
    await page.click('#faq-export');
    await until(() => existsSync(out), 'the exported file');
    const md = readFileSync(out, 'utf8');
    assert.match(md, /^# FAQ（Pennoak）\n/);
    assert.match(md, /!\[図\]\(data:image\/png;base64,/);
    assert.equal(bridge.dialogs.at(-1).kind, 'save');
    await page.selectOption('#faq-cat', '');
    await until(async () => (await questions(page)).length === n + 1, 'the whole list');
    await added.locator('.faq-check').check();
    await page.click('#faq-delete');
    await page.click('#faq-confirm-yes');
    await until(async () => !(await questions(page)).includes('画像の質問'), 'deleted');
    bridge.answers.push([out]);
    await page.click('#faq-import');
    await until(async () => (await questions(page)).includes('画像の質問'), 'imported again');
    assert.match(await page.textContent('#faq-notice'), /1件を追加しました/);
    await added.locator('.faq-question').click();
    await until(async () => ((await added.locator('img[alt="図"]').getAttribute('src')) || '').startsWith('data:image/png;base64,'), 'the embedded image');

    // Cancelled import changes nothing and says nothing.
    bridge.answers.push(null);
    await page.click('#faq-import');
    await until(() => bridge.dialogs.length === 3, 'the cancelled dialog');

    // Copy asks for the text of the visible list.
    await page.click('#faq-copy');
    await until(() => bridge.ops().includes('copy_text'), 'copy_text');
    assert.match(bridge.calls.find((c) => c.op === 'copy_text').args[0], /^FAQ（\d+件）\n\n1\. Pennoak はどんなアプリですか/);

    await page.keyboard.press('Escape');
    await until(async () => !(await page.isVisible('#help')), 'closed');
  });
});

test('a failing FAQ call shows its message in the tab; faq_ui.html runs on its own', async () => {
  await withFaq(async ({ bridge, page, app }) => {
    writeFileSync(join(app.here, 'faq.db'), 'not a database'.repeat(100));
    await page.click('#btn-help');
    await until(() => page.isVisible('#faq-notice.error'), 'the error');
    assert.match(await page.textContent('#faq-notice'), /FAQ のデータベースとして読めないファイルです/);
    assert.ok(bridge.ops().includes('faq_list'));
  });
  await withFaq(async ({ page }) => {
    await until(async () => (await questions(page)).length >= 10, 'the list on faq_ui.html');
    const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    assert.match(csp, /default-src 'none'/);
    assert.doesNotMatch(csp, /file:/);
  }, join(INTERNAL, 'faq_ui.html'));
});
