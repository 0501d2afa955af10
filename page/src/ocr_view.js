// An OCR tab shows its image beside the recognised text, the image held in view while the
// text scrolls, so misreadings can be checked line by line.
const OCR_HEAD = '> この画像（';

export function isOcrTab(doc) {
  return !!(doc && doc.source && typeof doc.text === 'string' && doc.text.startsWith(OCR_HEAD));
}

// The rendered tab is: the note (a quote), the image, a rule, then the text.
export function arrangeOcrPreview(root, doc) {
  root.classList.remove('ocr-page');
  if (!isOcrTab(doc)) return;
  const kids = [...root.children];
  const figureAt = kids.findIndex((n) => n.tagName === 'P' && n.querySelector('img'));
  const rule = kids.findIndex((n, i) => i > figureAt && n.tagName === 'HR');
  if (figureAt < 0 || rule < 0) return;
  const figure = document.createElement('figure');
  figure.className = 'ocr-image';
  figure.append(...kids[figureAt].childNodes);
  figure.title = 'クリックで拡大・縮小';
  figure.onclick = () => figure.classList.toggle('zoomed');
  const text = document.createElement('div');
  text.className = 'ocr-text';
  text.append(...kids.slice(rule + 1));
  const split = document.createElement('div');
  split.className = 'ocr-split';
  split.append(figure, text);
  kids[figureAt].replaceWith(split);
  kids[rule].remove();
  root.classList.add('ocr-page');
}
