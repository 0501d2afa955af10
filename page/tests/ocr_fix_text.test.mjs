// The page's own correction gives what the host gives: both read the host's table of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ocrFixText } from '../src/ocr_fix_text.js';

const table = JSON.parse(readFileSync(new URL('../../bridge/tests/ocr_fix_text_cases.json', import.meta.url), 'utf8'));

test('the dictionary is applied as the host applies it', () => {
  for (const c of table.cases) {
    const { text } = ocrFixText(c.in, c.rows);
    if ('out' in c) {
      assert.equal(text, c.out, c.why ?? c.in);
    } else {
      assert.equal(text.length, c.out_length, c.why);
      assert.ok(text.endsWith(c.ends_with), c.why);
    }
  }
});
