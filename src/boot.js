// durvo Vorle: runs in the head, after i18n.js and the English dictionary and before the body
// exists, so that the first frame already has the cached theme, language and direction.
//
//   THEME_STORAGE_KEY           "durvo.theme"
//   systemThemeQuery            MediaQueryList for (prefers-color-scheme: light), or null
//   readCache(key) -> text      "" when missing or when storage is unavailable
//   writeCache(key, value)      failures are dropped
//   applyLanguageAttributes(code)
//   writeDictionaryScript(code)  has the parser run the language's dictionary next, unless loaded
//   resolveTheme(choice) -> "light" | "dark"
//   applyThemeAttribute(choice)
//   translateMarkupWhileParsed()  translates the markup as the parser inserts it, until it is read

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

// The markup carries English, and the browser may paint what it has parsed while it still waits
// for main.js at the end of the body. Mutation records are delivered before the next rendering
// step, so translating each element as it arrives keeps every frame in the cached language. The
// parser may also insert an element's text in more than one piece, hence the character-data
// records; translateElement writes only what differs, so its own writes end the chain.
function translateMarkupWhileParsed() {
  if (currentLanguage() === I18N_FALLBACK || typeof MutationObserver !== "function") return;
  const translateNode = (node) => {
    const el = node.nodeType === 1 ? node : node.parentElement;
    if (!el) return;
    if (el.matches(TRANSLATED_SELECTOR)) translateElement(el);
    if (node.nodeType === 1) for (const inner of el.querySelectorAll(TRANSLATED_SELECTOR)) translateElement(inner);
  };
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "characterData") translateNode(record.target);
      else for (const node of record.addedNodes) translateNode(node);
    }
  });
  observer.observe(document.documentElement, { childList: true, characterData: true, subtree: true });
  document.addEventListener("DOMContentLoaded", () => observer.disconnect(), { once: true });
}

// A script written into the document from here is one the parser runs before it reads on, so the
// cached language's dictionary is there before the first element of the body; a script added as
// an element would be run whenever it arrives, after the markup may have been painted in English.
function writeDictionaryScript(code) {
  if (!hasDictionary(code)) document.write('<script src="' + dictionaryPath(code) + '"></script>');
}

applyThemeAttribute(readCache(THEME_STORAGE_KEY));
const bootLanguage = setI18nLanguage(resolveLanguage(readCache(LANGUAGE_STORAGE_KEY)));
writeDictionaryScript(bootLanguage);
applyLanguageAttributes(bootLanguage);
translateMarkupWhileParsed();
