// The settings as the core keeps them: merged with the defaults, saved, and the failure to save.

import { invoke } from './bridge.js';
import { defaultSettings, store, page } from './state.js';
import { $, errText } from './dom.js';
import { showToast } from './ui.js';

export function mergeSettings(reply) {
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

export async function saveSettings() {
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
export function showSaveFailure(cause, tell) {
  page.saveFailure = cause;
  const lead = $('#view-settings .lead');
  const text = cause == null ? t('settings.lead') : t('settings.notSaved', { error: isolate(cause) });
  lead.textContent = text;
  lead.classList.toggle('lead-warn', cause != null);
  if (tell) showToast(text, 'err');
}
