// faq_ui.html: the FAQ on a page of its own, for a window whose content is handed over as
// text. It reaches the host only through window.pennoak.api.
import { mountFaq } from '../src/faq_ui.js';

function start() {
  const root = document.getElementById('faq-root');
  const api = window.pennoak && window.pennoak.api;
  if (!api) {
    root.textContent = 'この画面は Pennoak の中で開いてください（ブリッジが見つかりません）。';
    return;
  }
  mountFaq(root, api);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
