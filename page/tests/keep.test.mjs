import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, readdirSync, existsSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { Bridge, openPage, until, tempDir } from './harness.mjs';

// The editor's lines as shown (an empty last line adds no line feed of its own here).
const editorText = (page) => page.evaluate(() => document.querySelector('.cm-content').innerText.replace(/\n+$/, ''));
// What the page does when the window comes back to the front: check the open files now.
const refocus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

async function withPage(files, env, body) {
  const bridge = new Bridge(files, env);
  const { browser, page, errors } = await openPage(bridge);
  try {
    await body({ bridge, page });
    assert.deepEqual(errors, [], 'no script errors in the page');
  } finally {
    await browser.close();
    await bridge.close();
  }
}

test('a clean tab takes the new text keeping its place; an edited one gets the bar, a diff and the choice', async () => {
  const dir = tempDir();
  const a = join(dir, 'a.md');
  writeFileSync(a, 'one\ntwo\nthree\nfour\n');
  await withPage([a], {}, async ({ page }) => {
    await until(async () => (await editorText(page)).includes('four'), 'the tab');
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    writeFileSync(a, 'one\ntwo\nthree\nfour\nfive from outside\n');
    await refocus(page);
    await until(async () => (await editorText(page)).includes('five from outside'), 'the new text');
    assert.match(await page.textContent('#toasts'), /ほかで変更されたため読み込み直しました/);
    assert.match(await page.textContent('#st-pos'), /^3 行/);
    assert.equal(await page.$('#tabs .tab.dirty'), null);

    // Edited here, changed there: nothing is replaced, the bar asks.
    await page.keyboard.type('MINE');
    writeFileSync(a, 'theirs\n');
    await refocus(page);
    await until(() => page.isVisible('#disk-bar'), 'the bar');
    assert.match(await page.textContent('#disk-bar'), /このファイルはほかで変更されています/);
    assert.match(await editorText(page), /MINE/);
    await page.click('#disk-diff');
    await until(() => page.isVisible('#modal'), 'the difference');
    const diff = await page.textContent('#modal-text');
    assert.match(diff, /− theirs/);
    assert.match(diff, /＋ MINEthree/);  // typed where the cursor stayed: the start of line 3
    await page.click('#modal-buttons button');
    // Keeping my version makes the outside one what my edits stand against: saving writes.
    await page.click('#disk-keep');
    assert.equal(await page.isVisible('#disk-bar'), false);
    await page.keyboard.press('Control+s');
    await until(() => readFileSync(a, 'utf8').includes('MINE'), 'the save');

    // Edited again and changed there again: Ctrl+S asks and writes nothing until answered.
    await page.click('.cm-content');
    await page.keyboard.type('AGAIN');
    writeFileSync(a, 'theirs again\n');
    await page.keyboard.press('Control+s');
    await until(async () => (await page.textContent('#modal-text')) === 'ほかで変更されています。上書きしますか？' && page.isVisible('#modal'), 'the question');
    assert.equal(readFileSync(a, 'utf8'), 'theirs again\n');
    assert.deepEqual(await page.$$eval('#modal-buttons button', (b) => b.map((x) => x.textContent)), ['やめる', '読み込み直す', '上書き']);
    // Typing on after Ctrl+S answers the question with its focused button: never 上書き.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'やめる');
    await page.keyboard.type(' ');
    await until(async () => !(await page.isVisible('#modal')), 'the question answered');
    assert.equal(readFileSync(a, 'utf8'), 'theirs again\n');
    await page.keyboard.press('Control+s');
    await until(() => page.isVisible('#modal'), 'the question again');
    await page.click('#modal-buttons button:has-text("読み込み直す")');
    await until(async () => (await editorText(page)) === 'theirs again', 'the file read again');
    assert.equal(readFileSync(a, 'utf8'), 'theirs again\n');

    // Deleted: the tab is marked and keeps its text.
    unlinkSync(a);
    await refocus(page);
    await until(() => page.$('#tabs .tab.gone'), 'the mark of a file that is gone');
    assert.equal(await editorText(page), 'theirs again');
  });
});

// A page that typed `words` at the end of a.md ("base\n") and ended with its copy kept.
async function leaveCopy(words) {
  const dir = tempDir();
  const state = join(dir, 'state');
  const folder = join(state, 'pennoak', 'recovery');
  const a = join(dir, 'a.md');
  writeFileSync(a, 'base\n');
  const env = { XDG_STATE_HOME: state };
  await withPage([a], env, async ({ page }) => {
    await until(async () => (await editorText(page)).includes('base'), 'the tab');
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(words);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));  // losing the focus writes at once
    await until(() => existsSync(folder) && readdirSync(folder).some((n) => n.endsWith('.rec')), 'the copy');
  });
  return { a, env, folder };
}

