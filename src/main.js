'use strict';
// The page: frame, the four views, their commands and event listeners.
// Dynamic text (core replies, file and program names, error texts) only ever enters the DOM as
// text nodes or through textContent; markup is never built from strings.

// ---------------------------------------------------------------------------------------------
// Shell bridge

const shellBridge = window.__DURVO__ || null;

function invoke(name, args) {
  if (!shellBridge) return Promise.reject('The durvo Vorle core is not available.');
  try {
    return Promise.resolve(shellBridge.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function listen(name, handler) {
  if (!shellBridge) return Promise.resolve(() => {});
  try {
    return Promise.resolve(shellBridge.listen(name, handler));
  } catch (e) {
    console.error(e);
    return Promise.resolve(() => {});
  }
}

const appWindow = shellBridge && shellBridge.currentWindow ? shellBridge.currentWindow : null;

// Read once: the page does not follow a live change of this preference.
const reduceMotion = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

// ---------------------------------------------------------------------------------------------
// Constants and state

const ROW_CAP = 250;
const RECENT_DEVICE_CAP = 12;
const TOAST_MS = 4000;
const COUNT_MS = 300;
const COUNT_MIN_STEP = 5;
const STAGGER_STEP_MS = 20;
const STAGGER_MAX = 10;
const UPDATE_PANEL_DONE_MS = 800;
const UPDATE_PANEL_AFTER_MS = 600;
const SHRED_RESULT_MS = 2500;
// A file still being shredded after this long has its size asked for, to move the bar within it.
const SHRED_MEASURE_MS = 250;
const VIEWS = ['watchdog', 'dns', 'shredder', 'settings'];
const TABS = ['hardware', 'location', 'processes', 'network', 'startup'];
// The build writes its vendor origin into the page (tools/gen_pages.py), the one the security
// policy and the update check use.
const VENDOR_ORIGIN = (document.querySelector('meta[name="vendor-origin"]') || {}).content || '';
const LOGO_FALLBACK = 'assets/logo.png';
const SVG_NS = 'http://www.w3.org/2000/svg';

function defaultSettings() {
  return {
    launch_on_startup: false,
    start_minimized: false,
    close_to_tray: true,
    notifications_enabled: true,
    notify_mic_cam: true,
    notify_dns: true,
    shredder_passes: 3,
    auto_update_blocklists: false,
    dns_enabled: false,
    dns_desired: false,
    dismissed_update_version: '',
    theme: 'system',
    language: '',
    categories: { ads: false, trackers: false, malware: false, gambling: false, adult: false, social: false },
    allowlist: [],
  };
}

const store = {
  settings: null,
  elevated: false,
  os: 'windows',
  passes: 3,
  shredItems: [],
  shredding: false,
  currentView: 'watchdog',
  currentTab: 'hardware',
  dnsRunning: false,
  processes: { processes: [], process_count: 0 },
  connections: { connections: [], connection_count: 0 },
  startup: [],
  startupLoaded: false,
  procLoaded: false,
  netLoaded: false,
  procSearch: '',
  netSearch: '',
  procSort: { key: 'memory', dir: 'desc' },
  firstWatch: true,
  firstProc: true,
  firstNet: true,
  firstStartup: true,
  firstRecent: true,
  update: null,
  theme: 'system',
  watchSnapshot: null,
  dnsStatus: null,
  recoveredMessage: '',
};

// Page-local bookkeeping that is not part of the shared state.
const page = {
  watchFocus: undefined, // the section last sent to the monitors
  statusReady: false,
  recoveredShown: false,
  startupLoading: null,
  toastTimer: 0,
  confirmResolve: null,
  updatePanelTimer: 0,
  shredResultTimer: 0,
  saveFailure: null, // the store's error while the settings live only in memory
  // Picked or dropped paths the shell left out because their names are not text (lossy, for
  // the note only).
  leftOut: [],
  // The shred's bar: its value only rises; the file being shredded moves it by its share of
  // the bytes (null: not known yet) as its passes finish.
  shredBar: 0,
  shredFile: null,
  shredTotalBytes: 0,
  shredMeasureTimer: 0,
  // Why a list that never arrived could not be loaded (the core's text), by list: its skeleton
  // gives way to this, so that nothing shimmers for ever in its place.
  loadErrors: { watch: null, processes: null, connections: null, startup: null },
};

// ---------------------------------------------------------------------------------------------
// Small helpers

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// Classes of text that comes from outside the page (paths, commands, names, domains): such text
// takes its direction from its own first letters, so that in either page direction its start
// stays in view and only its end gives way to the ellipsis.
const OWN_DIRECTION = /(^| )(cell-text|item-path|item-name|domain)( |$)/;

// Builds an element; children may be nodes or strings (inserted as text).
function h(tag, opts, children) {
  const el = document.createElement(tag);
  if (opts) {
    if (opts.cls) el.className = opts.cls;
    if (opts.cls && OWN_DIRECTION.test(opts.cls)) el.dir = 'auto';
    if (opts.text != null) el.textContent = String(opts.text);
    if (opts.title != null) el.title = String(opts.title);
    if (opts.attrs) for (const [k, v] of Object.entries(opts.attrs)) el.setAttribute(k, v);
    if (opts.style) el.setAttribute('style', opts.style);
    if (opts.on) for (const [k, fn] of Object.entries(opts.on)) el.addEventListener(k, fn);
  }
  if (children) for (const c of children) if (c != null && c !== false) el.append(c);
  return el;
}

function icon(name, cls) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', cls ? 'icon ' + cls : 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

function setIcon(svg, name) {
  const use = svg && svg.querySelector('use');
  if (use) use.setAttribute('href', '#i-' + name);
}

// The core rejects with its error text; anything else is turned into text.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// A call that the user started and that failed is always told; the core's text is shown as it is.
function toastFailure(e) {
  showToast(errText(e), 'err');
}

function baseName(path) {
  const text = String(path == null ? '' : path);
  const cut = Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/'));
  const last = text.slice(cut + 1);
  return last === '' ? text : last;
}

function isOn(sw) {
  return sw.getAttribute('aria-checked') === 'true';
}

function setSwitch(sw, on) {
  if (sw) sw.setAttribute('aria-checked', on ? 'true' : 'false');
}

function setBusy(btn, busy) {
  btn.classList.toggle('loading', busy);
  btn.disabled = busy;
  if (busy) btn.setAttribute('aria-busy', 'true');
  else btn.removeAttribute('aria-busy');
}

// A category's translated title; the bare key when no dictionary has one.
function categoryTitle(key) {
  const k = 'cat.' + key + '.title';
  const text = t(k);
  return text === k ? String(key) : text;
}

// A status line under a control: kind "ok", "err" or "" (plain).
function showStatusLine(el, text, kind) {
  el.textContent = text;
  el.classList.remove('ok', 'err', 'warn');
  if (kind) el.classList.add(kind);
  el.hidden = false;
}

// ---------------------------------------------------------------------------------------------
// Language: i18n.js translates the markup and switches the language; the page redraws what it
// composed itself and stores a choice made in the menu.

function onLanguageApplied(resolved, persist) {
  rerenderComposedTexts();
  updateThemeButtons();
  placeIndicators();
  if (persist && store.settings) {
    store.settings.language = resolved;
    saveSettings().catch(toastFailure);
  }
}

// Everything the page composed itself from translated or locale-formatted text.
function rerenderComposedTexts() {
  if (page.statusReady) refreshStatusRows();
  if (store.watchSnapshot) renderWatch(store.watchSnapshot);
  else if (page.loadErrors.watch) failWatch(page.loadErrors.watch);
  renderProcesses();
  renderConnections();
  renderStartup();
  if (store.dnsStatus) renderCategoryMeta(store.dnsStatus.categories);
  renderRecent();
  renderAllowlist();
  renderShredList(false);
  renderLeftOutNote();
  if (page.recoveredShown) showRecoveredNotice();
  if (page.saveFailure) showSaveFailure(page.saveFailure, false);
}

// ---------------------------------------------------------------------------------------------
// Themes

function applyTheme(choice, persist) {
  store.theme = choice === 'light' || choice === 'dark' ? choice : 'system';
  applyThemeAttribute(store.theme);
  updateThemeButtons();
  if (persist) {
    writeCache(THEME_STORAGE_KEY, store.theme);
    if (store.settings) {
      store.settings.theme = store.theme;
      saveSettings().catch(toastFailure);
    }
  }
}

function updateThemeButtons() {
  for (const btn of $$('#theme-select [data-theme-option]')) {
    const active = btn.dataset.themeOption === store.theme;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
}

// A closed menu changes its value on each arrow or letter key; that only moves the highlight.
// Enter or a choice made with the pointer applies it, and leaving the menu puts back the language
// in use, so no language is applied and saved per key press.
function initLanguageMenu() {
  const select = $('#language-select');
  let byKey = false;
  const commit = () => {
    if (select.value !== currentLanguage()) applyLanguage(select.value, true);
  };
  select.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      commit();
      return;
    }
    byKey = true;
    setTimeout(() => (byKey = false), 0);
  });
  select.addEventListener('change', () => {
    if (!byKey) commit();
  });
  select.addEventListener('blur', () => {
    select.value = currentLanguage();
  });
}

function initAppearance() {
  fillLanguageOptions();
  onLanguageChange(onLanguageApplied);
  initLanguageMenu();
  for (const btn of $$('#theme-select [data-theme-option]')) {
    btn.addEventListener('click', () => applyTheme(btn.dataset.themeOption, true));
  }
  const query = typeof systemThemeQuery !== 'undefined' ? systemThemeQuery : null;
  if (query) {
    const follow = () => {
      if (store.theme === 'system') applyThemeAttribute('system');
    };
    if (query.addEventListener) query.addEventListener('change', follow);
    else if (query.addListener) query.addListener(follow);
  }
}

// ---------------------------------------------------------------------------------------------
// Shared view functions: counts, stagger, skeletons, toast, confirmation

// A frame whose rounded value is the one already shown writes nothing, so it repaints nothing: a
// count that moves by 8 takes 8 frames of its 300 ms, not every frame.
function showNumber(el, n) {
  const text = formatNumber(n);
  if (el.textContent !== text) el.textContent = text;
}

function animateNumber(el, target) {
  const to = Number(target) || 0;
  const from = typeof el._value === 'number' ? el._value : 0;
  if (el._raf) {
    cancelAnimationFrame(el._raf);
    el._raf = 0;
  } else if (el._value === to) {
    return;
  }
  if (reduceMotion || Math.abs(to - from) < COUNT_MIN_STEP) {
    showNumber(el, to);
    el._value = to;
    return;
  }
  const start = performance.now();
  const step = (now) => {
    const r = Math.min(1, (now - start) / COUNT_MS);
    const eased = 1 - Math.pow(1 - r, 3);
    if (r < 1) {
      showNumber(el, Math.round(from + (to - from) * eased));
      el._raf = requestAnimationFrame(step);
    } else {
      el._raf = 0;
      el._value = to;
      showNumber(el, to);
    }
  };
  el._raf = requestAnimationFrame(step);
}

function setCountBadge(badge, key, n) {
  const count = Number(n) || 0;
  const lang = currentLanguage();
  const category = pluralCategory(lang, count);
  if (!badge._num || badge._lang !== lang || badge._category !== category) {
    const previous = typeof badge._count === 'number' ? badge._count : 0;
    const template = String(tpRaw(key, count));
    const at = template.indexOf('{count}');
    const num = h('span', { cls: 'num', text: formatNumber(previous) });
    num._value = previous;
    if (at >= 0) badge.replaceChildren(template.slice(0, at), num, template.slice(at + '{count}'.length));
    else badge.replaceChildren(template);
    badge._num = num;
    badge._lang = lang;
    badge._category = category;
  }
  badge._count = count;
  animateNumber(badge._num, count);
}

function applyStagger(container) {
  Array.from(container.children).forEach((child, i) => {
    child.classList.add('fade-in');
    child.style.animationDelay = Math.min(i, STAGGER_MAX) * STAGGER_STEP_MS + 'ms';
  });
}

const SKELETON_WIDTHS = [72, 40, 55, 88, 46, 64, 80, 36];

function skeletonRows(tbody, rows, cols) {
  tbody.replaceChildren();
  for (let r = 0; r < rows; r++) {
    const tr = h('tr', { cls: 'skeleton-row' });
    for (let c = 0; c < cols; c++) {
      const w = SKELETON_WIDTHS[(r * 3 + c) % SKELETON_WIDTHS.length];
      tr.append(h('td', null, [h('span', { cls: 'skeleton', style: 'width: ' + w + '%' })]));
    }
    tbody.append(tr);
  }
}

function skeletonDeviceList(box) {
  box.replaceChildren();
  for (let i = 0; i < 2; i++) {
    box.append(
      h('div', { cls: 'device-item skeleton-item' }, [
        h('span', { cls: 'skeleton skeleton-avatar' }),
        h('div', { cls: 'item-text' }, [
          h('span', { cls: 'skeleton', style: 'width: ' + (i ? 38 : 52) + '%' }),
          h('span', { cls: 'skeleton skeleton-thin', style: 'width: ' + (i ? 64 : 78) + '%' }),
        ]),
      ]),
    );
  }
}

function showToast(message, kind) {
  const toast = $('#toast');
  const ok = kind !== 'err';
  $('#toast-text').textContent = String(message);
  toast.classList.toggle('toast-ok', ok);
  toast.classList.toggle('toast-err', !ok);
  setIcon($('.toast-icon', toast), ok ? 'check-circle' : 'alert');
  toast.hidden = false;
  // Restart the entrance animation when a toast replaces another.
  toast.classList.remove('show');
  void toast.offsetWidth;
  toast.classList.add('show');
  clearTimeout(page.toastTimer);
  page.toastTimer = setTimeout(() => {
    toast.hidden = true;
    toast.classList.remove('show');
  }, TOAST_MS);
}

// A dialog covers the whole page: the page behind it takes neither focus nor clicks meanwhile.
function openModal(overlay, focusEl) {
  overlay.hidden = false;
  $('.app').inert = true;
  if (focusEl) focusEl.focus({ preventScroll: true });
}

function closeModal(overlay) {
  overlay.hidden = true;
  if (!$$('.modal-overlay').some((o) => !o.hidden)) $('.app').inert = false;
}

function confirmModal(title, text, confirmLabel) {
  const overlay = $('#confirm-modal');
  $('#confirm-title').textContent = title;
  $('#confirm-text').textContent = text;
  $('#confirm-ok').textContent = confirmLabel || t('confirm.default');
  $('#confirm-cancel').textContent = t('confirm.cancel');
  if (page.confirmResolve) page.confirmResolve(false);
  openModal(overlay, $('#confirm-cancel'));
  return new Promise((resolve) => {
    page.confirmResolve = resolve;
  });
}

function closeConfirm(result) {
  closeModal($('#confirm-modal'));
  const resolve = page.confirmResolve;
  page.confirmResolve = null;
  if (resolve) resolve(result);
}

function initConfirmModal() {
  $('#confirm-cancel').addEventListener('click', () => closeConfirm(false));
  $('#confirm-ok').addEventListener('click', () => closeConfirm(true));
}

function emptyState(iconName, text, compact) {
  return h('div', { cls: compact ? 'empty-state compact' : 'empty-state' }, [
    h('span', { cls: 'empty-icon' }, [icon(iconName)]),
    h('p', { text }),
  ]);
}

function tableMessageRow(cols, text, cls) {
  return h('tr', { cls: cls || 'empty-row' }, [h('td', { text, attrs: { colspan: String(cols) } })]);
}

function errorState(text) {
  const state = emptyState('alert', text);
  state.classList.add('error-state');
  return state;
}

// A table whose first load failed: one row across its columns with the reason.
function tableErrorRow(body, cols, text) {
  body.replaceChildren(tableMessageRow(cols, text, 'empty-row error-row'));
}

// Brings a table body to the given rows, each {key, sig, build} and optionally values (texts of
// the cells at valueCells that change often): a row whose key and sig match one already drawn is
// kept, with any changed value written into its cell; the others are built. Rows that left go first; of the kept
// rows the longest run already in order stays where it is and only the others are moved, so a row
// that changed place moves alone rather than every row between its two places. A body that
// something else redrew meanwhile (a skeleton, an error row) is drawn whole.
function syncRows(body, rows) {
  const lang = currentLanguage();
  // The same rows as drawn, still in place: nothing to compare row by row.
  const shown = rows.map((row) => [row.key, row.sig, ...(row.values || [])].join('\u0001')).join('\u0002');
  const inPlace = body.firstChild === body._first && body.childNodes.length === rows.length;
  if (body._shown === shown && body._keyedLang === lang && inPlace) return;
  const drawn = body._keyed && body._keyedLang === lang ? body._keyed : new Map();
  const next = new Map();
  const nodes = rows.map((row) => {
    const old = drawn.get(row.key);
    const keep = old && old.sig === row.sig && old.tr.parentNode === body;
    const tr = keep ? old.tr : row.build();
    if (keep && row.values) {
      row.values.forEach((text, i) => {
        if (old.values[i] !== text) setCellText(tr.cells[row.valueCells[i]], text);
      });
    }
    next.set(row.key, { sig: row.sig, values: row.values, tr });
    return tr;
  });
  const wanted = new Set(nodes);
  const place = new Map();
  for (const child of Array.from(body.childNodes)) {
    if (wanted.has(child)) place.set(child, place.size);
    else child.remove();
  }
  const stays = inOrderRun(nodes.map((tr) => (place.has(tr) ? place.get(tr) : -1)));
  let anchor = null;
  for (let i = nodes.length - 1; i >= 0; i--) {
    const tr = nodes[i];
    if (!stays[i]) {
      // A moved row would play its first fade-in again.
      if (tr.classList.contains('fade-in')) {
        tr.classList.remove('fade-in');
        tr.style.removeProperty('animation-delay');
      }
      body.insertBefore(tr, anchor);
    }
    anchor = tr;
  }
  body._keyed = next;
  body._keyedLang = lang;
  body._shown = shown;
  body._first = body.firstChild;
}

function setCellText(cell, text) {
  const node = cell.firstChild;
  if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) node.data = text;
  else cell.textContent = text;
}

