// The inquiry form of the help screen in headless Chromium with the real pennoak-bridge and
// its feedback component: two screen captures sent to a local SMTP server and a local
// webhook with a local copy kept, a webhook that refuses (the draft stays), and a machine
// with nothing set up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect, createServer as netServer } from 'node:net';
import { join } from 'node:path';
import { BUILD, Bridge, openPage, until, tempDir } from './harness.mjs';

function appCopy(ini) {
  const root = tempDir();
  const here = join(root, 'app');
  mkdirSync(join(here, '_internal'), { recursive: true });
  copyFileSync(join(BUILD, 'pennoak-bridge'), join(here, 'pennoak-bridge'));
  chmodSync(join(here, 'pennoak-bridge'), 0o755);
  copyFileSync(join(BUILD, '_internal', 'feedback.so'), join(here, '_internal', 'feedback.so'));
  if (ini !== undefined) writeFileSync(join(here, 'feedback.ini'), ini);
  return { root, here };
}

const freePort = () => new Promise((resolve) => {
  const s = netServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// A private X display for the captures; its number comes back on the pipe when it is ready.
async function xvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '400x300x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  await new Promise((resolve, reject) => {
    proc.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(); });
    proc.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return { display: ':' + text.trim(), stop: () => proc.kill() };
}

// aiosmtpd writing each message into a Maildir; ready once it takes connections.
async function smtp(dir) {
  const port = await freePort();
  const proc = spawn('/usr/bin/python3', ['-m', 'aiosmtpd', '-n', '-l', `127.0.0.1:${port}`, '-c', 'aiosmtpd.handlers.Mailbox', dir], { stdio: 'ignore' });
  await until(() => new Promise((resolve) => {
    const c = connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
    c.on('error', () => resolve(false));
  }), 'the SMTP server');
  const messages = () => (existsSync(join(dir, 'new')) ? readdirSync(join(dir, 'new')).map((f) => readFileSync(join(dir, 'new', f), 'latin1')) : []);
  return { port, messages, stop: () => proc.kill() };
}

async function webhook() {
  const posts = [];
  const hook = { status: 200, posts };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => { posts.push(JSON.parse(body)); res.writeHead(hook.status); res.end(hook.status === 200 ? '1' : 'bad card'); });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  hook.port = server.address().port;
  hook.stop = () => server.close();
  return hook;
}

async function openForm(bridge) {
  const opened = await openPage(bridge);
  const { page } = opened;
  await page.keyboard.press('F1');
  await until(() => page.isVisible('#help'), 'the help screen');
  await page.click('.help-tab[data-page="feedback"]');
  await until(() => bridge.ops().includes('fb_info'), 'fb_info');
  await until(async () => (await page.$$eval('#fb-kind option', (o) => o.length)) === 3, 'the kinds');
  return opened;
}

