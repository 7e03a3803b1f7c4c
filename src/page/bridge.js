// The shell bridge (window.__DURVO__): commands, events and the window's own calls.

// ---------------------------------------------------------------------------------------------
// Shell bridge

const shellBridge = window.__DURVO__ || null;

export function invoke(name, args) {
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

export const appWindow = shellBridge && shellBridge.currentWindow ? shellBridge.currentWindow : null;

export function onEvent(name, fn) {
  return listen(name, (event) => {
    try {
      fn(event ? event.payload : undefined);
    } catch (e) {
      console.error(e);
    }
  });
}