// Marks the longest rising run (not necessarily adjacent) of the places; -1, a new row, never
// belongs to it.
function inOrderRun(places) {
  const tails = []; // tails[k]: index of the smallest last place of a run of length k + 1
  const before = new Array(places.length).fill(-1);
  places.forEach((p, i) => {
    if (p < 0) return;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (places[tails[mid]] < p) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) before[i] = tails[lo - 1];
    tails[lo] = i;
  });
  const stays = new Array(places.length).fill(false);
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) stays[i] = true;
  return stays;
}

// Keys that stay unique when the same key comes twice (two sockets on one pair of endpoints).
function uniqueKeys(items, keyOf) {
  const seen = new Map();
  return items.map((item) => {
    const key = keyOf(item);
    const n = seen.get(key) || 0;
    seen.set(key, n + 1);
    return n ? key + '#' + n : key;
  });
}

function messageRow(key, cols, text, cls) {
  return { key, sig: text, build: () => tableMessageRow(cols, text, cls) };
}

// Lists fed by the core's events: while the window is hidden only the newest data is kept, and
// each list that got some is drawn once when the window is shown again.
const pendingDraws = new Set();

function drawWhenShown(draw) {
  if (document.hidden) pendingDraws.add(draw);
  else draw();
}

function drawPending() {
  const draws = Array.from(pendingDraws);
  pendingDraws.clear();
  for (const draw of draws) draw();
}

