// Bundles the editor page and the FAQ page:
//   node build.mjs [output folder] [--single]      (default folder ../build/_internal)
// The editor page is pennoak_page_v1.html with what its first drawing needs inline; the
// parts it loads later (the preview's renderer, the panels, the exports) are script files
// beside it, named after the page and their content, and the diagram script mermaid.min.js.
// --single puts every part inline as well: one self-contained file, as a replacement page
// beside the program may be. faq_ui.html is always one file.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const single = args.includes('--single');
const out = resolve(args.find((a) => !a.startsWith('--')) || join(here, '..', 'build', '_internal'));
export const PAGE_NAME = 'pennoak_page_v1.html';
export const FAQ_PAGE_NAME = 'faq_ui.html';
const src = (f) => join(here, 'src', f);

// The parts in the order they may be loaded: `owns` are the modules only that part carries
// (another bundle reaches them through the part, never by a copy of its own).
const PARTS = [
  { name: 'language', owns: [], needs: [] },
  { name: 'preview', owns: ['preview.js', 'preview_blocks.js', 'preview_live.js'], needs: [] },
  { name: 'help', owns: ['help.js', 'faq_ui.js', 'feedback.js'], needs: ['preview'] },
  { name: 'exports', owns: ['export_word.js', 'export_excel.js'], needs: ['preview'] },
  { name: 'grep', owns: ['grep_panel.js'], needs: [] },
  { name: 'ocr', owns: ['ocr_fix.js'], needs: [] },
];
const owner = new Map(PARTS.flatMap((p) => p.owns.map((f) => [src(f), p.name])));

// The editor's modules live in the first-drawing bundle, which defines them as the part
// "codemirror"; a part that uses them (the editor's language) takes them from there.
const SHARED = ['@codemirror/state', '@codemirror/view', '@codemirror/language', '@lezer/common', '@lezer/highlight'];

// A module owned by another part becomes that part's exports, read when the importing
// module runs (its part's `needs` are loaded first). The first-drawing bundle may not import
// one at all: it asks for the part with part().
function partsPlugin(self) {
  return {
    name: 'pennoak-parts',
    setup(b) {
      if (self) {
        b.onResolve({ filter: /^@(codemirror|lezer)\// }, (a) => {
          if (SHARED.includes(a.path)) return { path: a.path, namespace: 'pennoak-shared' };
          if (/^@codemirror\/(commands|search)$/.test(a.path)) return { errors: [{ text: `${a.path} is the editor's own: add it to SHARED` }] };
          return undefined;
        });
        b.onLoad({ filter: /.*/, namespace: 'pennoak-shared' }, (a) => ({
          contents: `module.exports = globalThis.__pennoakParts.codemirror[${JSON.stringify(a.path)}];`,
          loader: 'js',
        }));
      }
      b.onResolve({ filter: /^\.\.?\// }, (a) => {
        const path = resolve(a.resolveDir, a.path);
        const name = owner.get(path);
        if (!name || name === self) return undefined;
        if (!self) return { errors: [{ text: `${a.path} belongs to the part "${name}": load it with part('${name}')` }] };
        const needs = PARTS.find((p) => p.name === self).needs;
        if (!needs.includes(name)) return { errors: [{ text: `the part "${self}" uses "${name}" without needing it` }] };
        return { path: name, namespace: 'pennoak-part' };
      });
      b.onLoad({ filter: /.*/, namespace: 'pennoak-part' }, (a) => ({
        contents: `module.exports = globalThis.__pennoakParts[${JSON.stringify(a.path)}];`,
        loader: 'js',
      }));
    },
  };
}

async function bundle(entry, { plugins = [], define = {}, banner = '' } = {}) {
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
    plugins,
    define,
    banner: { js: banner },
  });
  return js.outputFiles[0].text;
}

// One page under its own CSP: the inline script runs by its hash; what it loads itself (the
// parts, the diagram script) runs through 'strict-dynamic'. Nothing a document carries can
// run, load frames or send data anywhere.
function page(template, cssText, js, loadsScripts) {
  // Inline script text must not close its own element.
  const script = js.replace(/<\/(script)/gi, '<\\/$1');
  const hash = createHash('sha256').update(script, 'utf8').digest('base64');
  const csp = [
    "default-src 'none'",
    // WebKit takes file: for the scripts the page loads; 'strict-dynamic' is what allows them.
    loadsScripts ? `script-src 'sha256-${hash}' 'strict-dynamic' file:` : `script-src 'sha256-${hash}'`,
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

const baseCss = readFileSync(src('style.css'), 'utf8') + readFileSync(join(here, 'node_modules', 'highlight.js', 'styles', 'github.css'), 'utf8');
const stem = PAGE_NAME.replace(/\.html$/, '');

const partCode = [];
for (const p of PARTS) partCode.push({ ...p, js: await bundle(src(join('parts', `${p.name}.js`)), { plugins: [partsPlugin(p.name)] }) });
const files = Object.fromEntries(partCode.map((p) => [p.name, {
  file: `${stem}.${p.name}-${createHash('sha256').update(p.js).digest('hex').slice(0, 10)}.js`,
  needs: p.needs,
}]));
const main = await bundle(src('main.js'), {
  plugins: [partsPlugin(null)],
  define: { PENNOAK_PARTS: JSON.stringify(single ? {} : files) },
  banner: "performance.mark('pennoak-script');",
});
// A single file runs the first-drawing code first (it defines the editor's modules and starts
// only once the document is loaded), then the parts in their order.
const html = page(src('index.html'), baseCss, single ? [main, ...partCode.map((p) => p.js)].join('\n') : main, true);

// The FAQ page: the same sanitizer and policy, shipped as faq_ui.html for a window of its own.
const faqHtml = page(join(here, 'faq_ui', 'index.html'), baseCss + readFileSync(join(here, 'faq_ui', 'page.css'), 'utf8'),
  await bundle(join(here, 'faq_ui', 'main.js')), false);

mkdirSync(out, { recursive: true });
// Parts of earlier builds go: a page finds only its own.
for (const f of readdirSync(out)) if (f.startsWith(`${stem}.`) && f.endsWith('.js')) rmSync(join(out, f));
if (!single) for (const p of partCode) writeFileSync(join(out, files[p.name].file), p.js);
writeFileSync(join(out, PAGE_NAME), html);
writeFileSync(join(out, FAQ_PAGE_NAME), faqHtml);
copyFileSync(join(here, 'node_modules', 'mermaid', 'dist', 'mermaid.min.js'), join(out, 'mermaid.min.js'));
const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;
console.log(`page: ${join(out, PAGE_NAME)} (${kib(html.length)}${single ? ', every part inline' : `; parts: ${partCode.map((p) => `${p.name} ${kib(p.js.length)}`).join(', ')}`}), ${FAQ_PAGE_NAME} (${kib(faqHtml.length)})`);
