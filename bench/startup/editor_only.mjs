// Writes editor_only.html: a page holding nothing but the editor component the page is built on
// (CodeMirror's view and state, its basic commands and history, line numbers), opened on the
// benchmark's text, that posts to the bare window at the first animation frame after the editor
// is made: what any page with this editor costs before anything of ours.
//   node bench/startup/editor_only.mjs <page folder with node_modules> <text file> <out.html>
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [pageDir, textFile, out] = process.argv.slice(2).map((a) => resolve(a));
const { build } = createRequire(join(pageDir, 'package.json'))('esbuild');
const entry = `
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, drawSelection, highlightActiveLine } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
const view = new EditorView({
  state: EditorState.create({ doc: ${JSON.stringify(readFileSync(textFile, 'utf8'))},
    extensions: [lineNumbers(), history(), drawSelection(), highlightActiveLine(), keymap.of([...defaultKeymap, ...historyKeymap])] }),
  parent: document.body,
});
view.focus();
requestAnimationFrame(() => window.webkit.messageHandlers.frame.postMessage(1));
`;
const js = (await build({ stdin: { contents: entry, resolveDir: pageDir }, bundle: true, minify: true, format: 'iife', write: false })).outputFiles[0].text;
writeFileSync(out, `<!DOCTYPE html><html lang="ja"><head><meta charset="utf-8"><title>editor</title></head><body><script>${js.replace(/<\/(script)/gi, '<\\/$1')}</script></body></html>`);
