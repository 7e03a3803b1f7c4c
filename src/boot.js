// durvo Vorle: runs in the head, after i18n.js and before the body exists, so that the first
// frame already has the cached theme, language and direction.
//
//   THEME_STORAGE_KEY           "durvo.theme"
//   systemThemeQuery            MediaQueryList for (prefers-color-scheme: light), or null
//   readCache(key) -> text      "" when missing or when storage is unavailable
//   writeCache(key, value)      failures are dropped
//   applyLanguageAttributes(code)
//   resolveTheme(choice) -> "light" | "dark"
//   applyThemeAttribute(choice)

"use strict";

const THEME_STORAGE_KEY = "durvo.theme";

const systemThemeQuery =
  typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia("(prefers-color-scheme: light)")
    : null;

// Storage can be missing or throw (disabled, private mode, a broken profile); the page then
// behaves as if nothing had been cached.
function readCache(key) {
  try {
    const value = window.localStorage.getItem(key);
    return value == null ? "" : String(value);
  } catch (_) {
    return "";
  }
}

function writeCache(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch (_) {
    // The cache only speeds up the next first paint; the settings stay the lasting record.
  }
}

function applyLanguageAttributes(code) {
  const root = document.documentElement;
  root.setAttribute("lang", code);
  root.setAttribute("dir", isRtlLanguage(code) ? "rtl" : "ltr");
}

function resolveTheme(choice) {
  if (choice === "light" || choice === "dark") return choice;
  return systemThemeQuery && systemThemeQuery.matches ? "light" : "dark";
}

function applyThemeAttribute(choice) {
  document.documentElement.setAttribute("data-theme", resolveTheme(choice));
}

applyThemeAttribute(readCache(THEME_STORAGE_KEY));
applyLanguageAttributes(setI18nLanguage(resolveLanguage(readCache(LANGUAGE_STORAGE_KEY))));
