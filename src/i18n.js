// durvo Vorle: languages, dictionaries and the page's translation and formatting functions.
//
// Loaded in the head before the English dictionary and boot.js; everything below is global to the
// page. Each language's texts are a file of their own, src/i18n/<code>.js, that sets I18N[code]:
// English, the fallback, comes with the page, boot.js adds the cached language before the body is
// read, and applyLanguage loads any other when it is chosen.
//
//   Data
//     LANGUAGES               [{code, label}] in menu order
//     LOCALE_TAGS             {code: locale tag} for numbers, plural rules and relative times
//     RTL_LANGUAGES           ["ar"]
//     LANGUAGE_ALIASES        {in: "id"}
//     I18N_FALLBACK           "en"
//     LANGUAGE_STORAGE_KEY    "durvo.language"
//     I18N                    {code: {key: text}}, the dictionaries loaded so far
//   Languages
//     hasLanguage(code) -> bool          a language of the menu, loaded or not
//     hasDictionary(code) -> bool        its dictionary is loaded
//     dictionaryPath(code) -> "i18n/<code>.js"
//     loadDictionary(code) -> Promise    loads it once; rejects when the file cannot be loaded
//     normaliseLanguage(tag) -> code | ""
//     detectLanguage() -> code
//     resolveLanguage(stored) -> code
//     isRtlLanguage(code) -> bool
//     localeTag(code) -> locale tag
//     currentLanguage() -> code
//     currentLocale() -> locale tag
//     setI18nLanguage(code) -> code now current
//   Texts
//     rawString(code, key) -> text | undefined
//     lookup(key) -> text | undefined
//     fillVars(text, vars) -> text
//     t(key, vars) -> text
//     pluralCategory(code, count) -> "zero" | "one" | "two" | "few" | "many" | "other"
//     pluralVariant(code, key, count) -> text | undefined
//     tpRaw(key, count) -> text with placeholders unfilled
//     tp(key, count, vars) -> text
//   Formats
//     formatNumber(value) -> text
//     relativeTime(unixSeconds) -> text
//     humanSize(bytes) -> text (isolated)
//     isolate(text) -> text wrapped in U+2066 ... U+2069
//   Page
//     translateElement(el)           one element's data-i18n, -placeholder, -title and -aria texts
//     applyTranslations()            translateElement on every element that names a key
//     fillLanguageOptions()          fills select#language-select
//     applyLanguage(code, persist) -> Promise of the language in use once the latest choice is applied
//     onLanguageChange(listener)     listener(resolved, persist) after every applyLanguage
//
// boot.js adds readCache, writeCache, applyLanguageAttributes and the theme functions.

"use strict";

const LANGUAGES = [
  { code: "en", label: "English" },
  { code: "de", label: "Deutsch" },
  { code: "es", label: "Español" },
  { code: "fr", label: "Français" },
  { code: "pt", label: "Português" },
  { code: "it", label: "Italiano" },
  { code: "nl", label: "Nederlands" },
  { code: "pl", label: "Polski" },
  { code: "tr", label: "Türkçe" },
  { code: "id", label: "Bahasa Indonesia" },
  { code: "ru", label: "Русский" },
  { code: "ar", label: "العربية" },
  { code: "hi", label: "हिन्दी" },
  { code: "zh", label: "简体中文" },
  { code: "ja", label: "日本語" },
];

// Arabic keeps Latin digits; Portuguese follows Brazil, Chinese is Simplified.
const LOCALE_TAGS = {
  en: "en",
  de: "de",
  es: "es",
  fr: "fr",
  pt: "pt-BR",
  it: "it",
  nl: "nl",
  pl: "pl",
  tr: "tr",
  id: "id",
  ru: "ru",
  ar: "ar-u-nu-latn",
  hi: "hi",
  zh: "zh-Hans",
  ja: "ja",
};

const RTL_LANGUAGES = ["ar"];

