// The recent files, folders and last extension, kept in the page's storage.
const KEY = 'pennoak.recent.v1';
export const MAX_FILES = 50;
export const MAX_FOLDERS = 20;

function load() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '{}');
    return { files: Array.isArray(v.files) ? v.files : [], folders: Array.isArray(v.folders) ? v.folders : [], ext: typeof v.ext === 'string' ? v.ext : '' };
  } catch (e) {
    return { files: [], folders: [], ext: '' };
  }
}

function store(v) {
  try {
    localStorage.setItem(KEY, JSON.stringify(v));
  } catch (e) { /* private mode or full: the list just is not kept */ }
}

export function folderOf(path) {
  const i = path.lastIndexOf('/');
  return i > 0 ? path.slice(0, i) : '/';
}

export function extOf(name) {
  const base = name.slice(name.lastIndexOf('/') + 1);
  const i = base.lastIndexOf('.');
  return i > 0 ? base.slice(i).toLowerCase() : '';
}

export function remember(path) {
  if (!path) return;
  const v = load();
  v.files = [path, ...v.files.filter((p) => p !== path)].slice(0, MAX_FILES);
  const folder = folderOf(path);
  v.folders = [folder, ...v.folders.filter((p) => p !== folder)].slice(0, MAX_FOLDERS);
  v.ext = extOf(path) || v.ext;
  store(v);
}

export function forget(path) {
  const v = load();
  v.files = v.files.filter((p) => p !== path);
  store(v);
}

export const recent = load;
