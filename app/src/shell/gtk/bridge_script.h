#pragma once
// The page's script interface, injected before the page's own scripts: window.__DURVO__ with
// invoke, listen and currentWindow, and the drag regions. Messages go to the native side as JSON
// text through the "durvo" script message handler; replies and events come back through
// __resolve and __emit, whose arguments are JSON texts.

namespace durvo::shell::gtk {

inline constexpr const char* kBridgeScript = R"JS(
(() => {
  'use strict';
  if (window.__DURVO__) return;
  const channel = window.webkit.messageHandlers.durvo;
  const send = (message) => channel.postMessage(JSON.stringify(message));

  let nextId = 1;
  const pending = new Map();    // call id -> {resolve, reject}
  const listeners = new Map();  // event name -> Set of {handler}

  const windowAction = (action) => {
    send({ kind: 'window', action });
    return Promise.resolve();
  };

  const bridge = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          send({ kind: 'invoke', id, name: String(name), args: args == null ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(name, handler) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = { handler };  // one entry per call, so a handler may be registered twice
      listeners.get(key).add(entry);
      return Promise.resolve(() => {
        const set = listeners.get(key);
        if (set) set.delete(entry);
      });
    },
    currentWindow: Object.freeze({
      minimize: () => windowAction('minimize'),
      toggleMaximize: () => windowAction('toggleMaximize'),
      close: () => windowAction('close'),
      startDragging: () => windowAction('startDragging'),
    }),
  };

  Object.defineProperty(bridge, '__resolve', {
    value(id, ok, text) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(text);
        return;
      }
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject('The reply is not valid JSON.');
        return;
      }
      call.resolve(value);
    },
  });
  Object.defineProperty(bridge, '__emit', {
    value(name, text) {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      const payload = JSON.parse(text);
      for (const { handler } of [...set]) {
        try {
          handler({ event: name, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.defineProperty(window, '__DURVO__', { value: Object.freeze(bridge), enumerable: true });

  // Drag regions: a press on an element marked data-drag-region (or inside one, but not on a
  // control within it) moves the window; a double press toggles maximize.
  const controls = 'button, a, input, select, textarea, label, [role="button"], [contenteditable=""], [contenteditable="true"]';
  const inDragRegion = (target) => {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute('data-drag-region')) return true;
      if (el.matches(controls)) return false;
    }
    return false;
  };
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    windowAction(e.detail === 2 ? 'toggleMaximize' : 'startDragging');
  });
})();
)JS";

}  // namespace durvo::shell::gtk
