// Word export: the preview's own HTML goes to the host, so the document follows what the
// user sees. Diagrams travel as PNG pictures; one that cannot be turned into a picture keeps
// its source in data-code, and the host writes it as a code block instead.
import { renderMarkdown } from './preview.js';
import { baseName } from './command_helpers.js';

export async function exportWord(ctx) {
  const d = ctx.active();
  if (!d) return;
  const preview = await ctx.freshPreview();
  if (!preview) return;
  const html = await exportHtmlOf(preview, d.text);
  const title = baseName(d.name) || '文書';
  await ctx.call('export_docx', `${title}.docx`, html, title);
}

// The preview's HTML with every diagram replaced by a mermaid-box.
export async function exportHtmlOf(preview, text) {
  const sources = diagramSources(text);
  const copy = preview.cloneNode(true);
  const live = [...preview.querySelectorAll('div.diagram, pre.mermaid-src')];
  const copies = [...copy.querySelectorAll('div.diagram, pre.mermaid-src')];
  for (let i = 0; i < copies.length; i += 1) {
    const el = copies[i];
    const drawn = el.matches('div.diagram') ? live[i].querySelector('svg') : null;
    const code = el.matches('pre') ? el.textContent : (sources[i] ?? '');
    const box = document.createElement('div');
    box.className = 'mermaid-box';
    box.setAttribute('data-code', code);
    if (drawn) {
      try {
        const img = document.createElement('img');
        img.src = await svgToPng(drawn);
        img.alt = 'mermaid';
        box.appendChild(img);
      } catch (e) { /* the source goes instead */ }
    }
    el.replaceWith(box);
  }
  return copy.innerHTML;
}

// The diagram sources in document order: the preview drops them once a diagram is drawn.
function diagramSources(text) {
  const holder = document.createElement('div');
  holder.innerHTML = renderMarkdown(text);
  return [...holder.querySelectorAll('pre.mermaid-src')].map((p) => p.textContent);
}

const MAX_SIDE = 4000;

export async function svgToPng(svg) {
  const box = svg.viewBox && svg.viewBox.baseVal;
  const rect = svg.getBoundingClientRect();
  let w = rect.width || (box && box.width) || 0;
  let h = rect.height || (box && box.height) || 0;
  if (!(w > 0 && h > 0)) throw new Error('大きさの分からない図です');
  const clone = svg.cloneNode(true);
  clone.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  clone.setAttribute('width', String(w));
  clone.setAttribute('height', String(h));
  clone.style.maxWidth = 'none';
  const xml = new XMLSerializer().serializeToString(clone);
  const bytes = new TextEncoder().encode(xml);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  const img = new Image();
  await new Promise((resolve, reject) => {
    img.onload = resolve;
    img.onerror = () => reject(new Error('図を画像にできませんでした'));
    img.src = 'data:image/svg+xml;base64,' + btoa(bin);
  });
  // Twice the screen size for a sharp print, within what a canvas can hold.
  const scale = Math.min(2, MAX_SIDE / Math.max(w, h));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * scale));
  canvas.height = Math.max(1, Math.round(h * scale));
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.drawImage(img, 0, 0, canvas.width, canvas.height);
  const png = canvas.toDataURL('image/png');
  if (!png.startsWith('data:image/png;base64,') || png.length < 100) throw new Error('図を画像にできませんでした');
  return withResolution(png, 96 * scale);
}

// Records the resolution in the PNG (a pHYs chunk after IHDR), so the picture keeps its
// screen size in the document while holding the extra pixels.
export function withResolution(dataUri, dpi) {
  const raw = atob(dataUri.slice(dataUri.indexOf(',') + 1));
  if (raw.slice(12, 16) !== 'IHDR' || raw.indexOf('pHYs') >= 0) return dataUri;
  const ppm = Math.round(dpi / 0.0254);
  const body = 'pHYs' + u32(ppm) + u32(ppm) + '\x01';
  const chunk = u32(9) + body + u32(crc32(body));
  const at = 8 + 25;  // signature, then IHDR (length, type, 13 bytes, CRC)
  return 'data:image/png;base64,' + btoa(raw.slice(0, at) + chunk + raw.slice(at));
}

const u32 = (n) => String.fromCharCode((n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);

let crcTable = null;
function crc32(s) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (let i = 0; i < s.length; i += 1) c = crcTable[(c ^ s.charCodeAt(i)) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
