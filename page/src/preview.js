// Markdown to safe HTML for the preview and the HTML export. Documents come from anywhere:
// everything rendered passes DOMPurify, and links never run script.
import MarkdownIt from 'markdown-it';
import taskLists from 'markdown-it-task-lists';
import hljs from 'highlight.js/lib/common';
import DOMPurify from 'dompurify';

// Colouring takes about a millisecond per kilobyte of code, all at once: a longer block is shown
// plain, so that no edit waits seconds for it (the same in every rendering of the document).
export const HIGHLIGHT_LIMIT = 50000;

export const md = new MarkdownIt({
  html: true,
  linkify: true,
  typographer: false,
  highlight(code, lang) {
    if (lang === 'mermaid') return '';
    if (lang && code.length <= HIGHLIGHT_LIMIT && hljs.getLanguage(lang)) {
      try {
        return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
      } catch (e) { /* plain below */ }
    }
    return '';
  },
});
md.use(taskLists, { enabled: false });

// An escaped character in an image's description (a\]b.png) stays in its alt text:
// markdown-it joins escapes into text only at the top level of a line, and alt text is made
// of text tokens alone.
md.core.ruler.after('text_join', 'image_alt_escapes', (state) => {
  const join = (tokens) => {
    for (const t of tokens || []) {
      if (t.type === 'text_special') t.type = 'text';
      join(t.children);
    }
  };
  for (const block of state.tokens) {
    if (block.type !== 'inline') continue;
    for (const t of block.children || []) if (t.type === 'image') join(t.children);
  }
});

// Local files may be linked by file: URIs (an OCR tab shows its image that way); the page
// turns them into data it asks the host for, and scripts stay refused.
const validateLink = md.validateLink;
md.validateLink = (url) => /^file:/i.test(url.trim()) || validateLink(url);

// Diagrams: the fence becomes a placeholder the page fills with mermaid's SVG.
const fence = md.renderer.rules.fence;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const t = tokens[idx];
  if (t.info.trim().split(/\s+/)[0] === 'mermaid') {
    return `<pre class="mermaid-src">${md.utils.escapeHtml(t.content)}</pre>\n`;
  }
  return fence(tokens, idx, options, env, self);
};

const PURIFY = {
  FORBID_TAGS: ['style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'form', 'base', 'link', 'meta', 'script', 'template'],
  FORBID_ATTR: ['style', 'srcset', 'formaction', 'action', 'ping'],
  ALLOW_DATA_ATTR: false,
  // A document's ids and names get a prefix, so none can stand in for the page's own elements.
  SANITIZE_NAMED_PROPS: true,
  ALLOWED_URI_REGEXP: /^(?:(?:(?:f|ht)tps?|mailto|tel|file):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i,
};

// Style attributes stay forbidden, except the one a table's alignment row gives its cells:
// markdown-it writes it, and the exports read it back.
const CELL_ALIGN = /^text-align:\s*(left|center|right);?$/i;
DOMPurify.addHook('uponSanitizeAttribute', (node, data) => {
  if (data.attrName === 'style' && (node.tagName === 'TD' || node.tagName === 'TH') && CELL_ALIGN.test(data.attrValue)) {
    data.forceKeepAttr = true;
  }
});

// Links may only lead to pages, mail, anchors and local files.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.hasAttribute && node.hasAttribute('href')) {
    const href = node.getAttribute('href').trim();
    if (/^(javascript|vbscript|data):/i.test(href.replace(/[\s\u0000-\u001f]/g, ''))) node.removeAttribute('href');
    else if (node.tagName === 'A' && href.startsWith('#') && !href.startsWith('#user-content-')) node.setAttribute('href', `#user-content-${href.slice(1)}`);
  }
  if (node.tagName === 'A') node.removeAttribute('target');
});

// Rendered HTML made safe; the preview's pieces pass the same filter as a whole document.
export function sanitizeHtml(html) {
  return DOMPurify.sanitize(html, PURIFY);
}

export function renderMarkdown(text) {
  return sanitizeHtml(md.render(text || ''));
}

export function sanitizeSvg(svg) {
  return DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true }, ADD_TAGS: ['style'], FORBID_TAGS: ['foreignObject'] });
}

let mermaidState = null;  // null: not tried; a promise afterwards
// mermaid.min.js lies beside the page; without it, diagrams stay as their source.
export function loadMermaid() {
  if (!mermaidState) {
    mermaidState = new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = 'mermaid.min.js';
      s.onload = () => {
        try {
          window.mermaid.initialize({
            startOnLoad: false,
            securityLevel: 'strict',
            htmlLabels: false,
            flowchart: { htmlLabels: false },
            fontFamily: 'var(--font-ui)',
          });
          resolve(window.mermaid);
        } catch (e) {
          resolve(null);
        }
      };
      s.onerror = () => resolve(null);
      document.head.appendChild(s);
    });
  }
  return mermaidState;
}

let diagramSerial = 0;
// A drawn diagram's source element -> the element that took its place.
export const drawnDiagrams = new WeakMap();
// root: an element, or a list of nodes (the preview's new pieces) to look in.
export async function drawDiagrams(root) {
  const within = Array.isArray(root) ? root : [root];
  const blocks = within.flatMap((n) => (n.nodeType !== 1 ? [] : n.matches('pre.mermaid-src') ? [n] : [...n.querySelectorAll('pre.mermaid-src')]));
  if (!blocks.length) return;
  const mermaid = await loadMermaid();
  if (!mermaid) return;
  for (const pre of blocks) {
    if (!pre.isConnected) continue;  // replaced meanwhile by a newer rendering
    const code = pre.textContent;
    try {
      const { svg } = await mermaid.render(`pennoak-diagram-${++diagramSerial}`, code);
      const box = document.createElement('div');
      box.className = 'diagram';
      box.innerHTML = sanitizeSvg(svg);
      pre.replaceWith(box);
      drawnDiagrams.set(pre, box);
    } catch (e) {
      pre.classList.add('diagram-error');
      pre.title = '図を描けませんでした: ' + (e && e.message ? e.message : e);
      document.querySelectorAll(`[id^="dpennoak-diagram-"]`).forEach((n) => n.remove());
    }
  }
}
