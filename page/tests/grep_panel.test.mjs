// The folder search panel through the page in Chromium with the real pennoak-bridge, run as a
// copy in a folder of its own (its search caches stay there) with an OCR engine that takes
// a second per image, so a search lasts long enough to be watched and stopped.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const REAL = resolve(process.env.PENNOAK_BUILD || join(import.meta.dirname, '..', '..', 'build'));
const SOURCE = resolve(process.env.PENNOAK_SOURCE || join(import.meta.dirname, '..', '..'));
const APP = mkdtempSync(join(tmpdir(), 'pennoak_grep_app_'));
copyFileSync(join(REAL, 'pennoak-bridge'), join(APP, 'pennoak-bridge'));
copyFileSync(join(REAL, 'tests', 'ocr_win_slow', 'ocr_win.so'), join(APP, 'ocr_win.so'));
mkdirSync(join(APP, '_internal'));
for (const f of readdirSync(join(REAL, '_internal'))) symlinkSync(join(REAL, '_internal', f), join(APP, '_internal', f));
process.env.PENNOAK_BUILD = APP;
const { Bridge, openPage, until, tempDir } = await import('./harness.mjs');
after(() => rmSync(APP, { recursive: true, force: true }));

function folderWithImages(n) {
  const dir = tempDir();
  writeFileSync(join(dir, 'a.md'), '一行目\n二行目に請求書 \u{1F600} 請求\n三行目\n', 'utf8');
  mkdirSync(join(dir, 'sub'));
  writeFileSync(join(dir, 'sub', 'b.txt'), 'nothing here\n', 'utf8');
  writeFileSync(join(dir, 'bad.xlsx'), 'not a workbook', 'utf8');
  for (let i = 0; i < n; i += 1) copyFileSync(join(SOURCE, 'ocr_win', 'tests', 'fixtures', 'small.png'), join(dir, `img${i}.png`));
  return dir;
}

async function withPage(env, body) {
  const bridge = new Bridge([], env);
  const { browser, page, errors } = await openPage(bridge);
  try {
    await until(() => page.$('#btn-grep:not([disabled])'), 'the page');
    await body({ bridge, page });
    assert.deepEqual(errors, [], 'no script errors in the page');
  } finally {
    await browser.close();
    await bridge.close();
  }
}

async function startSearch(page, folder, pattern) {
  await page.click('#btn-grep');
  await until(() => page.isVisible('#grep-panel'), 'the panel');
  await page.fill('#grep-folder', folder);
  await page.fill('#grep-pattern', pattern);
  await page.press('#grep-pattern', 'Enter');
  // Three new images are estimated above a few seconds: the page asks first.
  await until(() => page.isVisible('#modal'), 'the estimate');
  const text = await page.textContent('#modal-text');
  await page.click('#modal-buttons button.primary');
  return text;
}

test('a search shows its estimate and live progress; a hit opens its file at its line', async () => {
  const dir = folderWithImages(3);
  await withPage({ PENNOAK_TEST_OCR_DELAY: '1' }, async ({ bridge, page }) => {
    const estimate = await startSearch(page, dir, '請求');
    assert.match(estimate, /6 ファイル（テキスト 2・Excel 1・画像（初めて読む） 3）/);
    // Progress and the stop button are read in one look: the search may end right after.
    const shown = await until(() => page.evaluate(() => {
      const visible = (id) => { const e = document.getElementById(id); return !!e && e.getClientRects().length > 0; };
      const t = document.querySelector('#grep-progress span')?.textContent || '';
      return visible('grep-progress') && /^[1-5] \/ 6 ファイル・経過/.test(t) ? { t, stop: visible('grep-stop') } : null;
    }), 'progress with files done');
    assert.match(shown.t, /残り約/);
    assert.ok(shown.stop);
    await until(() => page.$('.grep-hit'), 'the hits');
    assert.ok(bridge.ops().filter((o) => o === 'grep_progress').length >= 1);
    assert.equal(await page.textContent('.grep-group .grep-rel'), 'a.md');
    assert.deepEqual(await page.$$eval('.grep-group:first-child .grep-hit mark', (m) => m.map((e) => e.textContent)), ['請求', '請求']);
    await page.click('#grep-skipped summary');
    assert.match(await page.textContent('#grep-skipped'), /bad\.xlsx（Excel として読めない: /);
    await page.click('.grep-hit');
    await until(async () => (await page.textContent('#st-pos')).startsWith('2 行'), 'line 2 selected');
    assert.equal(await page.textContent('#tabs .tab.active .tab-name'), 'a.md');
    assert.ok(await page.isHidden('#grep-panel'));
    // Escape closes the panel again.
    await page.click('#btn-grep');
    await until(() => page.isVisible('#grep-panel'), 'the panel again');
    await page.keyboard.press('Escape');
    await until(() => page.isHidden('#grep-panel'), 'the panel closed');
  });
});

test('the stop button ends a long search with what it found', async () => {
  const dir = folderWithImages(20);
  await withPage({ PENNOAK_TEST_OCR_DELAY: '0.5' }, async ({ page }) => {
    await startSearch(page, dir, '請求');
    await until(async () => /^[1-9]\d* \/ 23 ファイル/.test(await page.textContent('#grep-progress span')), 'progress');
    await page.click('#grep-stop');
    await until(() => page.isVisible('#grep-stopped'), 'the stopped notice');
    assert.match(await page.textContent('#grep-stopped'), /途中で止めました/);
    assert.equal(await page.textContent('.grep-group .grep-rel'), 'a.md');
  });
});
