// Bundles the editor page into one self-contained HTML file, with the diagram script beside
// it, and the FAQ page into faq_ui.html: node build.mjs [output folder] (default ../build/_internal).
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, '..', 'build', '_internal'));
export const PAGE_NAME = 'pennoak_page_v1.html';
export const FAQ_PAGE_NAME = 'faq_ui.html';

// One page: the entry bundled into a single inline script under the page's own CSP.
async function bundlePage(entry, template, cssText, loadsDiagrams) {
  const js = await build({
    entryPoints: [entry],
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
  const hash = createHash('sha256').update(script, 'utf8').digest('base64');
  // Only the bundled script runs (and what it loads itself: the diagram script); nothing a
  // document carries can run, load frames or send data anywhere.
  const csp = [
    "default-src 'none'",
    // 'strict-dynamic' lets the bundle load the diagram script; WebKit takes file: for it.
    loadsDiagrams ? `script-src 'sha256-${hash}' 'strict-dynamic' file:` : `script-src 'sha256-${hash}'`,
    "style-src 'unsafe-inline'",
    'img-src data: blob:',
    'font-src data:',
    "connect-src 'none'",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
  return readFileSync(template, 'utf8')
    .replace('%CSP%', csp)
    .replace('/*%CSS%*/', () => cssText)
    .replace('/*%SCRIPT%*/', () => script);
}

const baseCss = readFileSync(join(here, 'src', 'style.css'), 'utf8') + readFileSync(join(here, 'node_modules', 'highlight.js', 'styles', 'github.css'), 'utf8');
const html = await bundlePage(join(here, 'src', 'main.js'), join(here, 'src', 'index.html'), baseCss, true);
// The FAQ page: the same sanitizer and policy, shipped as faq_ui.html for a window of its own.
const faqHtml = await bundlePage(join(here, 'faq_ui', 'main.js'), join(here, 'faq_ui', 'index.html'),
  baseCss + readFileSync(join(here, 'faq_ui', 'page.css'), 'utf8'), false);
mkdirSync(out, { recursive: true });
writeFileSync(join(out, PAGE_NAME), html);
writeFileSync(join(out, FAQ_PAGE_NAME), faqHtml);
copyFileSync(join(here, 'node_modules', 'mermaid', 'dist', 'mermaid.min.js'), join(out, 'mermaid.min.js'));
console.log(`page: ${join(out, PAGE_NAME)} (${(html.length / 1024).toFixed(0)} KiB), ${FAQ_PAGE_NAME} (${(faqHtml.length / 1024).toFixed(0)} KiB)`);
