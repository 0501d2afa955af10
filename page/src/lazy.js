// Parts of the page that its first drawing does not need (the preview's renderer, the panels,
// the exports) are files of their own beside the page, loaded on first use through `part`.
// The build names the files (PENNOAK_PARTS); a page built as one file carries every part
// inline, already defined, and loads nothing.
const defined = (globalThis.__pennoakParts ||= Object.create(null));
const loading = new Map();
// name -> { file, needs: [names loaded first] }
const FILES = typeof PENNOAK_PARTS === 'object' ? PENNOAK_PARTS : {};

// The part's exports; rejects with the user's text when its file cannot be loaded (a later
// call tries again).
export function part(name) {
  if (defined[name]) return Promise.resolve(defined[name]);
  let pending = loading.get(name);
  if (!pending) {
    const info = FILES[name];
    pending = Promise.all(((info && info.needs) || []).map(part)).then(() => new Promise((resolve, reject) => {
      const failed = () => reject(new Error(`画面の部品 ${info ? info.file : name} を読み込めませんでした。`));
      if (!info) { failed(); return; }
      const s = document.createElement('script');
      s.src = info.file;
      s.onload = () => (defined[name] ? resolve(defined[name]) : failed());
      s.onerror = failed;
      document.head.appendChild(s);
    }));
    pending.catch(() => loading.delete(name));
    loading.set(name, pending);
  }
  return pending;
}

// Called by a part's own file when it has run.
export function definePart(name, exports) {
  defined[name] = exports;
}
