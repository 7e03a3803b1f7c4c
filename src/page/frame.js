// The window frame: title bar and sidebar; switching views tells the views that care.

import { appWindow } from './bridge.js';
import { VIEWS, VENDOR_ORIGIN, LOGO_FALLBACK, store } from './state.js';
import { $, $$ } from './dom.js';
import { placeTabIndicator, sendWatchFocus, loadStartup } from '../views/watchdog.js';
import { refreshDnsStatus } from '../views/dns.js';

// ---------------------------------------------------------------------------------------------
// Title bar and sidebar

function windowCall(name) {
  if (!appWindow || typeof appWindow[name] !== 'function') return;
  try {
    const r = appWindow[name]();
    if (r && typeof r.catch === 'function') r.catch((e) => console.error(e));
  } catch (e) {
    console.error(e);
  }
}

export function initTitleBar() {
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

export function placeNavIndicator() {
  const btn = $('.nav-item.active');
  const ind = $('#nav-indicator');
  if (!btn || !btn.offsetHeight) return;
  ind.style.transform = 'translateY(' + (btn.offsetTop + 8) + 'px)';
  ind.style.height = btn.offsetHeight - 16 + 'px';
}

export function placeIndicators() {
  placeNavIndicator();
  placeTabIndicator();
}

export function selectView(view) {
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

export function initSidebar() {
  for (const btn of $$('.nav-item')) btn.addEventListener('click', () => selectView(btn.dataset.view));
}
