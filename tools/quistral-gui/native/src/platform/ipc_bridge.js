// The page's only way to the native side, placed in the top frame before the page's own scripts.
// invoke(command, args) -> Promise of the command's JSON result, rejected with its error text.
// listen(event, handler) -> Promise of a function that removes the handler; the handler gets
// { event, payload } with the event's JSON payload.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.ipc;
  // Filled in by the shell; it proves to the native side that a message comes from this bridge.
  const token = '@BRIDGE_TOKEN@';
  const listeners = new Map();

  const invoke = (command, args) => {
    let argsJson;
    try {
      argsJson = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    // A result comes as its JSON text, a failure as {error: text}, which keeps the whole text.
    return channel.postMessage({ command: String(command), args: argsJson, token }).then(
      (reply) => {
        if (typeof reply === 'string') return JSON.parse(reply);
        throw reply.error;
      },
      (error) => { throw error instanceof Error ? error.message : String(error); });
  };

  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };

  const deliver = (event, payloadJson) => {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__ipcBridgeDeliver', { value: deliver });
  Object.defineProperty(window, 'ipc_bridge', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
