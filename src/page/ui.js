// Shared view functions: counts, stagger, skeletons, toast, confirmation, table rows.

import {
  reduceMotion,
  TOAST_MS,
  COUNT_MS,
  COUNT_MIN_STEP,
  STAGGER_STEP_MS,
  STAGGER_MAX,
  page,
} from './state.js';
import { $, $$, h, icon, setIcon, errText } from './dom.js';

// A call that the user started and that failed is always told; the core's text is shown as it is.
export function toastFailure(e) {
  showToast(errText(e), 'err');
}

// ---------------------------------------------------------------------------------------------
// Shared view functions: counts, stagger, skeletons, toast, confirmation

// A frame whose rounded value is the one already shown writes nothing, so it repaints nothing: a
// count that moves by 8 takes 8 frames of its 300 ms, not every frame.
function showNumber(el, n) {
  const text = formatNumber(n);
  if (el.textContent !== text) el.textContent = text;
}

export function animateNumber(el, target) {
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
    // A frame's time is when the frame began, which may be before the call: never below the start.
    const r = Math.min(1, Math.max(0, (now - start) / COUNT_MS));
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

export function setCountBadge(badge, key, n) {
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

export function applyStagger(container) {
  Array.from(container.children).forEach((child, i) => {
    child.classList.add('fade-in');
    child.style.animationDelay = Math.min(i, STAGGER_MAX) * STAGGER_STEP_MS + 'ms';
  });
}

const SKELETON_WIDTHS = [72, 40, 55, 88, 46, 64, 80, 36];

export function skeletonRows(tbody, rows, cols) {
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

export function skeletonDeviceList(box) {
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

export function showToast(message, kind) {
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
export function openModal(overlay, focusEl) {
  overlay.hidden = false;
  $('.app').inert = true;
  if (focusEl) focusEl.focus({ preventScroll: true });
}

export function closeModal(overlay) {
  overlay.hidden = true;
  if (!$$('.modal-overlay').some((o) => !o.hidden)) $('.app').inert = false;
}

export function confirmModal(title, text, confirmLabel) {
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

export function initConfirmModal() {
  $('#confirm-cancel').addEventListener('click', () => closeConfirm(false));
  $('#confirm-ok').addEventListener('click', () => closeConfirm(true));
}

export function emptyState(iconName, text, compact) {
  return h('div', { cls: compact ? 'empty-state compact' : 'empty-state' }, [
    h('span', { cls: 'empty-icon' }, [icon(iconName)]),
    h('p', { text }),
  ]);
}

export function tableMessageRow(cols, text, cls) {
  return h('tr', { cls: cls || 'empty-row' }, [h('td', { text, attrs: { colspan: String(cols) } })]);
}

export function errorState(text) {
  const state = emptyState('alert', text);
  state.classList.add('error-state');
  return state;
}

// A table whose first load failed: one row across its columns with the reason.
export function tableErrorRow(body, cols, text) {
  body.replaceChildren(tableMessageRow(cols, text, 'empty-row error-row'));
}

// Brings a table body to the given rows, each {key, sig, build} and optionally values (texts of
// the cells at valueCells that change often): a row whose key and sig match one already drawn is
// kept, with any changed value written into its cell; the others are built. Rows that left go first; of the kept
// rows the longest run already in order stays where it is and only the others are moved, so a row
// that changed place moves alone rather than every row between its two places. A body that
// something else redrew meanwhile (a skeleton, an error row) is drawn whole.
export function syncRows(body, rows) {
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
export function uniqueKeys(items, keyOf) {
  const seen = new Map();
  return items.map((item) => {
    const key = keyOf(item);
    const n = seen.get(key) || 0;
    seen.set(key, n + 1);
    return n ? key + '#' + n : key;
  });
}

export function messageRow(key, cols, text, cls) {
  return { key, sig: text, build: () => tableMessageRow(cols, text, cls) };
}

// Lists fed by the core's events: while the window is hidden only the newest data is kept, and
// each list that got some is drawn once when the window is shown again.
const pendingDraws = new Set();

export function drawWhenShown(draw) {
  if (document.hidden) pendingDraws.add(draw);
  else draw();
}

export function drawPending() {
  const draws = Array.from(pendingDraws);
  pendingDraws.clear();
  for (const draw of draws) draw();
}