// ---------------------------------------------------------------------------------------------
// Settings

function mergeSettings(reply) {
  const base = defaultSettings();
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return base;
  const merged = Object.assign(base, reply);
  merged.categories = Object.assign(defaultSettings().categories, reply.categories || {});
  merged.allowlist = Array.isArray(reply.allowlist) ? reply.allowlist.slice() : [];
  return merged;
}

// The core replies this before the store's own error when its file could not be written; the
// values then hold in memory, so the save counts as done and the page says they will not last.
const SETTINGS_NOT_SAVED = 'The settings could not be saved: ';

async function saveSettings() {
  let reply;
  try {
    reply = await invoke('save_settings', { settings: store.settings });
  } catch (e) {
    const text = errText(e);
    if (!text.startsWith(SETTINGS_NOT_SAVED)) throw e;
    showSaveFailure(text.slice(SETTINGS_NOT_SAVED.length), true);
    reply = await invoke('get_settings').catch(() => store.settings);
    store.settings = mergeSettings(reply);
    return store.settings;
  }
  if (page.saveFailure) showSaveFailure(null, false);
  store.settings = mergeSettings(reply);
  return store.settings;
}

// The Settings header says that changes are saved; while they are not, it says why instead.
function showSaveFailure(cause, tell) {
  page.saveFailure = cause;
  const lead = $('#view-settings .lead');
  const text = cause == null ? t('settings.lead') : t('settings.notSaved', { error: isolate(cause) });
  lead.textContent = text;
  lead.classList.toggle('lead-warn', cause != null);
  if (tell) showToast(text, 'err');
}

function applySettingsToControls() {
  const s = store.settings;
  for (const sw of $$('[data-setting]')) setSwitch(sw, !!s[sw.dataset.setting]);
  for (const row of $$('.cat-row')) setSwitch($('.cat-switch', row), !!s.categories[row.dataset.category]);
  store.passes = Number(s.shredder_passes) || 3;
  updatePassButtons();
  updateDefaultPassButtons();
  renderAllowlist();
}

function initSettingSwitches() {
  for (const sw of $$('[data-setting]')) sw.addEventListener('click', () => toggleSetting(sw));
}

async function toggleSetting(sw) {
  if (sw.disabled || !store.settings) return;
  const key = sw.dataset.setting;
  const value = !isOn(sw);
  setSwitch(sw, value);
  store.settings[key] = value;
  const note = $('#autostart-note');
  try {
    const reply = await saveSettings();
    setSwitch(sw, !!reply[key]);
    if (key === 'launch_on_startup') note.hidden = true;
    refreshStatusRows();
  } catch (e) {
    if (store.settings) store.settings[key] = !value;
    setSwitch(sw, !value);
    if (key === 'launch_on_startup') {
      // The core's own text already says that turning it off failed.
      note.textContent = value ? t('settings.autostart.error', { error: isolate(errText(e)) }) : errText(e);
      note.hidden = false;
    } else {
      toastFailure(e);
    }
  }
}