// "in" is the withdrawn ISO code for Indonesian that some systems still report.
const LANGUAGE_ALIASES = { in: "id" };

const I18N_FALLBACK = "en";

const LANGUAGE_STORAGE_KEY = "durvo.language";

// Every language has the same plain keys and the same plural keys; a plural key exists only as its
// variants (key.one, key.other, ...) in the categories its language uses.
const I18N = {};

// Mutable state of this file, kept in one place.
const i18nState = {
  current: I18N_FALLBACK,
  loading: new Map(), // code -> Promise of its dictionary's load
  applied: 0, // the latest applyLanguage call's number; an earlier call still loading applies nothing
  latest: null, // and its promise, which the earlier ones settle with
  pluralRules: new Map(), // locale tag -> Intl.PluralRules
  relativeFormatters: new Map(), // locale tag -> Intl.RelativeTimeFormat
  numberFormats: new Map(), // locale tag -> Intl.NumberFormat (one per call costs a list dearly)
  listeners: [],
};

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

// ---------------------------------------------------------------------------
// Languages

function hasLanguage(code) {
  return typeof code === "string" && LANGUAGES.some((language) => language.code === code);
}

function hasDictionary(code) {
  return hasLanguage(code) && hasOwn(I18N, code);
}

function dictionaryPath(code) {
  return "i18n/" + code + ".js";
}

function loadDictionary(code) {
  if (hasDictionary(code)) return Promise.resolve();
  if (!hasLanguage(code)) return Promise.reject(new Error("there is no language " + code));
  let pending = i18nState.loading.get(code);
  if (!pending) {
    pending = new Promise((resolve, reject) => {
      const script = document.createElement("script");
      const failed = (why) => {
        script.remove();
        reject(new Error("the dictionary " + dictionaryPath(code) + " " + why));
      };
      script.onload = () => (hasDictionary(code) ? resolve() : failed("holds no dictionary of its language"));
      script.onerror = () => failed("could not be loaded");
      script.src = dictionaryPath(code);
      document.head.appendChild(script);
    });
    // A failed load is tried again the next time the language is chosen.
    pending.catch(() => i18nState.loading.delete(code));
    i18nState.loading.set(code, pending);
  }
  return pending;
}

function aliasTarget(code) {
  return hasOwn(LANGUAGE_ALIASES, code) && hasLanguage(LANGUAGE_ALIASES[code])
    ? LANGUAGE_ALIASES[code]
    : "";
}

function normaliseLanguage(tag) {
  const value = String(tag == null ? "" : tag).toLowerCase().replace(/_/g, "-");
  if (value === "") return "";
  if (hasLanguage(value)) return value;
  if (aliasTarget(value)) return aliasTarget(value);
  const primary = value.split("-")[0];
  if (hasLanguage(primary)) return primary;
  return aliasTarget(primary);
}

function detectLanguage() {
  const nav = typeof navigator === "undefined" ? null : navigator;
  if (nav) {
    const candidates = [];
    if (nav.languages) candidates.push(...Array.from(nav.languages));
    candidates.push(nav.language);
    for (const candidate of candidates) {
      const code = normaliseLanguage(candidate);
      if (code) return code;
    }
  }
  return I18N_FALLBACK;
}

function resolveLanguage(stored) {
  return normaliseLanguage(stored) || detectLanguage();
}

function isRtlLanguage(code) {
  return RTL_LANGUAGES.includes(code);
}

function localeTag(code) {
  if (typeof code === "string" && hasOwn(LOCALE_TAGS, code)) return LOCALE_TAGS[code];
  return code ? String(code) : I18N_FALLBACK;
}

function currentLanguage() {
  return i18nState.current;
}

function currentLocale() {
  return localeTag(i18nState.current);
}

function setI18nLanguage(code) {
  i18nState.current = hasLanguage(code) ? code : I18N_FALLBACK;
  return i18nState.current;
}

