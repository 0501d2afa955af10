// Documents written to attack the page: they must not run script, must not make the bridge
// read files that are not images, and must not take over the page's own dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { Bridge, openPage, until, tempDir } from './harness.mjs';

const SOURCE = resolve(process.env.PENNOAK_SOURCE || join(import.meta.dirname, '..', '..'));
const RUN = "pennoak.api.log('pwned',0,'');document.title='pwned'";
const IMAGE_NAME = /\.(png|jpe?g|jpe|gif|bmp|webp|svg|ico|tiff?|avif|heic)$/i;

function hostileDocument(dir, key) {
  return `# 文書

<div id="modal" name="modal"><h2 id="modal-title"></h2><pre id="modal-text"></pre><div id="modal-buttons"></div></div>
<div id="toasts"></div><div id="tabs"></div><div id="editor"></div><span id="st-path">偽</span>
<img name="pennoak" src="ok.png" alt="名前付き"><form name="docs"></form>
<a id="inner" href="#modal">内部リンク</a>

<img src="${key}" width="0" height="0">
<img src="../secret/id_rsa" width="0" height="0">
<img src="file://${key}">
<img src="file:///etc/hostname">
<img src="/proc/self/environ">
<img src="disguised.png">
<img src="pipe.png">
<img src="linked.png">
<img src="ok.png" alt="本物">

[md link](javascript:${RUN.replace(/[()]/g, '')})
![md image](javascript:alert)

\`\`\`mermaid
%%{init: {"securityLevel": "loose", "flowchart": {"htmlLabels": true}}}%%
flowchart TD
  A["<img src=x onerror=${RUN.replace(/'/g, '#quot;').replace(/"/g, '')}>"] --> B["<b onmouseover=alert(1)>b</b>"]
  click A callback "${RUN.replace(/"/g, '')}"
  click B href "javascript:${RUN.replace(/"/g, '')}"
\`\`\`

<script>${RUN}</script>

<img src=x onerror="${RUN}">

<svg><script>${RUN}</script><animate onbegin="${RUN}" attributeName="x" dur="1s"/></svg>

<svg onload="${RUN}"></svg>

<details open ontoggle="${RUN}">x</details>

<iframe srcdoc="<script>${RUN}</script>"></iframe>

<iframe src="javascript:${RUN}"></iframe>

<a id="js" href="javascript:${RUN}">js</a>

<a id="js2" href="jav&#x09;ascript:${RUN}">js2</a>

<a id="data" href="data:text/html,<script>${RUN}</script>">data</a>

<math><mtext><table><mglyph><style><img src=x onerror="${RUN}"></style></mglyph></table></mtext></math>

<form><button formaction="javascript:${RUN}">b</button></form>

<object data="javascript:${RUN}"></object>

<embed src="javascript:${RUN}">

<meta http-equiv="refresh" content="0;url=javascript:${RUN}">

<base href="javascript:${RUN}//">

<noscript><p title="</noscript><img src=x onerror=${RUN}>"></noscript>

<template><script>${RUN}</script></template>

<video><source onerror="${RUN}"></video>

最後の段落
`;
}

test('a hostile document runs no script, reads no non-image and leaves the dialogs to the page', async () => {
  const dir = tempDir();
  const secret = join(dir, '..', 'secret');
  mkdirSync(join(dir, 'docs'));
  mkdirSync(secret, { recursive: true });
  const key = join(secret, 'id_rsa');
  const KEY_TEXT = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAAtopsecret\n';
  writeFileSync(key, KEY_TEXT);
  const docs = join(dir, 'docs');
  copyFileSync(join(SOURCE, 'html2docx', 'tests', 'fixtures', 'wide400.png'), join(docs, 'ok.png'));
  writeFileSync(join(docs, 'disguised.png'), KEY_TEXT);
  symlinkSync(key, join(docs, 'linked.png'));
  execFileSync('mkfifo', [join(docs, 'pipe.png')]);
  const doc = join(docs, 'hostile.md');
  writeFileSync(doc, hostileDocument(docs, key));

  const bridge = new Bridge([doc]);
  const { browser, page, errors } = await openPage(bridge);
  try {
    await until(() => page.$('#preview img[alt="本物"][src^="data:image/png;base64,"]'), 'the real image');
    await until(() => page.$('#preview .diagram, #preview .diagram-error'), 'the diagram');
    assert.match(await page.textContent('#preview'), /最後の段落/);

    // Only image names were asked for, and only the real image came back.
    const asked = bridge.calls.filter((c) => c.op === 'image_data_uri').flatMap((c) => c.args[0]);
    assert.ok(asked.length > 0);
    for (const p of asked) assert.match(p, IMAGE_NAME, `asked for ${p}`);
    const shown = await page.$$eval('#preview img[src^="data:"]', (els) => els.map((e) => e.getAttribute('alt') || ''));
    assert.deepEqual(shown, ["名前付き", "本物"]);

    // The document's ids and names carry a prefix; the page's own elements are untouched.
    assert.equal(await page.$$eval('#preview [id="modal"], #preview [name="modal"]', (els) => els.length), 0);
    assert.equal(await page.textContent('body > footer #st-path'), doc);
    await page.click('#preview #user-content-inner');
    for (const id of ['#user-content-js', '#user-content-js2', '#user-content-data']) await page.click(`#preview ${id}`);
    await page.hover('#preview .diagram').catch(() => {});
    await page.click('#preview .diagram').catch(() => {});

    // The page's dialog and messages show in its own containers.
    // (F1 opens the help screen; an unsaved tab's reload asks through the page's dialog.)
    await page.click('.cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('x');
    await until(() => page.$('#tabs .tab.dirty'), 'the dirty mark');
    await page.click('#btn-reload');
    await until(() => page.isVisible('body > #modal'), 'the page\'s own dialog');
    assert.match(await page.textContent('body > #modal #modal-text'), /読み直しますか/);
    assert.equal(await page.$$eval('#preview pre', (els) => els.filter((e) => e.textContent.includes('読み直しますか')).length), 0);
    await page.click('body > #modal #modal-buttons button');  // キャンセル: the edit stays

    const out = join(dir, 'exported.html');
    bridge.answers.push([out]);
    await page.click('#btn-html');
    await until(() => page.$('body > #toasts .toast'), 'the export message among the page\'s toasts');
    await until(() => existsSync(out), 'the exported file');
    const html = readFileSync(out, 'utf8');
    assert.ok(!html.includes(Buffer.from(KEY_TEXT).toString('base64').slice(0, 24)), 'no key in the export');
    assert.ok(!html.includes('topsecret'));
    assert.match(html, /<img[^>]*src="data:image\/png;base64,/);

    // Nothing the document carried ran.
    assert.notEqual(await page.title(), 'pwned');
    assert.deepEqual(bridge.calls.filter((c) => c.op === 'log' && JSON.stringify(c.args).includes('pwned')), []);
    assert.deepEqual(errors, [], 'no script errors in the page');
  } finally {
    await browser.close();
    await bridge.close();
  }
});