function updateDefaultPassButtons() {
  const chosen = store.settings ? Number(store.settings.shredder_passes) : 3;
  for (const btn of $$('#default-passes [data-passes]')) {
    const active = Number(btn.dataset.passes) === chosen;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
}

function updatePassButtons() {
  for (const btn of $$('#pass-select [data-passes]')) {
    const active = Number(btn.dataset.passes) === store.passes;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
}

function initPassSelectors() {
  for (const btn of $$('#pass-select [data-passes]')) {
    btn.addEventListener('click', () => {
      if (store.shredding) return;
      store.passes = Number(btn.dataset.passes);
      updatePassButtons();
    });
  }
  for (const btn of $$('#default-passes [data-passes]')) {
    btn.addEventListener('click', () => {
      if (!store.settings) return;
      store.settings.shredder_passes = Number(btn.dataset.passes);
      updateDefaultPassButtons();
      saveSettings().catch(toastFailure);
    });
  }
}

function setStatusRow(id, state, key) {
  const row = $(id);
  const dot = $('.status-dot', row);
  dot.className = 'status-dot ' + state;
  const text = $('.status-text', row);
  text.dataset.i18n = key;
  text.textContent = t(key);
}

function refreshStatusRows() {
  page.statusReady = true;
  if (store.elevated) setStatusRow('#status-admin', 'good', 'status.admin.full');
  else setStatusRow('#status-admin', 'bad', 'status.admin.limited');
  if (store.dnsRunning) setStatusRow('#status-dns', 'good', 'status.dns.on');
  else setStatusRow('#status-dns', 'idle', 'status.dns.off');
  if (store.os === 'windows') setStatusRow('#status-watchdog', 'good', 'status.watchdog.on');
  else setStatusRow('#status-watchdog', 'warn', 'status.watchdog.limited');
}

function initRestartButtons() {
  for (const btn of $$('.restart-admin')) {
    // Started, the program exits; otherwise the core says why it could not start the copy.
    btn.addEventListener('click', () =>
      invoke('restart_as_admin').catch((e) => showToast(t('limited.restartFailed', { error: isolate(errText(e)) }), 'err')),
    );
  }
}

function applyElevation() {
  const limited = !store.elevated;
  $('#limited-banner').hidden = !limited;
  $('#admin-card').hidden = !limited;
  $('#dns-admin-notice').hidden = !limited;
  $('#dns-switch').disabled = limited;
  for (const sw of $$('.cat-switch')) sw.disabled = limited;
  const windows = store.os === 'windows';
  for (const n of $$('.platform-notice')) n.hidden = windows;
  $('#remove-section').hidden = !windows;
  // Only Windows has its adapters switched, so elsewhere there is nothing to put back.
  $('#dns-repair-row').hidden = !windows;
}

// ---------------------------------------------------------------------------------------------
// Update check and banner

async function checkForUpdates(manual) {
  const btn = $('#check-update');
  const line = $('#update-status');
  if (manual) {
    setBusy(btn, true);
    line.hidden = true;
    line.classList.remove('ok', 'err');
  }
  try {
    const info = await invoke('check_update');
    store.update = info && typeof info === 'object' ? info : null;
    const dismissed = store.settings ? String(store.settings.dismissed_update_version || '') : '';
    if (store.update && store.update.newer && store.update.latest !== dismissed) {
      showUpdateBanner();
      if (!manual) invoke('notify_update').catch(() => {});
    }
    if (manual) {
      const text = store.update && store.update.newer
        ? t('update.result.available', { version: isolate(store.update.latest) })
        : t('update.result.latest');
      showStatusLine(line, text, 'ok');
    }
  } catch (e) {
    if (manual) showStatusLine(line, t('update.result.error'), 'err');
  } finally {
    if (manual) setBusy(btn, false);
  }
}

function showUpdateBanner() {
  $('#update-version').textContent = store.update ? String(store.update.latest || '') : '';
  $('#update-banner').hidden = false;
}

function initUpdateBanner() {
  $('#update-download').addEventListener('click', () => {
    if (store.update && store.update.url) invoke('open_external', { url: store.update.url }).catch(toastFailure);
  });
  $('#update-dismiss').addEventListener('click', () => {
    $('#update-banner').hidden = true;
    if (store.update && store.settings) {
      store.settings.dismissed_update_version = String(store.update.latest || '');
      saveSettings().catch(toastFailure);
    }
  });
}

function initUpdateSection() {
  $('#check-update').addEventListener('click', () => checkForUpdates(true));
}

// ---------------------------------------------------------------------------------------------
// Uninstall

function initUninstall() {
  const overlay = $('#uninstall-modal');
  const error = $('#uninstall-error');
  const confirm = $('#uninstall-confirm');
  const cancel = $('#uninstall-cancel');
  $('#uninstall-btn').addEventListener('click', () => {
    error.textContent = '';
    error.hidden = true;
    setBusy(confirm, false);
    cancel.disabled = false;
    openModal(overlay, cancel);
  });
  cancel.addEventListener('click', () => closeModal(overlay));
  confirm.addEventListener('click', async () => {
    setBusy(confirm, true);
    cancel.disabled = true;
    error.hidden = true;
    try {
      await invoke('uninstall_app');
      // The core ends the program; the dialog stays busy until then.
    } catch (e) {
      error.textContent = errText(e);
      error.hidden = false;
      setBusy(confirm, false);
      cancel.disabled = false;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Title bar, sidebar, tabs

function windowCall(name) {
  if (!appWindow || typeof appWindow[name] !== 'function') return;
  try {
    const r = appWindow[name]();
    if (r && typeof r.catch === 'function') r.catch((e) => console.error(e));
  } catch (e) {
    console.error(e);
  }
}

function initTitleBar() {
  const logo = $('#brand-logo');
  let fellBack = false;
  const fallBack = () => {
    if (fellBack) return;
    fellBack = true;
    logo.src = LOGO_FALLBACK;
  };
  logo.addEventListener('error', fallBack);
  // Until an image has loaded, the style sheet shows the stored copy behind it.
  logo.addEventListener('load', () => logo.classList.add('loaded'));
  if (VENDOR_ORIGIN) logo.src = VENDOR_ORIGIN + '/assets/logo.png';
  else fallBack();
  $('#win-min').addEventListener('click', () => windowCall('minimize'));
  $('#win-max').addEventListener('click', () => windowCall('toggleMaximize'));
  $('#win-close').addEventListener('click', () => windowCall('close'));
}

function placeNavIndicator() {
  const btn = $('.nav-item.active');
  const ind = $('#nav-indicator');
  if (!btn || !btn.offsetHeight) return;
  ind.style.transform = 'translateY(' + (btn.offsetTop + 8) + 'px)';
  ind.style.height = btn.offsetHeight - 16 + 'px';
}

function placeTabIndicator() {
  const tab = $('.tab.active');
  const ind = $('#tab-indicator');
  if (!tab || !tab.offsetWidth) return;
  // Under the tab, on whichever row of the bar it sits, counted from the bar's start edge: a
  // scroll bar that comes or goes beside the content then moves neither.
  const bar = tab.parentElement;
  const x = getComputedStyle(bar).direction === 'rtl' ? tab.offsetLeft + tab.offsetWidth - bar.clientWidth : tab.offsetLeft;
  const y = tab.offsetTop + tab.offsetHeight - ind.offsetHeight;
  ind.style.transform = 'translate(' + x + 'px, ' + y + 'px)';
  ind.style.width = tab.offsetWidth + 'px';
}

function placeIndicators() {
  placeNavIndicator();
  placeTabIndicator();
}

function wantedWatchFocus() {
  // A hidden window shows no list: the monitors rest, and send at once when it is shown again.
  if (document.hidden) return 'none';
  return store.currentView === 'watchdog' ? store.currentTab : 'none';
}

// Without the focus the monitors send nothing for the section, so a list still waiting for its
// first snapshot will not get one: it shows why instead of its skeleton.
function sendWatchFocus() {
  const section = wantedWatchFocus();
  page.watchFocus = section;
  invoke('set_watch_focus', { section }).catch((e) => {
    const text = errText(e);
    const watching = section === 'hardware' || section === 'location';
    if (watching && !store.watchSnapshot && !page.loadErrors.watch) failWatch(text);
    if (section === 'processes' && !store.procLoaded) {
      page.loadErrors.processes = text;
      renderProcesses();
    }
    if (section === 'network' && !store.netLoaded) {
      page.loadErrors.connections = text;
      renderConnections();
    }
  });
}

function selectView(view) {
  if (!VIEWS.includes(view)) return;
  store.currentView = view;
  for (const btn of $$('.nav-item')) {
    const active = btn.dataset.view === view;
    btn.classList.toggle('active', active);
    if (active) btn.setAttribute('aria-current', 'page');
    else btn.removeAttribute('aria-current');
  }
  for (const section of $$('.view')) section.classList.toggle('active', section.dataset.view === view);
  placeNavIndicator();
  $('#content').scrollTop = 0;
  if (view === 'dns') refreshDnsStatus();
  if (view === 'watchdog') {
    requestAnimationFrame(placeTabIndicator);
    if (store.currentTab === 'startup') loadStartup(false);
  }
  sendWatchFocus();
}

function selectTab(tab) {
  if (!TABS.includes(tab)) return;
  store.currentTab = tab;
  for (const btn of $$('.tab')) {
    const active = btn.dataset.tab === tab;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-selected', active ? 'true' : 'false');
  }
  for (const panel of $$('.tab-panel')) panel.classList.toggle('active', panel.dataset.panel === tab);
  placeTabIndicator();
  sendWatchFocus();
  if (tab === 'startup') loadStartup(false);
}

function initSidebar() {
  for (const btn of $$('.nav-item')) btn.addEventListener('click', () => selectView(btn.dataset.view));
}

function initTabs() {
  for (const btn of $$('.tab')) btn.addEventListener('click', () => selectTab(btn.dataset.tab));
}

// ---------------------------------------------------------------------------------------------
// Watchdog: device lists

function avatar(name) {
  const first = Array.from(String(name || '?').trim())[0] || '?';
  return h('span', { cls: 'app-avatar', attrs: { 'aria-hidden': 'true' }, text: first.toUpperCase() });
}

function deviceItem(use, live) {
  const rawPath = String(use.path || '');
  const path = use.packaged ? t('watch.packaged', { path: isolate(rawPath) }) : rawPath;
  return h('div', { cls: live ? 'device-item live' : 'device-item' }, [
    avatar(use.name),
    h('div', { cls: 'item-text' }, [
      h('p', { cls: 'item-name', text: use.name || '', title: use.name || '' }),
      h('p', { cls: 'item-path', text: path, title: rawPath }),
    ]),
    live
      ? h('span', { cls: 'tag tag-live' }, [h('span', { cls: 'pulse-dot' }), t('watch.inUse')])
      : h('span', { cls: 'item-time', text: relativeTime(use.since) }),
  ]);
}

function renderDeviceList(box, entries, device) {
  const list = Array.isArray(entries) ? entries.filter((e) => e && typeof e === 'object') : [];
  const live = list.filter((e) => e.in_use);
  const recent = list.filter((e) => !e.in_use).slice(0, RECENT_DEVICE_CAP);
  // What the list would show; the same again (a new scan that found nothing new) is not redrawn.
  const shown = (e) => [e.name, e.path, e.packaged, relativeTime(e.since)];
  const sig = JSON.stringify([currentLanguage(), device, live.map(shown), recent.map(shown)]);
  if (box._sig === sig && box.firstChild && box.firstChild === box._sigFirst) return;
  box.replaceChildren();
  if (!live.length && !recent.length) {
    box.append(emptyState('shield-check', t('watch.empty.' + device)));
    box._sig = sig;
    box._sigFirst = box.firstChild;
    return;
  }
  if (live.length) for (const e of live) box.append(deviceItem(e, true));
  else box.append(emptyState('shield-check', t('watch.emptyNow.' + device), true));
  if (recent.length) {
    box.append(h('p', { cls: 'list-label', text: t('watch.recent') }));
    for (const e of recent) box.append(deviceItem(e, false));
  }
  box._sig = sig;
  box._sigFirst = box.firstChild;
}

function failWatch(text) {
  page.loadErrors.watch = text;
  for (const box of [$('#list-mic'), $('#list-cam'), $('#list-location')]) box.replaceChildren(errorState(text));
}

function renderWatch(snapshot) {
  if (!snapshot || typeof snapshot !== 'object') return;
  store.watchSnapshot = snapshot;
  page.loadErrors.watch = null;
  drawWhenShown(drawWatch);
}

function drawWatch() {
  const snapshot = store.watchSnapshot;
  const boxes = [$('#list-mic'), $('#list-cam'), $('#list-location')];
  // No records on this system: the tabs show only the notice that says so, no empty lists.
  const supported = snapshot.supported !== false;
  for (const panel of $$('[data-panel="hardware"], [data-panel="location"]')) {
    // Only what differs is set: setting an attribute to its own value still costs a style pass.
    for (const el of panel.querySelectorAll(':scope > .device-grid, :scope > .device-card, :scope > .notice-info')) {
      if (el.hidden !== !supported) el.hidden = !supported;
    }
    if (!supported) for (const n of panel.querySelectorAll('.platform-notice')) if (n.hidden) n.hidden = false;
  }
  if (!supported) {
    for (const box of boxes) box.replaceChildren();
    return;
  }
  renderDeviceList(boxes[0], snapshot.microphone, 'mic');
  renderDeviceList(boxes[1], snapshot.camera, 'cam');
  renderDeviceList(boxes[2], snapshot.location, 'location');
  if (store.firstWatch) {
    store.firstWatch = false;
    boxes.forEach(applyStagger);
  }
}

// ---------------------------------------------------------------------------------------------
// Watchdog: processes

function sortedProcesses() {
  const all = Array.isArray(store.processes.processes) ? store.processes.processes : [];
  const query = store.procSearch.toLowerCase();
  const rows = query ? all.filter((p) => String(p.name || '').toLowerCase().includes(query)) : all.slice();
  const { key, dir } = store.procSort;
  const sign = dir === 'asc' ? 1 : -1;
  if (key === 'name') rows.sort((a, b) => sign * String(a.name || '').localeCompare(String(b.name || '')));
  else rows.sort((a, b) => sign * ((Number(a.memory) || 0) - (Number(b.memory) || 0)));
  return rows;
}

function updateSortHeaders() {
  for (const th of $$('.proc-table th.sortable')) {
    const current = th.dataset.sort === store.procSort.key;
    th.classList.toggle('sorted', current);
    th.classList.toggle('asc', current && store.procSort.dir === 'asc');
    const sort = current ? (store.procSort.dir === 'asc' ? 'ascending' : 'descending') : 'none';
    // Set only when it differs: each list redraws the headers, and a write of the same value
    // still costs a style pass.
    if (th.getAttribute('aria-sort') !== sort) th.setAttribute('aria-sort', sort);
  }
}

const PROC_MEMORY_CELL = 2;

function processRow(p) {
  const name = String(p.name || '');
  const path = String(p.path || '');
  const action = p.protected
    ? h('span', { cls: 'tag tag-lock' }, [icon('lock'), t('tag.critical')])
    : h('button', { cls: 'btn btn-xs btn-danger-soft', attrs: { type: 'button' }, text: t('action.end'), on: { click: () => endProcess(p) } });
  return h('tr', null, [
    h('td', { cls: 'cell-name' }, [h('span', { cls: 'cell-text', text: name, title: name })]),
    h('td', { cls: 'num mono', text: String(p.pid) }),
    h('td', { cls: 'num', text: humanSize(p.memory) }),
    h('td', { cls: 'cell-path' }, [h('span', { cls: 'cell-text path-text', text: path || '-', title: path || '-' })]),
    h('td', { cls: 'act' }, [action]),
  ]);
}

function renderProcesses() {
  setCountBadge($('#proc-count'), 'count.processes', store.processes.process_count);
  updateSortHeaders();
  const body = $('#proc-body');
  if (!store.procLoaded) {
    if (page.loadErrors.processes) tableErrorRow(body, 5, page.loadErrors.processes);
    return;
  }
  const rows = sortedProcesses();
  if (!rows.length) {
    syncRows(body, [messageRow('empty', 5, t('table.emptyProcesses'))]);
  } else {
    const shown = rows.slice(0, ROW_CAP);
    const keyed = shown.map((p) => ({
      key: 'pid:' + p.pid,
      sig: JSON.stringify([p.name, p.path, !!p.protected]),
      values: [humanSize(p.memory)],
      valueCells: [PROC_MEMORY_CELL],
      build: () => processRow(p),
    }));
    if (rows.length > ROW_CAP) keyed.push(messageRow('more', 5, tp('count.more', rows.length - ROW_CAP), 'more-row'));
    syncRows(body, keyed);
  }
  if (store.firstProc) {
    store.firstProc = false;
    applyStagger(body);
  }
}

function sortProcessesBy(key) {
  if (store.procSort.key === key) store.procSort.dir = store.procSort.dir === 'asc' ? 'desc' : 'asc';
  else store.procSort = { key, dir: key === 'name' ? 'asc' : 'desc' };
  renderProcesses();
}

async function endProcess(p) {
  const name = String(p.name || '');
  const confirmed = await confirmModal(
    t('process.confirm.title'),
    t('process.confirm.text', { name: isolate(name), pid: String(p.pid) }),
    t('process.confirm.ok'),
  );
  if (!confirmed) return;
  try {
    await invoke('end_process', { pid: p.pid, name: p.name });
    const list = Array.isArray(store.processes.processes) ? store.processes.processes : [];
    store.processes.processes = list.filter((x) => x.pid !== p.pid);
    renderProcesses();
    showToast(t('process.toast.ended', { name: isolate(name) }), 'ok');
  } catch (e) {
    toastFailure(e);
  }
}

// ---------------------------------------------------------------------------------------------
// Watchdog: network

function connectionRow(c) {
  const program = c.process
    ? h('span', { cls: 'cell-text', text: c.process, title: c.process })
    : h('span', { cls: 'cell-text dim', text: c.pid ? t('network.pidOnly', { pid: String(c.pid) }) : t('network.unknown') });
  const state = String(c.state || '');
  return h('tr', null, [
    h('td', { cls: 'cell-name' }, [program]),
    h('td', { cls: 'cell-path' }, [h('span', { cls: 'cell-text mono path-text', text: c.local || '', title: c.local || '' })]),
    h('td', { cls: 'cell-path' }, [h('span', { cls: 'cell-text mono path-text', text: c.remote || '', title: c.remote || '' })]),
    h('td', null, [h('span', { cls: state === 'ESTABLISHED' ? 'pill pill-accent' : 'pill', text: state })]),
  ]);
}

function renderConnections() {
  setCountBadge($('#net-count'), 'count.connections', store.connections.connection_count);
  if (!store.netLoaded) {
    if (page.loadErrors.connections) tableErrorRow($('#net-body'), 4, page.loadErrors.connections);
    return;
  }
  const all = Array.isArray(store.connections.connections) ? store.connections.connections : [];
  const query = store.netSearch.toLowerCase();
  const rows = query
    ? all.filter((c) => [c.process, c.remote, c.local].some((v) => String(v || '').toLowerCase().includes(query)))
    : all;
  const body = $('#net-body');
  if (!rows.length) {
    syncRows(body, [messageRow('empty', 4, t('table.emptyConnections'))]);
  } else {
    const shown = rows.slice(0, ROW_CAP);
    const keys = uniqueKeys(shown, (c) => JSON.stringify([c.protocol, c.local, c.remote]));
    const keyed = shown.map((c, i) => ({
      key: keys[i],
      sig: JSON.stringify([c.process, c.pid, c.state]),
      build: () => connectionRow(c),
    }));
    if (rows.length > ROW_CAP) keyed.push(messageRow('more', 4, tp('count.more', rows.length - ROW_CAP), 'more-row'));
    syncRows(body, keyed);
  }
  if (store.firstNet) {
    store.firstNet = false;
    applyStagger(body);
  }
}

// The core sends the connections whole when the tab is asked for, and after that only what
// changed: the rows in order, each run kept from the last list as [start, length] and each other
// row as itself. Null when the kept list is not the one the change was made from.
function changedConnections(change) {
  const last = store.connections.connections;
  if (!store.netLoaded || !Array.isArray(last) || last.length !== change.base_count) return null;
  const next = [];
  for (const part of change.changes) {
    if (!Array.isArray(part)) {
      next.push(part);
      continue;
    }
    const [start, length] = part;
    if (!(start >= 0 && start + length <= last.length)) return null;
    for (let i = start; i < start + length; i++) next.push(last[i]);
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// Watchdog: startup entries

async function loadStartup(force) {
  if (store.startupLoaded && !force) {
    renderStartup();
    return;
  }
  if (page.startupLoading && !force) return;
  if (!store.startupLoaded) skeletonRows($('#startup-body'), 6, 4);
  const run = (async () => {
    try {
      const list = await invoke('startup_list');
      store.startup = Array.isArray(list) ? list.filter((e) => e && typeof e === 'object') : [];
      store.startupLoaded = true;
      page.loadErrors.startup = null;
      renderStartup();
    } catch (e) {
      showToast(t('startup.toast.error'), 'err');
      if (!store.startupLoaded) {
        page.loadErrors.startup = errText(e);
        renderStartup();
      }
    }
  })();
  page.startupLoading = run;
  try {
    await run;
  } finally {
    if (page.startupLoading === run) page.startupLoading = null;
  }
}

// Rows whose disable, restore or delete waits for its reply: their buttons stay busy until then,
// whenever the table is drawn.
const startupBusy = new Set();
const startupKey = (entry) => [entry.source, entry.scope, entry.location, entry.name].join('\u0000');

function startupActions(entry, index) {
  if (entry.protected) {
    return [h('span', { cls: 'tag tag-lock', title: entry.protect_reason || '' }, [icon('lock'), entry.protect_reason || t('tag.protected')])];
  }
  if (!entry.can_act) return [];
  const busy = startupBusy.has(startupKey(entry));
  const button = (kind, label, cls) => {
    const btn = h('button', { cls: 'btn btn-xs ' + cls, attrs: { type: 'button' }, text: t(label), on: { click: () => startupAction(kind, index) } });
    if (busy) setBusy(btn, true);
    return btn;
  };
  if (entry.disabled) {
    return [button('restore', 'action.restore', 'btn-accent-soft'), button('delete', 'action.delete', 'btn-danger-soft')];
  }
  return [button('disable', 'action.disable', '')];
}

function startupRow(entry, index) {
  const name = String(entry.name || '');
  const command = String(entry.command || '');
  return h('tr', { cls: entry.disabled ? 'dimmed' : '' }, [
    h('td', { cls: 'cell-name' }, [
      h('span', { cls: 'name-wrap' }, [
        h('span', { cls: 'cell-text', text: name, title: name }),
        entry.disabled ? h('span', { cls: 'tag tag-muted', text: t('tag.disabled') }) : null,
      ]),
    ]),
    h('td', { cls: 'cell-path' }, [h('span', { cls: 'cell-text mono path-text', text: command, title: command })]),
    h('td', { cls: 'cell-source' }, [h('span', { cls: 'cell-text dim', text: entry.location || '', title: entry.location || '' })]),
    h('td', { cls: 'act' }, [h('span', { cls: 'row-actions' }, startupActions(entry, index))]),
  ]);
}

function renderStartup() {
  setCountBadge($('#startup-count'), 'count.entries', store.startup.length);
  const body = $('#startup-body');
  if (!store.startupLoaded) {
    if (page.loadErrors.startup) tableErrorRow(body, 4, t('startup.toast.error'));
    return;
  }
  body.replaceChildren();
  if (!store.startup.length) {
    body.append(tableMessageRow(4, t('table.emptyStartup')));
  } else {
    store.startup.slice(0, ROW_CAP).forEach((entry, i) => body.append(startupRow(entry, i)));
    if (store.startup.length > ROW_CAP) body.append(tableMessageRow(4, tp('count.more', store.startup.length - ROW_CAP), 'more-row'));
  }
  if (store.firstStartup) {
    store.firstStartup = false;
    applyStagger(body);
  }
}

const STARTUP_TOASTS = { disable: 'startup.toast.disabled', restore: 'startup.toast.restored', delete: 'startup.toast.deleted' };

function setStartupBusy(key, busy) {
  if (busy) startupBusy.add(key);
  else startupBusy.delete(key);
  const index = store.startup.findIndex((e) => e && startupKey(e) === key);
  const row = index >= 0 && index < ROW_CAP ? $('#startup-body').rows[index] : null;
  if (row) for (const btn of row.querySelectorAll('button')) setBusy(btn, busy);
}

async function startupAction(kind, index) {
  const entry = store.startup[index];
  if (!entry) return;
  const key = startupKey(entry);
  if (startupBusy.has(key)) return;
  if (kind === 'delete') {
    const confirmed = await confirmModal(
      t('startup.confirm.title'),
      t('startup.confirm.text', { name: isolate(entry.name || ''), location: isolate(entry.location || '') }),
      t('startup.confirm.ok'),
    );
    if (!confirmed) return;
  }
  const target = {
    name: entry.name,
    command: entry.command,
    location: entry.location,
    source: entry.source,
    scope: entry.scope,
  };
  setStartupBusy(key, true);
  try {
    await invoke('startup_' + kind, { target });
    loadStartup(true);
    showToast(t(STARTUP_TOASTS[kind], { name: isolate(entry.name || '') }), 'ok');
  } catch (e) {
    toastFailure(e);
  } finally {
    setStartupBusy(key, false);
  }
}

function initTables() {
  $('#proc-filter').addEventListener('input', (e) => {
    store.procSearch = e.target.value;
    renderProcesses();
  });
  $('#net-filter').addEventListener('input', (e) => {
    store.netSearch = e.target.value;
    renderConnections();
  });
  for (const th of $$('.proc-table th.sortable')) {
    $('button', th).addEventListener('click', () => sortProcessesBy(th.dataset.sort));
  }
}

// ---------------------------------------------------------------------------------------------
// DNS Blocker

function refreshDnsStatus() {
  return invoke('dns_status')
    .then(applyDnsStatus)
    .catch((e) => console.error('dns_status failed:', e));
}

function applyDnsStatus(status) {
  if (!status || typeof status !== 'object') return;
  store.dnsStatus = status;
  store.dnsRunning = !!status.running;
  setSwitch($('#dns-switch'), store.dnsRunning);
  $('#dns-master').classList.toggle('on', store.dnsRunning);
  animateNumber($('#dns-counter'), status.blocked);
  renderRecent();
  renderCategoryMeta(status.categories);
  refreshStatusRows();
}

function setDnsRunning(running) {
  store.dnsRunning = running;
  if (store.dnsStatus) store.dnsStatus.running = running;
  setSwitch($('#dns-switch'), running);
  $('#dns-master').classList.toggle('on', running);
  refreshStatusRows();
}

function showDnsNote(text, kind) {
  const note = $('#dns-note');
  $('#dns-note-text').textContent = text;
  note.className = 'notice ' + (kind === 'warn' ? 'notice-warn' : 'notice-danger');
  note.hidden = false;
  note.scrollIntoView({ block: 'nearest', behavior: reduceMotion ? 'auto' : 'smooth' });
}

function hideDnsNote() {
  $('#dns-note').hidden = true;
}

function showRecoveredNotice() {
  page.recoveredShown = true;
  const text = $('#dns-recovered-text');
  if (store.recoveredMessage) {
    text.removeAttribute('data-i18n');
    text.textContent = store.recoveredMessage;
  }
  $('#dns-recovered').hidden = false;
}

async function toggleBlocker() {
  const sw = $('#dns-switch');
  if (sw.disabled) return;
  const wanted = !isOn(sw);
  sw.disabled = true;
  hideDnsNote();
  const starting = $('#dns-starting');
  if (wanted) starting.hidden = false;
  try {
    applyDnsStatus(await invoke('dns_set_enabled', { enabled: wanted }));
  } catch (e) {
    showDnsNote(errText(e), 'danger');
    setSwitch(sw, store.dnsRunning);
  } finally {
    starting.hidden = true;
    sw.disabled = !store.elevated;
  }
}

async function repairDns() {
  const btn = $('#dns-repair');
  const line = $('#dns-repair-status');
  setBusy(btn, true);
  line.hidden = true;
  line.textContent = '';
  try {
    if (store.dnsRunning) applyDnsStatus(await invoke('dns_set_enabled', { enabled: false }));
    const message = await invoke('dns_restore_manual');
    showStatusLine(line, String(message == null ? '' : message), 'ok');
  } catch (e) {
    showStatusLine(line, errText(e), 'err');
  } finally {
    setBusy(btn, false);
  }
}

async function toggleCategory(row) {
  const sw = $('.cat-switch', row);
  if (sw.disabled || !store.settings) return;
  const key = row.dataset.category;
  const value = !isOn(sw);
  setSwitch(sw, value);
  store.settings.categories[key] = value;
  try {
    await saveSettings();
  } catch (e) {
    toastFailure(e);
    return;
  }
  refreshDnsStatus();
}

function buildCategoryMeta(meta) {
  const template = String(t('meta.loaded'));
  const at = template.indexOf('{count}');
  const num = h('span', { cls: 'num', text: formatNumber(0) });
  num._value = 0;
  const loaded = h('span', { cls: 'meta-loaded' });
  if (at >= 0) loaded.append(template.slice(0, at), num, template.slice(at + '{count}'.length));
  else loaded.append(template);
  const updated = h('span', { cls: 'meta-updated' });
  const error = h('span', { cls: 'meta-error' }, [icon('alert'), h('span')]);
  error.hidden = true;
  meta.replaceChildren(loaded, updated, error);
  meta._lang = currentLanguage();
  meta._parts = { loaded, num, updated, error };
}

function renderCategoryMeta(categories) {
  if (!Array.isArray(categories)) return;
  for (const status of categories) {
    if (!status || typeof status !== 'object') continue;
    const row = $$('.cat-row').find((r) => r.dataset.category === status.key);
    if (!row) continue;
    const meta = $('.meta', row);
    if (meta._lang !== currentLanguage()) buildCategoryMeta(meta);
    const { loaded, num, updated, error } = meta._parts;
    const count = Number(status.count) || 0;
    if (count > 0) {
      loaded.hidden = false;
      animateNumber(num, count);
      updated.textContent = status.updated == null ? t('meta.cached') : t('meta.updated', { time: relativeTime(status.updated) });
    } else {
      loaded.hidden = true;
      updated.textContent = t('meta.missing');
    }
    updated.classList.toggle('missing', count === 0);
    if (status.error != null) {
      // "Previous list still active" only where there is one.
      error.lastChild.textContent = t(count > 0 ? 'meta.error' : 'meta.failed');
      error.hidden = false;
    } else {
      error.hidden = true;
    }
  }
}

// Which list failed and why; a previous version is claimed only for a list that has one.
function listFailureText(status) {
  const vars = { name: categoryTitle(status.key), error: isolate(String(status.error)) };
  const previous = status.updated != null || Number(status.count) > 0;
  return t(previous ? 'dns.update.failedKept' : 'dns.update.failedNone', vars);
}

async function updateBlocklists() {
  const btn = $('#dns-update');
  const label = $('#dns-update-label');
  if (btn.disabled) return;
  setBusy(btn, true);
  label.dataset.i18n = 'dns.update.busy';
  label.textContent = t('dns.update.busy');
  hideDnsNote();
  try {
    const status = await invoke('dns_update_blocklists');
    applyDnsStatus(status);
    const categories = status && Array.isArray(status.categories) ? status.categories : [];
    const failed = categories.filter((c) => c && c.error != null);
    if (failed.length) showDnsNote(failed.map(listFailureText).join(' '), 'warn');
  } catch (e) {
    showDnsNote(errText(e), 'danger');
  } finally {
    setBusy(btn, false);
    label.dataset.i18n = 'dns.update.button';
    label.textContent = t('dns.update.button');
    clearTimeout(page.updatePanelTimer);
    page.updatePanelTimer = setTimeout(() => {
      $('#dns-update-panel').hidden = true;
    }, UPDATE_PANEL_AFTER_MS);
  }
}

function onUpdateProgress(progress) {
  if (!progress || typeof progress !== 'object') return;
  const panel = $('#dns-update-panel');
  const done = Number(progress.done) || 0;
  const total = Number(progress.total) || 0;
  clearTimeout(page.updatePanelTimer);
  panel.hidden = false;
  $('#dns-update-bar').style.width = (total ? Math.round((done / total) * 100) : 0) + '%';
  $('#dns-update-line').textContent = progress.current
    ? t('dns.update.fetching', { name: categoryTitle(progress.current) })
    : t('dns.update.finishing');
  if (done >= total) {
    page.updatePanelTimer = setTimeout(() => {
      panel.hidden = true;
    }, UPDATE_PANEL_DONE_MS);
  }
}

function renderRecent() {
  const box = $('#dns-recent');
  const recent = store.dnsStatus && Array.isArray(store.dnsStatus.recent) ? store.dnsStatus.recent : [];
  box.replaceChildren();
  if (!recent.length) {
    box.append(emptyState('ban', t('dns.recent.empty'), true));
    return;
  }
  for (const q of recent) {
    if (!q || typeof q !== 'object') continue;
    box.append(
      h('div', { cls: 'list-row' }, [
        icon('ban', 'row-icon danger'),
        h('span', { cls: 'domain', text: q.domain || '', title: q.domain || '' }),
        h('span', { cls: 'item-time', text: relativeTime(q.at) }),
      ]),
    );
  }
  if (store.firstRecent) {
    store.firstRecent = false;
    applyStagger(box);
  }
}

function onDnsStats(stats) {
  if (store.currentView !== 'dns' || !stats || typeof stats !== 'object') return;
  if (!store.dnsStatus) store.dnsStatus = { running: store.dnsRunning, blocked: 0, recent: [], categories: [] };
  store.dnsStatus.blocked = stats.blocked;
  store.dnsStatus.recent = Array.isArray(stats.recent) ? stats.recent : [];
  animateNumber($('#dns-counter'), stats.blocked);
  renderRecent();
}

// Allowlist entries are stored as the bare lower-cased host name.
function normaliseAllowEntry(text) {
  let s = String(text).trim().toLowerCase();
  s = s.replace(/^https?:\/\//, '');
  const slash = s.indexOf('/');
  return slash >= 0 ? s.slice(0, slash) : s;
}

function addAllowEntry() {
  const input = $('#allow-input');
  const entry = normaliseAllowEntry(input.value);
  if (!entry || !store.settings) return;
  if (!store.settings.allowlist.includes(entry)) {
    store.settings.allowlist.push(entry);
    saveSettings().then(renderAllowlist, toastFailure);
    renderAllowlist();
  }
  input.value = '';
}

function removeAllowEntry(index) {
  if (!store.settings) return;
  store.settings.allowlist.splice(index, 1);
  saveSettings().then(renderAllowlist, toastFailure);
  renderAllowlist();
}

function renderAllowlist() {
  const box = $('#allow-list');
  const list = store.settings ? store.settings.allowlist : [];
  box.replaceChildren();
  if (!list.length) {
    box.append(h('p', { cls: 'allow-empty', text: t('dns.allowlist.empty') }));
    return;
  }
  list.forEach((entry, i) => {
    box.append(
      h('div', { cls: 'list-row allow-row' }, [
        icon('globe', 'row-icon'),
        h('span', { cls: 'domain', text: entry, title: entry }),
        h('button', {
          cls: 'icon-btn',
          attrs: { type: 'button', 'aria-label': t('dns.allowlist.remove') },
          title: t('dns.allowlist.remove'),
          on: { click: () => removeAllowEntry(i) },
        }, [icon('x')]),
      ]),
    );
  });
}

function initAllowlist() {
  $('#allow-add').addEventListener('click', addAllowEntry);
  $('#allow-input').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addAllowEntry();
    }
  });
}

function initCategorySwitches() {
  for (const row of $$('.cat-row')) $('.cat-switch', row).addEventListener('click', () => toggleCategory(row));
}

function initDnsControls() {
  $('#dns-switch').addEventListener('click', toggleBlocker);
  $('#dns-repair').addEventListener('click', repairDns);
  $('#dns-update').addEventListener('click', updateBlocklists);
}

// ---------------------------------------------------------------------------------------------
// Shredder

function belongsTo(resultPath, itemPath) {
  const r = String(resultPath);
  const p = String(itemPath);
  if (r === p) return true;
  if (p.endsWith('\\') || p.endsWith('/')) return r.startsWith(p);
  return r.startsWith(p + '\\') || r.startsWith(p + '/');
}

function setShredControlsLocked(locked) {
  $('#pick-files').disabled = locked;
  $('#pick-folder').disabled = locked;
  $('#drop-zone').classList.toggle('locked', locked);
  for (const btn of $$('#pass-select [data-passes]')) btn.disabled = locked;
}

function shredItemRow(item, index) {
  const meta = item.state
    ? h('span', { cls: item.state === 'damaged' ? 'tag tag-warn' : 'tag tag-danger', text: t(item.state === 'damaged' ? 'shred.state.damaged' : 'shred.state.failed') })
    : h('span', { cls: 'item-size', text: item.is_dir ? tp('shred.folderMeta', Number(item.files) || 0, { size: humanSize(item.size) }) : humanSize(item.size) });
  return h('div', { cls: 'shred-item' + (item.state ? ' ' + item.state : '') }, [
    h('span', { cls: 'item-icon' }, [icon(item.is_dir ? 'folder' : 'file')]),
    h('div', { cls: 'item-text' }, [
      h('p', { cls: 'item-name', text: item.name || baseName(item.path), title: item.name || '' }),
      h('p', { cls: 'item-path', text: item.path, title: item.path }),
      item.error ? h('p', { cls: 'item-error', text: item.error }) : null,
    ]),
    meta,
    store.shredding
      ? null
      : h('button', {
        cls: 'icon-btn',
        attrs: { type: 'button', 'aria-label': t('shred.remove') },
        title: t('shred.remove'),
        on: { click: () => removeShredItem(index) },
      }, [icon('x')]),
  ]);
}

function renderShredList(stagger = true) {
  const box = $('#shred-list');
  const items = store.shredItems;
  box.replaceChildren(...items.map(shredItemRow));
  box.hidden = items.length === 0;
  $('#shred-options').hidden = items.length === 0;
  if (stagger) applyStagger(box);
}

function removeShredItem(index) {
  if (store.shredding) return;
  store.shredItems.splice(index, 1);
  renderShredList();
}

async function addPaths(paths) {
  if (!Array.isArray(paths) || !paths.length) return;
  const known = new Set(store.shredItems.map((i) => i.path));
  const fresh = [];
  for (const p of paths) {
    if (typeof p !== 'string' || known.has(p)) continue;
    known.add(p);
    fresh.push(p);
  }
  if (!fresh.length) return;
  let infos;
  try {
    infos = await invoke('inspect_paths', { paths: fresh });
  } catch (e) {
    toastFailure(e);
    return;
  }
  if (store.shredding || !Array.isArray(infos)) return;
  const listed = new Set(store.shredItems.map((i) => i.path));
  const refused = [];
  for (const info of infos) {
    if (!info || typeof info !== 'object') continue;
    if (info.protected) {
      refused.push(info);
      continue;
    }
    if (listed.has(info.path)) continue;
    listed.add(info.path);
    store.shredItems.push(Object.assign({}, info, { state: null, error: null }));
  }
  const note = $('#shred-note');
  if (refused.length) {
    const names = refused.map((r) => r.name || r.path).join(', ');
    $('#shred-note-text').textContent = tp('shred.blocked.note', refused.length, { names: isolate(names) });
    note.hidden = false;
  } else {
    note.hidden = true;
  }
  $('#shred-done').hidden = true;
  clearTimeout(page.shredResultTimer);
  $('#shred-progress').hidden = true;
  renderShredList();
}

// A name that is not text would reach the page changed and could name another file, so the
// shell leaves such paths out and the page says which.
function showLeftOut(leftOut) {
  page.leftOut = Array.isArray(leftOut) ? leftOut.filter((p) => typeof p === 'string') : [];
  renderLeftOutNote();
}

function renderLeftOutNote() {
  const note = $('#shred-text-note');
  const names = page.leftOut;
  note.hidden = names.length === 0;
  if (names.length) {
    $('#shred-text-note-text').textContent = tp('shred.notText.note', names.length, { names: isolate(names.map(baseName).join(', ')) });
  }
}

async function pickFiles() {
  showLeftOut([]);
  let paths;
  try {
    paths = await invoke('pick_files');
  } catch (e) {
    toastFailure(e);
    return;
  }
  if (store.shredding) return;
  addPaths(Array.isArray(paths) ? paths : []);
}

async function pickFolder() {
  showLeftOut([]);
  let path;
  try {
    path = await invoke('pick_folder');
  } catch (e) {
    toastFailure(e);
    return;
  }
  if (store.shredding || path == null) return;
  addPaths([path]);
}

function openShredModal() {
  if (!store.shredItems.length || store.shredding) return;
  const count = store.shredItems.reduce((sum, i) => sum + (Number(i.files) || 0), 0);
  const size = store.shredItems.reduce((sum, i) => sum + (Number(i.size) || 0), 0);
  $('#shred-modal-text').textContent = tp('shred.modal.text', count, {
    size: humanSize(size),
    passes: tp('shred.modal.passes', store.passes),
  });
  openModal($('#shred-modal'), $('#shred-modal-cancel'));
}

async function runShred() {
  if (store.shredding || !store.shredItems.length) return;
  store.shredding = true;
  clearTimeout(page.shredResultTimer);
  $('#shred-done').hidden = true;
  for (const item of store.shredItems) {
    item.state = null;
    item.error = null;
  }
  renderShredList();
  setShredControlsLocked(true);
  const progress = $('#shred-progress');
  const line = $('#shred-line');
  progress.hidden = false;
  $('#shred-file-bar').hidden = false;
  startShredBar();
  line.className = 'progress-line';
  line.textContent = t('shred.preparing');
  progress.scrollIntoView({ block: 'nearest', behavior: reduceMotion ? 'auto' : 'smooth' });
  const btn = $('#shred-btn');
  setBusy(btn, true);
  let summary = null;
  let failed = false;
  let failure = null;
  try {
    summary = await invoke('shred_paths', { paths: store.shredItems.map((i) => i.path), passes: store.passes });
  } catch (e) {
    failed = true;
    failure = e;
  }
  store.shredding = false;
  stopShredFile();
  setBusy(btn, false);
  $('#shred-file-bar').hidden = true;
  setShredControlsLocked(false);
  if (failed) {
    line.textContent = errText(failure);
    line.classList.add('err');
    renderShredList(false);
  } else {
    applyShredSummary(summary);
  }
}

function applyShredSummary(summary) {
  const results = summary && Array.isArray(summary.results) ? summary.results.filter((r) => r && typeof r === 'object') : [];
  const failures = results.filter((r) => !r.ok);
  // A listed item the job found no longer there has no result at all (an empty folder has none
  // either, but it was there and is removed).
  const gone = store.shredItems.filter(
    (item) => !(item.is_dir && !item.files) && !results.some((r) => belongsTo(r.path, item.path)),
  ).length;
  store.shredItems = store.shredItems.filter((item) => {
    const mine = failures.filter((r) => belongsTo(r.path, item.path));
    if (!mine.length) return false;
    item.state = mine.some((r) => r.damaged) ? 'damaged' : 'failed';
    const withError = mine.find((r) => r.error);
    item.error = withError ? String(withError.error) : null;
    return true;
  });
  renderShredList();
  setShredBar(1);
  const destroyed = results.filter((r) => r.ok).length;
  const damaged = results.filter((r) => r.damaged).length;
  const blocked = results.filter((r) => !r.ok && !r.damaged).length;
  const line = $('#shred-line');
  if (damaged > 0 || blocked > 0 || gone > 0) {
    const parts = [t('shred.result.finished'), tp('shred.result.destroyed', destroyed)];
    if (damaged > 0) parts.push(tp('shred.result.damaged', damaged));
    if (blocked > 0) parts.push(tp('shred.result.blocked', blocked));
    if (gone > 0) parts.push(tp('shred.result.gone', gone));
    line.textContent = parts.join(' ');
    line.className = 'progress-line warn';
  } else {
    const text = tp('shred.result.all', destroyed);
    line.textContent = text;
    line.className = 'progress-line ok';
    // The emptied list hides the options card with its line, so the outcome is also shown here.
    $('#shred-done-text').textContent = text;
    $('#shred-done').hidden = false;
    page.shredResultTimer = setTimeout(() => {
      $('#shred-progress').hidden = true;
    }, SHRED_RESULT_MS);
  }
}

const unit = (value) => Math.max(0, Math.min(1, Number(value) || 0));

function startShredBar() {
  page.shredBar = 0;
  page.shredTotalBytes = store.shredItems.reduce((sum, i) => sum + (Number(i.size) || 0), 0);
  stopShredFile();
  $('#shred-bar').style.width = '0%';
}

function setShredBar(value) {
  page.shredBar = Math.max(page.shredBar, unit(value));
  $('#shred-bar').style.width = Math.round(page.shredBar * 100) + '%';
}

function stopShredFile() {
  page.shredFile = null;
  clearTimeout(page.shredMeasureTimer);
}

// The file's part of the bar, as the core counts it: its bytes of all bytes, or one file of all
// when there are no bytes. A file chosen on its own has its size from when it was added.
function shredShare(size, totalFiles) {
  if (page.shredTotalBytes > 0) return size == null ? null : Math.min(1, size / page.shredTotalBytes);
  return totalFiles > 0 ? 1 / totalFiles : null;
}

function startShredFile(progress, overall) {
  stopShredFile();
  const path = String(progress.file);
  const chosen = store.shredItems.find((i) => i.path === path && !i.is_dir);
  const file = { path, start: overall, done: 0, share: shredShare(chosen ? Number(chosen.size) || 0 : null, Number(progress.total_files) || 0) };
  page.shredFile = file;
  // A file inside a chosen folder is measured when it takes long enough for the bar to matter.
  if (file.share == null) page.shredMeasureTimer = setTimeout(() => measureShredFile(file), SHRED_MEASURE_MS);
}

async function measureShredFile(file) {
  let infos;
  try {
    infos = await invoke('inspect_paths', { paths: [file.path] });
  } catch (e) {
    return;
  }
  const info = Array.isArray(infos) ? infos[0] : null;
  if (page.shredFile !== file || !info || info.is_dir) return;
  file.share = shredShare(Number(info.size) || 0, 0);
  moveShredFile(file);
}

function moveShredFile(file) {
  if (file.share != null) setShredBar(file.start + file.share * file.done);
}

function onShredFile(event) {
  const file = page.shredFile;
  if (!store.shredding || !file || !event || typeof event !== 'object' || String(event.file) !== file.path) return;
  file.done = Math.max(file.done, unit(event.file_progress));
  moveShredFile(file);
}

function onShredProgress(progress) {
  if (!store.shredding || !progress || typeof progress !== 'object') return;
  const overall = unit(progress.overall);
  if (progress.status === 'shredding') startShredFile(progress, overall);
  else stopShredFile();
  setShredBar(overall);
  $('#shred-line').textContent = t('shred.progress', {
    file: isolate(baseName(progress.file)),
    done: formatNumber(Number(progress.done_files) || 0),
    total: formatNumber(Number(progress.total_files) || 0),
  });
}

function setDropHighlight(on) {
  $('#drop-zone').classList.toggle('dragging', on);
}

function initShredder() {
  $('#pick-files').addEventListener('click', pickFiles);
  $('#pick-folder').addEventListener('click', pickFolder);
  $('#shred-btn').addEventListener('click', openShredModal);
  $('#shred-modal-cancel').addEventListener('click', () => closeModal($('#shred-modal')));
  $('#shred-modal-confirm').addEventListener('click', () => {
    closeModal($('#shred-modal'));
    runShred();
  });
  const enter = () => {
    if (store.currentView === 'shredder') setDropHighlight(true);
  };
  onEvent('drag://enter', enter);
  onEvent('drag://over', enter);
  onEvent('drag://leave', () => setDropHighlight(false));
  onEvent('drag://drop', (payload) => {
    setDropHighlight(false);
    if (store.shredding) return;
    if (store.currentView !== 'shredder') selectView('shredder');
    showLeftOut(payload && payload.left_out);
    const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
    addPaths(paths);
  });
  onEvent('pick://left-out', (payload) => {
    if (!store.shredding) showLeftOut(payload && payload.left_out);
  });
}

// ---------------------------------------------------------------------------------------------
// Events from the core

function onEvent(name, fn) {
  return listen(name, (event) => {
    try {
      fn(event ? event.payload : undefined);
    } catch (e) {
      console.error(e);
    }
  });
}

function initEvents() {
  onEvent('watchdog://update', renderWatch);
  onEvent('sysmon://processes', (snap) => {
    if (!snap || typeof snap !== 'object') return;
    store.processes = { processes: Array.isArray(snap.processes) ? snap.processes : [], process_count: snap.process_count };
    store.procLoaded = true;
    drawWhenShown(renderProcesses);
  });
  onEvent('sysmon://network', (snap) => {
    if (!snap || typeof snap !== 'object') return;
    const connections = Array.isArray(snap.changes) ? changedConnections(snap) : snap.connections;
    if (!connections) {
      // A change to a list this page does not hold (it was loaded since): asking for the tab
      // again makes the core send the whole list.
      sendWatchFocus();
      return;
    }
    store.connections = { connections: Array.isArray(connections) ? connections : [], connection_count: snap.connection_count };
    store.netLoaded = true;
    drawWhenShown(renderConnections);
  });
  onEvent('dns://stats', onDnsStats);
  onEvent('dns://state', (running) => setDnsRunning(!!running));
  onEvent('dns://blocklists', (categories) => {
    if (!Array.isArray(categories)) return;
    if (store.dnsStatus) store.dnsStatus.categories = categories;
    renderCategoryMeta(categories);
  });
  onEvent('dns://recovered', (text) => {
    store.recoveredMessage = String(text == null ? '' : text);
    showRecoveredNotice();
    setDnsRunning(false);
  });
  onEvent('dns://update-progress', onUpdateProgress);
  onEvent('shred://progress', onShredProgress);
  onEvent('shred://file', onShredFile);
}

// ---------------------------------------------------------------------------------------------
// Start

function showSkeletons() {
  skeletonDeviceList($('#list-mic'));
  skeletonDeviceList($('#list-cam'));
  skeletonDeviceList($('#list-location'));
  skeletonRows($('#proc-body'), 6, 5);
  skeletonRows($('#net-body'), 6, 4);
  skeletonRows($('#startup-body'), 5, 4);
  setCountBadge($('#proc-count'), 'count.processes', 0);
  setCountBadge($('#net-count'), 'count.connections', 0);
  setCountBadge($('#startup-count'), 'count.entries', 0);
  updateSortHeaders();
  renderRecent();
  renderAllowlist();
}

async function bootstrap() {
  initTitleBar();
  initSidebar();
  initTabs();
  initAppearance();
  initSettingSwitches();
  initCategorySwitches();
  initPassSelectors();
  initRestartButtons();
  initAllowlist();
  initDnsControls();
  initShredder();
  initTables();
  initUpdateBanner();
  initUpdateSection();
  initUninstall();
  initConfirmModal();
  initEvents();
  window.addEventListener('resize', placeIndicators);
  // The tab bar also changes size without the window (a scroll bar, a second row of tabs).
  if (typeof ResizeObserver === 'function') new ResizeObserver(placeTabIndicator).observe($('#watch-tabs'));
  // A hidden window shows nothing, so nothing in it moves: endless animations would still cost
  // the web process a share of a core for as long as the window stays in the tray.
  const followVisibility = () => {
    document.documentElement.classList.toggle('page-hidden', document.hidden);
    if (!document.hidden) drawPending();
    if (page.watchFocus !== undefined && page.watchFocus !== wantedWatchFocus()) sendWatchFocus();
  };
  document.addEventListener('visibilitychange', followVisibility);
  followVisibility();

  showSkeletons();
  placeNavIndicator();

  try {
    const info = await invoke('platform_info');
    if (info && typeof info === 'object') {
      if (typeof info.os === 'string') store.os = info.os;
      store.elevated = info.elevated === true;
      if (info.recovered_dns === true) showRecoveredNotice();
    }
  } catch (e) {
    console.error('platform_info failed:', e);
  }

  try {
    store.settings = mergeSettings(await invoke('get_settings'));
  } catch (e) {
    console.error('get_settings failed:', e);
    store.settings = defaultSettings();
  }
  const s = store.settings;
  writeCache(THEME_STORAGE_KEY, s.theme || 'system');
  writeCache(LANGUAGE_STORAGE_KEY, s.language || '');
  applyTheme(s.theme, false);
  await applyLanguage(resolveLanguage(s.language), false);
  applySettingsToControls();
  applyElevation();

  try {
    renderWatch(await invoke('watchdog_snapshot'));
  } catch (e) {
    console.error('watchdog_snapshot failed:', e);
    if (!store.watchSnapshot) failWatch(errText(e));
  }
  try {
    applyDnsStatus(await invoke('dns_status'));
  } catch (e) {
    console.error('dns_status failed:', e);
  }
  refreshStatusRows();
  sendWatchFocus();

  requestAnimationFrame(() => {
    placeIndicators();
    document.documentElement.classList.add('ready');
  });
  checkForUpdates(false);
}

fillLanguageOptions();
applyTranslations();
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bootstrap);
else bootstrap();