// ---------------------------------------------------------------------------
// Texts

function rawString(code, key) {
  if (!hasDictionary(code)) return undefined;
  const dictionary = I18N[code];
  if (!hasOwn(dictionary, key)) return undefined;
  const text = dictionary[key];
  return typeof text === "string" ? text : undefined;
}

function lookup(key) {
  const text = rawString(i18nState.current, key);
  return text !== undefined ? text : rawString(I18N_FALLBACK, key);
}

function fillVars(text, vars) {
  if (vars == null) return text;
  return String(text).replace(/\{([A-Za-z0-9_]+)\}/g, (placeholder, name) =>
    hasOwn(vars, name) ? String(vars[name]) : placeholder
  );
}

function t(key, vars) {
  const text = lookup(key);
  return fillVars(text !== undefined ? text : String(key), vars);
}

function pluralCategory(code, count) {
  const tag = localeTag(code);
  try {
    let rules = i18nState.pluralRules.get(tag);
    if (!rules) {
      rules = new Intl.PluralRules(tag, { type: "cardinal" });
      i18nState.pluralRules.set(tag, rules);
    }
    return rules.select(Number(count));
  } catch (_) {
    return Number(count) === 1 ? "one" : "other";
  }
}

// Polish and Russian carry no "other" variant (it only covers fractions there), so the search
// continues down to "many".
const PLURAL_FALLBACK_ORDER = ["other", "many", "few", "one"];

function pluralVariant(code, key, count) {
  const categories = [pluralCategory(code, count), ...PLURAL_FALLBACK_ORDER];
  for (const category of categories) {
    const text = rawString(code, key + "." + category);
    if (text !== undefined) return text;
  }
  return undefined;
}

function tpRaw(key, count) {
  const own = pluralVariant(i18nState.current, key, count);
  if (own !== undefined) return own;
  const fallback = pluralVariant(I18N_FALLBACK, key, count);
  return fallback !== undefined ? fallback : String(key);
}

function tp(key, count, vars) {
  const values = { count: formatNumber(count) };
  if (vars != null) {
    for (const name of Object.keys(vars)) values[name] = vars[name];
  }
  return fillVars(tpRaw(key, count), values);
}

// ---------------------------------------------------------------------------
// Formats

function formatNumber(value) {
  try {
    const tag = currentLocale();
    let format = i18nState.numberFormats.get(tag);
    if (!format) {
      format = new Intl.NumberFormat(tag);
      i18nState.numberFormats.set(tag, format);
    }
    return format.format(Number(value));
  } catch (_) {
    return String(value);
  }
}

const RELATIVE_SCALES = [
  { limit: 60, divisor: 1, unit: "second" },
  { limit: 3600, divisor: 60, unit: "minute" },
  { limit: 86400, divisor: 3600, unit: "hour" },
  { limit: 2592000, divisor: 86400, unit: "day" },
  { limit: 31536000, divisor: 2592000, unit: "month" },
  { limit: Infinity, divisor: 31536000, unit: "year" },
];

function relativeFormatter(tag) {
  let formatter = i18nState.relativeFormatters.get(tag);
  if (!formatter) {
    formatter = new Intl.RelativeTimeFormat(tag, { numeric: "auto" });
    i18nState.relativeFormatters.set(tag, formatter);
  }
  return formatter;
}