test('unsaved text is kept beside the typing and offered by the next page; restoring writes nothing', async () => {
  const { a, env, folder } = await leaveCopy('未保存');
  // That bridge has ended: its copy belongs to a window no longer running.
  await withPage([], env, async ({ page }) => {
    await until(() => page.isVisible('#recovery-offer'), 'the offer');
    assert.match(await page.textContent('#recovery-offer'), /前回保存されなかった変更があります.*a\.md/s);
    await page.click('#recovery-all');
    await until(async () => (await editorText(page)) === 'base\n未保存', 'the restored tab');
    assert.ok(await page.$('#tabs .tab.dirty'), 'restored as unsaved');
    assert.equal(readFileSync(a, 'utf8'), 'base\n');
    assert.equal(readdirSync(folder).filter((n) => n.endsWith('.rec')).length, 1, 'the copy stays until saved');
    await page.keyboard.press('Control+s');
    await until(() => readFileSync(a, 'utf8') === 'base\n未保存', 'the save');
    await until(() => readdirSync(folder).length === 0, 'the copy removed');
  });
});

test('a copy restored while its file was away is checked against the file that comes back, on save and meanwhile', async () => {
  const { a, env } = await leaveCopy('mine');
  unlinkSync(a);
  await withPage([], env, async ({ page }) => {
    await until(() => page.isVisible('#recovery-offer'), 'the offer');
    await page.click('#recovery-all');
    await until(() => page.$('#tabs .tab.gone.dirty'), 'the restored tab, its file gone');
    // Back with someone else's content: saving asks as for any change made elsewhere.
    writeFileSync(a, 'colleague\n');
    await page.keyboard.press('Control+s');
    await until(async () => (await page.textContent('#modal-text')) === 'ほかで変更されています。上書きしますか？' && page.isVisible('#modal'), 'the question');
    await page.click('#modal-buttons button:has-text("やめる")');
    assert.equal(readFileSync(a, 'utf8'), 'colleague\n');
    // The checks notice it too: the tab is no longer marked gone and shows the bar.
    await refocus(page);
    await until(() => page.isVisible('#disk-bar'), 'the bar');
    assert.equal(await page.$('#tabs .tab.gone'), null);
    // Gone again: written back only when asked.
    unlinkSync(a);
    await page.keyboard.press('Control+s');
    await until(async () => /見つかりません/.test(await page.textContent('#modal-text')) && page.isVisible('#modal'), 'the question of a gone file');
    await page.click('#modal-buttons button:has-text("書き戻す")');
    await until(() => existsSync(a) && readFileSync(a, 'utf8') === 'base\nmine', 'the file written back');
  });
});

test('reading the file again drops the copy of the dropped edits, and later edits are kept, pausing or not', async () => {
  const dir = tempDir();
  const folder = join(dir, 'state', 'pennoak', 'recovery');
  const a = join(dir, 'a.md');
  writeFileSync(a, 'base\n');
  const copies = () => (existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith('.rec')) : []);
  const copied = () => copies().map((n) => readFileSync(join(folder, n), 'utf8').split('\n').slice(1).join('\n'));
  await withPage([a], { XDG_STATE_HOME: join(dir, 'state') }, async ({ page }) => {
    await until(async () => (await editorText(page)).includes('base'), 'the tab');
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('abc');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => copied()[0] === 'base\nabc', 'the copy of abc');
    writeFileSync(a, 'theirs\n');
    await refocus(page);
    await until(() => page.isVisible('#disk-bar'), 'the bar');
    await page.click('#disk-reload');
    await until(async () => (await editorText(page)) === 'theirs', 'the file read again');
    await until(() => copies().length === 0, 'the copy of the dropped edits removed');
    // As many edits as before: a new document, kept all the same.
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('xyz');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => copied()[0] === 'theirs\nxyz', 'the copy of the new edits');
    // Typing that never pauses for long is kept all the same (the page's time stands still
    // between the keys here, and moves 2 s at a time).
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    for (let k = 0; k < 8 && copied()[0] === 'theirs\nxyz'; k += 1) {
      await page.keyboard.type(String(k));
      await page.clock.runFor(2000);
    }
    await until(() => copied()[0] !== 'theirs\nxyz', 'a copy while typing goes on');
  });
});
