// The page's only way to the native side, placed in the top frame before the page's own scripts.
// invoke(command, args) -> Promise of the command's JSON result, rejected with its error text.
// invokeOrdered(command, args) -> the same, as { result, order }: `order` is the number of the
// change of native state the result reflects (0 when the command reads no such state).
// listen(event, handler) -> Promise of a function that removes the handler; the handler gets
// { event, payload, order } with the event's JSON payload and the number of the change it
// reports (0 for none), or { event, payload: null, skipped: n } when n events of that name were
// left out because the page fell behind (the native side does that only for events a newer one
// makes redundant); handlers of one batch run in one task. Events and answers may reach the page
// in either order; the numbers tell which change came first.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.ipc;
  // Filled in by the shell; it proves to the native side that a message comes from this bridge.
  const token = '@BRIDGE_TOKEN@';
  const listeners = new Map();

  const invokeOrdered = (command, args) => {
    let argsJson;
    try {
      argsJson = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    // A result comes as its JSON text, or as {result: text, order} when it has an order number;
    // a failure as {error: text}, which keeps the whole text.
    return channel.postMessage({ command: String(command), args: argsJson, token }).then(
      (reply) => {
        if (typeof reply === 'string') return { result: JSON.parse(reply), order: 0 };
        if (typeof reply.result === 'string') {
          return { result: JSON.parse(reply.result), order: Number(reply.order) || 0 };
        }
        throw reply.error;
      },
      (error) => { throw error instanceof Error ? error.message : String(error); });
  };

  const invoke = (command, args) => invokeOrdered(command, args).then((answer) => answer.result);

  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };

  const dispatch = (event, message) => {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    for (const handler of [...handlers]) {
      try {
        handler(message);
      } catch (error) {
        console.error(error);
      }
    }
  };

  // Settles at the page's next frame, the one that shows the batch, or kNoFrameMs later when no
  // frame comes (a hidden window draws none): the native side sends the next batch only then. A
  // busy page so gets one batch per frame with everything that came meanwhile, and an idle one
  // each event at its next frame.
  const kNoFrameMs = 100;
  const nextFrame = () => new Promise((resolve) => {
    const timer = setTimeout(resolve, kNoFrameMs);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });

  // One batch of events, all handled in this one task: first the count of events left out
  // per name (they came before every event of the batch), then the events in emission order.
  const deliver = (batchJson) => {
    const batch = JSON.parse(batchJson);
    for (const [event, skipped] of Object.entries(batch.skipped)) {
      dispatch(event, { event, payload: null, skipped });
    }
    for (const [event, payload, order = 0] of batch.events) dispatch(event, { event, payload, order });
    return nextFrame();
  };

  // The native side says that a batch waits; the batch comes as the answer to a message, the
  // way a command's result does.
  const pull = () => channel.postMessage({ command: '@events', args: '{}', token }).then(
    (reply) => (typeof reply === 'string' ? deliver(reply) : undefined));

  Object.defineProperty(window, '__ipcBridgePull', { value: pull });
  Object.defineProperty(window, 'ipc_bridge', {
    value: Object.freeze({ invoke, invokeOrdered, listen }),
    enumerable: true,
  });
})();
