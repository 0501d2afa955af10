// The inquiry form of the help screen: kind, title, body (pre-filled with the kind's
// template), the environment lines, destinations as the settings allow, captures and image
// files with thumbnails, and the send with its result per destination. What the user typed
// stays in the form whatever a send or a capture answers.
import css from './feedback.css';
import { add_help_tab } from './help.js';
import { el } from './dom.js';

const text = (v) => (typeof v === 'string' ? v : '');
const errorText = (e) => (e && e.message ? e.message : String(e));

export function mountFeedback(container, ctx) {
  const api = ctx.api;
  const style = el('style', { textContent: css });
  const kind = el('select', { id: 'fb-kind' });
  const title = el('input', { id: 'fb-title', type: 'text', placeholder: '一行で（必須）', maxLength: 200 });
  const feature = el('input', { id: 'fb-feature', type: 'text', placeholder: '例: Excel 書き出し' });
  const body = el('textarea', { id: 'fb-body', rows: 12, spellcheck: false });
  const mail = el('input', { id: 'fb-to-mail', type: 'checkbox' });
  const teams = el('input', { id: 'fb-to-teams', type: 'checkbox' });
  const mailLabel = el('span', { id: 'fb-mail-label' });
  const teamsLabel = el('span', { id: 'fb-teams-label' });
  const notice = el('div', { id: 'fb-notice', className: 'fb-notice', hidden: true });
  const config = el('div', { id: 'fb-config', className: 'fb-config' });
  const reveal = el('button', { type: 'button', id: 'fb-reveal', textContent: '設定ファイルの場所を開く' });
  const env = el('dl', { id: 'fb-env', className: 'fb-env' });
  const thumbs = el('div', { id: 'fb-images', className: 'fb-images' });
  const capWindow = el('button', { type: 'button', id: 'fb-cap-window', textContent: 'この画面を撮る' });
  const capScreen = el('button', { type: 'button', id: 'fb-cap-screen', textContent: 'デスクトップ全体を撮る' });
  const pick = el('button', { type: 'button', id: 'fb-pick', textContent: '画像ファイルを添える…' });
  const send = el('button', { type: 'button', id: 'fb-send', className: 'primary', textContent: '送信' });
  const refresh = el('button', { type: 'button', id: 'fb-refresh', textContent: '設定を読み直す' });
  const status = el('div', { id: 'fb-status', className: 'fb-status', role: 'status' });
  const result = el('div', { id: 'fb-result', className: 'fb-result', 'aria-live': 'polite' });

  container.classList.add('fb-root');
  container.append(style,
    el('div', { className: 'fb-grid' },
      el('label', { htmlFor: 'fb-kind', textContent: '種別' }), kind,
      el('label', { htmlFor: 'fb-title', textContent: '標題' }), title,
      el('label', { htmlFor: 'fb-feature', textContent: '対象機能' }), feature,
      el('label', { htmlFor: 'fb-body', textContent: '本文' }), body),
    el('div', { className: 'fb-row' }, capWindow, capScreen, pick),
    thumbs,
    el('fieldset', { className: 'fb-targets' }, el('legend', { textContent: '送り先' }),
      el('label', {}, mail, ' メール ', mailLabel),
      el('label', {}, teams, ' Teams ', teamsLabel)),
    notice,
    el('div', { className: 'fb-row' }, send, refresh, status),
    result,
    el('details', { className: 'fb-details' }, el('summary', { textContent: '添える環境の情報と設定ファイル' }), env, config, reveal));

  let info = null;
  let images = [];
  let lastTemplate = '';
  let sending = false;

  const setStatus = (msg, error = false) => {
    status.textContent = msg || '';
    status.classList.toggle('error', !!error);
  };

  function drawImages() {
    thumbs.replaceChildren(...images.map((im, i) => el('figure', { className: 'fb-thumb' },
      el('img', { src: im.data.startsWith('data:image/') ? im.data : '', alt: im.name }),
      el('figcaption', { textContent: im.name, title: im.name }),
      el('button', { type: 'button', className: 'fb-remove', textContent: '外す', 'aria-label': `${im.name} を外す`, onclick: () => { images.splice(i, 1); drawImages(); } }))));
  }

  function applyTemplate() {
    const t = text(info && info.templates && info.templates[kind.value]);
    // The template replaces the body only while the user has not written into it.
    if (!body.value.trim() || body.value === lastTemplate) body.value = t;
    lastTemplate = t;
  }

  function showInfo(r) {
    info = r;
    if (!r || typeof r !== 'object' || typeof r.error === 'string') {
      notice.hidden = false;
      notice.textContent = r && r.error ? r.error : '問合せの設定を読めませんでした';
      notice.classList.add('error');
      for (const b of [send, capWindow, capScreen, pick, mail, teams, reveal]) b.disabled = true;
      return;
    }
    for (const b of [send, capWindow, capScreen, pick, reveal]) b.disabled = false;
    const keep = kind.value;
    const kinds = Array.isArray(r.kinds) ? r.kinds.map(text) : [];
    kind.replaceChildren(...kinds.map((k) => el('option', { value: k, textContent: k })));
    if (kinds.includes(keep)) kind.value = keep;
    if (!lastTemplate && !body.value) applyTemplate();
    else lastTemplate = text(r.templates && r.templates[kind.value]) || lastTemplate;
    const firstLoad = !mail.dataset.loaded;
    mail.disabled = !r.mail_ready;
    teams.disabled = !r.teams_ready;
    if (firstLoad || mail.disabled) mail.checked = !!r.send_mail;
    if (firstLoad || teams.disabled) teams.checked = !!r.send_teams;
    mail.dataset.loaded = '1';
    mailLabel.textContent = r.mail_ready ? `（${text(r.mail_method_label)}: ${text(r.mail_to)}）` : `（${text(r.mail_reason)}）`;
    teamsLabel.textContent = r.teams_ready ? `（${text(r.teams_host)}）` : '（Teams の URL が未設定です）';
    const missing = [];
    if (!r.mail_ready) missing.push(`メール: ${text(r.mail_reason)}`);
    if (!r.teams_ready) missing.push('Teams: URL（teams_url）が未設定です');
    notice.classList.remove('error');
    notice.hidden = missing.length === 0;
    notice.textContent = missing.length
      ? `${missing.join('\n')}\n設定ファイル ${text(r.config)} に書いてください（下の「設定ファイルの場所を開く」）。`
      : '';
    if (!r.mail_ready && !r.teams_ready) notice.textContent = `送り先が設定されていません。\n${notice.textContent}`;
    config.textContent = `設定ファイル: ${text(r.config)}\n状態: ${text(r.config_state)}\n控えの置き場所: ${text(r.save_dir)}\n部品: ${text(r.module)}`;
    const lines = Array.isArray(r.env) ? r.env : [];
    env.replaceChildren(...lines.flatMap((e) => [el('dt', { textContent: text(e && e.name) }), el('dd', { textContent: text(e && e.value) })]));
  }

  async function load() {
    try {
      showInfo(await api.fb_info());
    } catch (e) {
      showInfo({ error: errorText(e) });
    }
  }

  async function addImages(op, arg, button) {
    button.disabled = true;
    setStatus('取り込み中…');
    try {
      const r = arg === undefined ? await api[op]() : await api[op](arg);
      if (!r || r.ok === false) {
        setStatus(text(r && r.message) || '取り込めませんでした', true);
        return;
      }
      if (op === 'fb_capture') images.push({ name: text(r.name), mime: text(r.mime), data: text(r.data) });
      else for (const im of Array.isArray(r.images) ? r.images : []) images.push({ name: text(im.name), mime: text(im.mime), data: text(im.data) });
      drawImages();
      setStatus(text(r.message), false);
    } catch (e) {
      setStatus(errorText(e), true);
    } finally {
      button.disabled = false;
    }
  }

  function showResult(r) {
    result.replaceChildren();
    if (!r || typeof r !== 'object') return;
    const rows = [];
    if (r.mail) rows.push(['メール', r.mail]);
    if (r.teams) rows.push(['Teams', r.teams]);
    for (const [name, part] of rows) {
      result.append(el('div', { className: `fb-route ${part.ok ? 'ok' : 'error'}`, dataset: { route: name } },
        el('strong', { textContent: `${name}: ${part.ok ? '済み' : '失敗'}` }), el('div', { textContent: text(part.message) })));
    }
    result.append(el('pre', { id: 'fb-message', className: r.ok ? 'ok' : 'error', textContent: text(r.message) }));
  }

  kind.onchange = applyTemplate;
  capWindow.onclick = () => addImages('fb_capture', 'window', capWindow);
  capScreen.onclick = () => addImages('fb_capture', 'screen', capScreen);
  pick.onclick = () => addImages('fb_pick_images', undefined, pick);
  reveal.onclick = async () => {
    try {
      const r = await api.fb_reveal_config();
      if (r && r.ok === false) setStatus(text(r.message), true);
    } catch (e) {
      setStatus(errorText(e), true);
    }
  };
  refresh.onclick = load;
  send.onclick = async () => {
    if (sending) return;
    sending = true;
    send.disabled = true;
    send.textContent = '送信中…';
    setStatus('送っています…');
    result.replaceChildren();
    const payload = {
      kind: kind.value, title: title.value, feature: feature.value, body: body.value,
      app: text(info && info.app), version: text(info && info.version), screen: text(info && info.screen),
      images: images.map((im) => ({ ...im })), targets: { mail: mail.checked && !mail.disabled, teams: teams.checked && !teams.disabled },
    };
    try {
      const r = await api.fb_send(payload);
      showResult(r);
      setStatus(r && r.ok ? '送りました' : '送れなかった送り先があります（入力はそのまま残しています）', !(r && r.ok));
      if (r && r.ok) {
        title.value = '';
        feature.value = '';
        body.value = '';
        images = [];
        drawImages();
        applyTemplate();
      }
    } catch (e) {
      showResult({ ok: false, message: errorText(e) });
      setStatus('送れませんでした（入力はそのまま残しています）', true);
    } finally {
      sending = false;
      send.disabled = false;
      send.textContent = '送信';
    }
  };
  load();
  return { refresh: load };
}

add_help_tab('問合せ', (container, c) => {
  const form = mountFeedback(container, c);
  return form;
}, 'feedback');