function relativeTime(unixSeconds) {
  const unix = Number(unixSeconds);
  if (!unix || !Number.isFinite(unix)) return t("time.unknown");
  const now = Math.floor(Date.now() / 1000);
  const diff = Math.max(0, now - unix);
  const scale = RELATIVE_SCALES.find((s) => diff < s.limit);
  // Anything under five seconds reads as "now" rather than a ticking count.
  const value = diff < 5 ? 0 : Math.floor(diff / scale.divisor);
  const unit = diff < 5 ? "second" : scale.unit;
  let formatter;
  try {
    formatter = relativeFormatter(currentLocale());
  } catch (_) {
    return value + " " + scale.unit;
  }
  return formatter.format(-value, unit);
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

function humanSize(bytes) {
  const amount = Number(bytes);
  if (!amount || !Number.isFinite(amount) || amount < 0) {
    return isolate(formatNumber(0) + " " + SIZE_UNITS[0]);
  }
  // Counted by comparison rather than log() so exact powers of 1024 never land one unit low.
  let index = 0;
  while (index < SIZE_UNITS.length - 1 && amount >= Math.pow(1024, index + 1)) index++;
  const value = amount / Math.pow(1024, index);
  const shown = value >= 100 || index === 0 ? Math.round(value) : Math.round(value * 10) / 10;
  return isolate(formatNumber(shown) + " " + SIZE_UNITS[index]);
}

// Keeps paths, names, sizes and versions in their own left-to-right order inside any sentence.
function isolate(text) {
  return "\u2066" + String(text == null ? "" : text) + "\u2069";
}

// ---------------------------------------------------------------------------
// Page

// The attribute that names a key, and what its text is written into ("" for the content).
const TRANSLATED_PARTS = [
  ["data-i18n", ""],
  ["data-i18n-placeholder", "placeholder"],
  ["data-i18n-title", "title"],
  ["data-i18n-aria", "aria-label"],
];
const TRANSLATED_SELECTOR = TRANSLATED_PARTS.map(([attribute]) => "[" + attribute + "]").join(",");

// Writes only what differs, so that an observer of the document sees no change for a text that
// is already right.
function translateElement(el) {
  for (const [attribute, target] of TRANSLATED_PARTS) {
    const key = el.getAttribute(attribute);
    if (key == null) continue;
    const text = t(key);
    if (target === "") {
      if (el.textContent !== text) el.textContent = text;
    } else if (el.getAttribute(target) !== text) {
      el.setAttribute(target, text);
    }
  }
}

function applyTranslations() {
  for (const el of document.querySelectorAll(TRANSLATED_SELECTOR)) translateElement(el);
}

function fillLanguageOptions() {
  const select = document.getElementById("language-select");
  if (!select) return;
  select.textContent = "";
  for (const language of LANGUAGES) {
    const option = document.createElement("option");
    option.value = language.code;
    option.textContent = language.label;
    select.appendChild(option);
  }
  select.value = i18nState.current;
}

// Views that compose texts themselves register here; they are called after the markup has been
// translated, with the resolved code and whether the choice is to be saved.
function onLanguageChange(listener) {
  if (typeof listener === "function") i18nState.listeners.push(listener);
}

// A language already loaded is applied before this returns. Another is applied once its
// dictionary has loaded, unless a later call chose another language meanwhile (this call then
// settles as that one does); when its file cannot be loaded it is applied all the same, with the
// English texts.
function applyLanguage(code, persist) {
  const call = ++i18nState.applied;
  const wanted = hasLanguage(code) ? code : I18N_FALLBACK;
  const apply = () => (call === i18nState.applied ? applyLoadedLanguage(wanted, persist) : i18nState.latest);
  const done = hasDictionary(wanted)
    ? Promise.resolve(apply())
    : loadDictionary(wanted)
        .catch((error) => console.error("language " + wanted + ":", error))
        .then(apply);
  i18nState.latest = done;
  return done;
}

function applyLoadedLanguage(code, persist) {
  const resolved = setI18nLanguage(code);
  applyLanguageAttributes(resolved);
  applyTranslations();
  const select = document.getElementById("language-select");
  if (select) select.value = resolved;
  if (persist) writeCache(LANGUAGE_STORAGE_KEY, resolved);
  for (const listener of i18nState.listeners) {
    try {
      listener(resolved, Boolean(persist));
    } catch (error) {
      console.error("language change listener failed", error);
    }
  }
  return resolved;
}