test('a report with two captures goes to the SMTP server and the webhook; a refusal keeps the draft', async () => {
  const x = await xvfb();
  const hook = await webhook();
  const root = tempDir();
  const mail = await smtp(join(root, 'maildir'));
  const app = appCopy(`[settings]\nmail_method = smtp\nmail_to = desk@example.com\nsmtp_server = 127.0.0.1\nsmtp_port = ${mail.port}\n`
    + `teams_url = http://127.0.0.1:${hook.port}/hook/SECRET\nteams_format = text\nsave_dir = ${join(root, 'copies')}\n`);
  const bridge = new Bridge([], { DISPLAY: x.display }, join(app.here, 'pennoak-bridge'));
  const { browser, page, errors } = await openForm(bridge);
  try {
    assert.match(await page.inputValue('#fb-body'), /^＜どの場面ですか＞\n/);
    await page.selectOption('#fb-kind', '不具合');
    assert.match(await page.inputValue('#fb-body'), /^＜事象＞/, 'an untouched body follows the kind');
    assert.equal(await page.isChecked('#fb-to-mail'), true);
    assert.equal(await page.isChecked('#fb-to-teams'), true);
    assert.match(await page.textContent('#fb-teams-label'), new RegExp(`127\\.0\\.0\\.1:${hook.port}`));
    assert.ok(!(await page.content()).includes('SECRET'), 'the page never sees the whole webhook address');
    assert.equal(await page.isHidden('#fb-notice'), true);

    await page.click('#fb-cap-screen');
    await until(async () => (await page.$$('.fb-thumb')).length === 1, 'the first capture');
    await page.click('#fb-cap-window');
    await until(async () => (await page.$$('.fb-thumb')).length === 2, 'the second capture');
    assert.match(await page.textContent('#fb-status'), /画面を取り込みました（400×300）/);

    // Without a title nothing is sent and nothing is lost.
    await page.fill('#fb-body', '保存すると止まります');
    await page.click('#fb-send');
    await until(async () => (await page.textContent('#fb-message')) === '標題を入れてください', 'the title check');
    assert.equal(mail.messages().length, 0);

    // The webhook refuses: mail goes, the form keeps everything for another try.
    hook.status = 400;
    await page.fill('#fb-title', '保存で止まる');
    await page.click('#fb-send');
    await until(() => page.isVisible('.fb-route[data-route="Teams"]'), 'the result per destination');
    assert.match(await page.textContent('.fb-route[data-route="Teams"]'), /失敗[\s\S]*HTTP 400）bad card/);
    assert.match(await page.textContent('.fb-route[data-route="メール"]'), /済み/);
    assert.equal(await page.inputValue('#fb-title'), '保存で止まる');
    assert.equal(await page.inputValue('#fb-body'), '保存すると止まります');
    assert.equal((await page.$$('.fb-thumb')).length, 2);

    hook.status = 200;
    await page.click('#fb-send');
    await until(async () => (await page.getAttribute('#fb-message', 'class')) === 'ok', 'a full success');
    const text = await page.textContent('#fb-message');
    assert.match(text, /メールを送信しました（desk@example.com）\nTeams へ投稿しました（text）\n控え: /);
    assert.equal(await page.inputValue('#fb-title'), '', 'a sent report clears the form');

    const sent = mail.messages();
    assert.equal(sent.length, 2);
    assert.equal((sent[1].match(/Content-Disposition: attachment/g) || []).length, 2);
    assert.equal(hook.posts.length, 2);
    assert.match(hook.posts[1].text, /保存すると止まります\n\n（画像 2 枚はメールに添付しています）$/);
    // Two sends: one copy folder each (the second gets "_2" when both fell in the same second),
    // each marked as ours so that pruning never takes a folder of the user's.
    const copies = readdirSync(join(root, 'copies')).sort();
    assert.equal(copies.length, 2, copies.join(','));
    assert.deepEqual(readdirSync(join(root, 'copies', copies.at(-1))).sort().map((f) => f.replace(/\d{8}_\d{6}/, 'T')),
      ['.feedback_copy', '01_画面_T.png', '02_画面_T.png', '本文.txt']);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await bridge.close();
    mail.stop();
    hook.stop();
    x.stop();
  }
});

test('with nothing set up the form says so and points at the settings file', async () => {
  const app = appCopy();
  const bridge = new Bridge([], { DISPLAY: ':9999' }, join(app.here, 'pennoak-bridge'));
  const { browser, page, errors } = await openForm(bridge);
  try {
    const notice = await page.textContent('#fb-notice');
    assert.match(notice, /送り先が設定されていません/);
    assert.match(notice, /宛先（mail_to）が未設定です/);
    assert.ok(notice.includes(join(app.here, 'feedback.ini')), notice);
    assert.equal(await page.isDisabled('#fb-to-mail'), true);
    assert.equal(await page.isDisabled('#fb-to-teams'), true);
    await page.fill('#fb-title', 't');
    await page.click('#fb-send');
    await until(async () => (await page.textContent('#fb-message')) === '送り先が選ばれていません', 'the refusal');
    await page.click('#fb-cap-screen');
    await until(async () => /画面を取り込めませんでした/.test(await page.textContent('#fb-status')), 'no display');
    assert.equal(await page.inputValue('#fb-title'), 't');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await bridge.close();
  }
});
