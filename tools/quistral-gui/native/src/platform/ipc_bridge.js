// The page's only way to the native side, placed in the top frame before the page's own scripts.
// invoke(command, args) -> Promise of the command's JSON result, rejected with its error text.
// listen(event, handler) -> Promise of a function that removes the handler; the handler gets
// { event, payload } with the event's JSON payload (with `superseded: true` when a newer event of
// its kind replaced it while the page was behind, and only what the newer one does not replace is
// of use), or { event, payload: null, skipped: n } when n events of that name were left out
// because the page fell behind (the native side does that only for events a newer one makes
// redundant), with `superseded: true` when they were events a newer one had superseded (what
// only they carried is lost).
//
// limits: the page's list limits as the native side counts them (the rows a list without a cap
// keeps, news articles, pattern alerts, the default cap), handed over with the token.
//
// Events and the answers of commands that read or change what events also change come on one
// road, in the order the native side changed its state: such an answer settles its promise where
// it stands among the events, and the events behind it wait until what the caller does with the
// answer has run. Handlers of one stretch of events run in one task.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.ipc;
  // Filled in by the shell; it proves to the native side that a message comes from this bridge.
  const token = '@BRIDGE_TOKEN@';
  // Filled in by the shell beside the token, as JSON text.
  const limits = Object.freeze(JSON.parse('@PAGE_LIMITS@'));
  const listeners = new Map();

  // Every message of this document names it, and every call by this document's own prefix and a
  // number: the native side serves the document that spoke last, from its first message on, so
  // that a reload never loses what the new document asked, and an answer of a document that this
  // one replaced never settles a call of this one.
  const documentId = Array.from(crypto.getRandomValues(new Uint8Array(8)),
    (byte) => byte.toString(16).padStart(2, '0')).join('');
  let lastCall = 0;
  const calls = new Map();

  const settle = (call, ok, value) => {
    const pending = calls.get(call);
    if (!pending) return false;
    calls.delete(call);
    if (ok) pending.resolve(value);
    else pending.reject(value);
    return true;
  };

  // A result comes as its JSON text; a failure as {error: text}, which keeps the whole text; an
  // answer that takes its place among the events as {queued: true}, before or after it arrives.
  const invoke = (command, args) => {
    let argsJson;
    try {
      argsJson = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    const call = `${documentId}:${++lastCall}`;
    return new Promise((resolve, reject) => {
      calls.set(call, { resolve, reject });
      channel.postMessage({ command: String(command), args: argsJson, token, call }).then(
        (reply) => {
          if (typeof reply === 'string') {
            let result;
            try {
              result = JSON.parse(reply);
            } catch (error) {
              settle(call, false, String(error));
              return;
            }
            settle(call, true, result);
          } else if (reply?.queued !== true) {
            settle(call, false, reply?.error);
          }
        },
        (error) => { settle(call, false, error instanceof Error ? error.message : String(error)); });
    });
  };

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

  // A task of its own: every microtask queued before it (an awaiting caller's continuation,
  // however many steps it takes) runs first.
  const tasks = new MessageChannel();
  const taskWaiters = [];
  tasks.port1.onmessage = () => taskWaiters.shift()?.();
  const nextTask = () => new Promise((resolve) => {
    taskWaiters.push(resolve);
    tasks.port2.postMessage(null);
  });

  // Resolves in the callbacks of the page's next frame, before its layout, or kNoFrameMs later
  // when no frame comes (a hidden window draws none).
  const kNoFrameMs = 100;
  const frameStart = () => new Promise((resolve) => {
    const timer = setTimeout(resolve, kNoFrameMs);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });

  // The start of the frame that will show the batch last applied, until it has begun. The next
  // batch is asked for at once, so that its answer is there when that frame has been drawn rather
  // than asked for only then. One that comes before that frame begins waits for the start of the
  // frame after it and is applied there, where the layout is clean and that frame shows it: a
  // busy page still lays out one batch per frame, with everything that came meanwhile.
  let showing = null;
  const awaitShowing = () => {
    const start = frameStart();
    showing = start;
    start.then(() => {
      if (showing === start) showing = null;
    });
  };

  // The native side counts superseded events it left out under their name with this prefix.
  const kSupersededSkip = '@superseded:';

  // One batch: first the count of events left out per name (they came before every entry of the
  // batch), then the entries in order. Resolves to whether it let other tasks run in between
  // (an answer's caller goes first).
  const deliver = async (batch) => {
    let yielded = false;
    for (const [name, skipped] of Object.entries(batch.skipped)) {
      if (name.startsWith(kSupersededSkip)) {
        const event = name.slice(kSupersededSkip.length);
        dispatch(event, { event, payload: null, skipped, superseded: true });
      } else {
        dispatch(name, { event: name, payload: null, skipped });
      }
    }
    for (const entry of batch.events) {
      const [name, first, second] = entry;
      if (name === '@answer' || name === '@failed') {
        if (settle(first, name === '@answer', second)) {
          await nextTask();
          yielded = true;
        }
      } else if (entry.length > 2) {
        dispatch(name, { ...second, event: name, payload: first });
      } else {
        dispatch(name, { event: name, payload: first });
      }
    }
    return yielded;
  };

  // Asks for batch after batch, the next as soon as one has been applied: the native side answers
  // at once when something waits, else when something comes. An empty batch means the request was
  // let go (a second request came): it is asked again at once. A batch too large for one reply
  // comes in pieces, each starting with '+' (more follow) or '=' (the last), asked for one after
  // the other, and is read whole.
  const pull = async () => {
    let pieces = '';
    for (;;) {
      let reply;
      try {
        reply = await channel.postMessage({ command: '@events', args: '{}', token, document: documentId });
      } catch (error) {
        return;  // the native side has gone
      }
      if (typeof reply !== 'string') return;  // refused: not our page, or a replaced document
      if (reply.startsWith('+')) {
        pieces += reply.slice(1);
        continue;
      }
      let text = reply;
      if (reply.startsWith('=')) {
        text = pieces + reply.slice(1);
        pieces = '';
      }
      let batch;
      try {
        batch = JSON.parse(text);
      } catch (error) {
        console.error(error);
        continue;
      }
      if (batch.events.length === 0 && Object.keys(batch.skipped).length === 0) continue;
      const held = showing;
      if (held !== null) {
        await held;
        await frameStart();
      }
      const yielded = await deliver(batch);
      // Applied whole at a frame's start, the batch is that frame's.
      if (held === null || yielded) awaitShowing();
    }
  };

  Object.defineProperty(window, 'ipc_bridge', {
    value: Object.freeze({ invoke, listen, limits }),
    enumerable: true,
  });
  // The first batch waits until the document has loaded: the page's listeners are in place by
  // then.
  if (document.readyState === 'complete') pull();
  else window.addEventListener('load', () => { pull(); }, { once: true });
})();
