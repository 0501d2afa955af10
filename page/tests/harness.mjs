// Runs the built editor page in headless Chromium with the real pennoak-bridge behind
// window.pennoak.api: every call is relayed as a JSON line, dialogs are answered by the test.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const BUILD = resolve(process.env.PENNOAK_BUILD || join(import.meta.dirname, '..', '..', 'build'));
export const PAGE = join(BUILD, '_internal', 'pennoak_page_v1.html');
// Tests wait for events, never for a time. This bounds only a wait that would never end, far
// above what a busy two-core machine needs, so that a hang names what it waited for.
export const HANG = 180000;

export class Bridge {
  // `exe`: another copy of pennoak-bridge (one in a folder of its own keeps its files there).
  constructor(files = [], env = {}, exe = join(BUILD, 'pennoak-bridge')) {
    this.home = mkdtempSync(join(tmpdir(), 'pennoak_page_test_'));
    this.queue = join(this.home, 'pennoak_queue');
    this.proc = spawn(exe, files, {
      env: { ...process.env, LOCALAPPDATA: this.home, HOME: this.home, GSETTINGS_BACKEND: 'memory', ...env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.next = 1;
    this.pending = new Map();
    this.calls = [];      // {op, args} in the order the page made them
    this.dialogs = [];    // every dialog the bridge asked
    this.answers = [];    // answers for the coming dialogs, in order (a value or a function)
    createInterface({ input: this.proc.stdout }).on('line', (line) => this.#receive(JSON.parse(line)));
  }

  #send(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + '\n');
  }

  #receive(msg) {
    if (msg.dialog) {
      const d = msg.dialog;
      this.dialogs.push(d);
      let a = this.answers.length ? this.answers.shift() : (d.kind === 'confirm' ? false : null);
      if (typeof a === 'function') a = a(d);
      this.#send({ answer_to: d.id, answer: a === undefined ? null : a });
      return;
    }
    const p = this.pending.get(msg.id);
    if (p) {
      this.pending.delete(msg.id);
      p(msg);
    }
  }

  // Answers as the window does: {"result"} or {"error"}; the call's record keeps the answer
  // once it came (`answer`), so a test can wait for a call to end.
  call(op, args) {
    const record = { op, args, answer: undefined };
    this.calls.push(record);
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, (msg) => {
        record.answer = 'error' in msg ? { error: msg.error } : { result: msg.result };
        resolve(record.answer);
      });
      this.#send({ id, op, args });
    });
  }

  ops() {
    return this.calls.map((c) => c.op);
  }

  async close() {
    this.proc.stdin.end();
    await new Promise((r) => this.proc.once('exit', r));
    rmSync(this.home, { recursive: true, force: true });
  }
}

// The page in Chromium with the bridge object the window injects: one promise-returning
// function per operation, the error's message as the rejection.
export async function openPage(bridge, pagePath = PAGE) {
  const browser = await chromium.launch({
    timeout: HANG,
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-file-access-from-files'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: 'ja-JP' });
  context.setDefaultTimeout(HANG);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.exposeBinding('__pennoakRelay', (_source, op, args) => bridge.call(op, args));
  await page.addInitScript(() => {
    const relay = window.__pennoakRelay;
    delete window.__pennoakRelay;  // only the api object can reach the bridge
    const call = (op, args) => relay(op, args).then((a) => {
      if (a && 'error' in a) {
        const e = new Error(a.error.message);
        e.kind = a.error.kind;
        throw e;
      }
      return a.result;
    });
    const api = new Proxy({}, { get: (_t, k) => (k === 'then' || typeof k !== 'string' ? undefined : (...args) => call(k, args)) });
    Object.defineProperty(window, 'pennoak', { value: Object.freeze({ api }), configurable: false, writable: false });
  });
  await page.goto('file://' + pagePath);
  return { browser, page, errors };
}

export async function until(check, what, timeout = HANG) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'pennoak_page_docs_'));
}
