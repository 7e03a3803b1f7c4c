// Small DOM and text helpers.

import { SVG_NS } from './state.js';

// ---------------------------------------------------------------------------------------------
// Small helpers

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// Classes of text that comes from outside the page (paths, commands, names, domains): such text
// takes its direction from its own first letters, so that in either page direction its start
// stays in view and only its end gives way to the ellipsis.
const OWN_DIRECTION = /(^| )(cell-text|item-path|item-name|domain)( |$)/;

// Builds an element; children may be nodes or strings (inserted as text).
export function h(tag, opts, children) {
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

export function icon(name, cls) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', cls ? 'icon ' + cls : 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

export function setIcon(svg, name) {
  const use = svg && svg.querySelector('use');
  if (use) use.setAttribute('href', '#i-' + name);
}

// The core rejects with its error text; anything else is turned into text.
export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function baseName(path) {
  const text = String(path == null ? '' : path);
  const cut = Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/'));
  const last = text.slice(cut + 1);
  return last === '' ? text : last;
}

export function isOn(sw) {
  return sw.getAttribute('aria-checked') === 'true';
}

export function setSwitch(sw, on) {
  if (sw) sw.setAttribute('aria-checked', on ? 'true' : 'false');
}

export function setBusy(btn, busy) {
  btn.classList.toggle('loading', busy);
  btn.disabled = busy;
  if (busy) btn.setAttribute('aria-busy', 'true');
  else btn.removeAttribute('aria-busy');
}

// A category's translated title; the bare key when no dictionary has one.
export function categoryTitle(key) {
  const k = 'cat.' + key + '.title';
  const text = t(k);
  return text === k ? String(key) : text;
}

// A status line under a control: kind "ok", "err" or "" (plain).
export function showStatusLine(el, text, kind) {
  el.textContent = text;
  el.classList.remove('ok', 'err', 'warn');
  if (kind) el.classList.add(kind);
  el.hidden = false;
}
