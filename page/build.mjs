// Bundles the editor page into one self-contained HTML file, with the diagram script beside
// it: node build.mjs [output folder] (default ../build/_internal).
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, '..', 'build', '_internal'));
export const PAGE_NAME = 'pennoak_page_v1.html';

const js = await build({
  entryPoints: [join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome110', 'safari16'],
  charset: 'utf8',
  legalComments: 'none',
  write: false,
  loader: { '.css': 'text' },
});
// Inline script text must not close its own element.
const script = js.outputFiles[0].text.replace(/<\/(script)/gi, '<\\/$1');
const css = readFileSync(join(here, 'src', 'style.css'), 'utf8') + readFileSync(join(here, 'node_modules', 'highlight.js', 'styles', 'github.css'), 'utf8');
const hash = createHash('sha256').update(script, 'utf8').digest('base64');
// Only the bundled script runs (and what it loads itself: the diagram script); nothing a
// document carries can run, load frames or send data anywhere.
const csp = [
  "default-src 'none'",
  // 'strict-dynamic' lets the bundle load the diagram script; WebKit takes file: for it.
  `script-src 'sha256-${hash}' 'strict-dynamic' file:`,
  "style-src 'unsafe-inline'",
  'img-src data: blob:',
  'font-src data:',
  "connect-src 'none'",
  "frame-src 'none'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
const html = readFileSync(join(here, 'src', 'index.html'), 'utf8')
  .replace('%CSP%', csp)
  .replace('/*%CSS%*/', () => css)
  .replace('/*%SCRIPT%*/', () => script);
mkdirSync(out, { recursive: true });
writeFileSync(join(out, PAGE_NAME), html);
copyFileSync(join(here, 'node_modules', 'mermaid', 'dist', 'mermaid.min.js'), join(out, 'mermaid.min.js'));
console.log(`page: ${join(out, PAGE_NAME)} (${(html.length / 1024).toFixed(0)} KiB)`);
