// Stands in for the shell's native side under the real bridge (native/src/platform/ipc_bridge.js),
// which runs here as in the window: its messages go to this fake instead of WebKit's handler, and
// its frame waits are the test's to end. Installed before the page's scripts run. It records every
// call in order, answers commands from a table (a value, a rejection, or "defer" to hold the call
// until the test settles it) and hands the bridge batches of events when it asks for them.
//
// Like the native side, it answers `get_alerts` among the events, after the entry that tells the
// page's list the native list's cap (the answer's `cap`, else the settings' `max_alerts`), and puts
// a cap entry among the events when `update_settings` changes `max_alerts`. The order tests place
// answers among events themselves (`answerEntry`).
//
// This file is evaluated in the page; `config` comes from the test, `installBridge` is the bridge
// script wrapped in a function of (window, requestAnimationFrame, setTimeout, clearTimeout).
(config, installBridge) => {
  const fake = {
    calls: [],
    answers: config.answers || {},
    pending: [],
  };
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  window.__fake = fake;

  // A task of its own, which the page's fake clock does not hold up.
  const tick = new MessageChannel();
  const tickWaiters = [];
  tick.port1.onmessage = () => tickWaiters.shift()?.();
  const nextTask = () => new Promise((resolve) => {
    tickWaiters.push(resolve);
    tick.port2.postMessage(null);
  });
  // Waits for `condition`, within the current task while microtasks bring it about (a batch
  // without answers is handled in one task), else task by task.
  const until = async (condition, what) => {
    for (let i = 0; i < 2000; i += 1) {
      if (condition()) return;
      if (i < 100) await Promise.resolve();
      else await nextTask();
    }
    throw new Error(`fake bridge: no ${what}`);
  };

  // The bridge's frame waits: each ends when the test hands over the next batch (the page has
  // drawn its frame by then); the bridge's no-frame timer never fires.
  const frames = [];
  let pull = null;
  let nativeCap = null;
  const settingsCap = () => fake.answers.get_settings?.value?.max_alerts ?? bridge.limits.defaultMaxAlerts;

  const post = (message) => {
    if (message.command === '@events') {
      return new Promise((resolve) => { pull = resolve; });
    }
    const call = { kind: 'invoke', name: message.command, args: copy(JSON.parse(message.args)), id: message.call };
    fake.calls.push(call);
    const answer = Object.hasOwn(fake.answers, call.name) ? fake.answers[call.name] : { value: null };
    if (answer.defer) {
      return new Promise((resolve) => fake.pending.push({ call, resolve }));
    }
    if (Object.hasOwn(answer, 'error')) return Promise.resolve({ error: answer.error });
    if (call.name === 'get_alerts') {
      nativeCap = answer.cap ?? settingsCap();
      fake.emitBatch({ events: [['@alert-cap', nativeCap], ['@answer', call.id, copy(answer.value)]] });
      return Promise.resolve({ queued: true });
    }
    if (call.name === 'update_settings') {
      const cap = call.args?.settings?.max_alerts;
      if (typeof cap === 'number' && cap !== nativeCap) {
        nativeCap = cap;
        fake.emitBatch({ events: [['@alert-cap', cap]] });
      }
    }
    return Promise.resolve(JSON.stringify(copy(answer.value)));
  };

  const scope = {
    webkit: { messageHandlers: { ipc: { postMessage: post } } },
    // The bridge's first pull waits for the page's load event.
    addEventListener: (...args) => window.addEventListener(...args),
  };
  installBridge(scope, (callback) => frames.push(callback), () => 0, () => {});
  const bridge = scope.ipc_bridge;
  window.ipc_bridge = {
    invoke(name, args) {
      return bridge.invoke(name, args);
    },
    listen(event, handler) {
      fake.calls.push({ kind: 'listen', name: event });
      return bridge.listen(event, handler);
    },
    limits: bridge.limits,
  };

  // Batches go one at a time, in the order asked for.
  let handing = Promise.resolve();
  // Hands the bridge one batch { skipped: { name: count }, events: [[name, payload], ...] } as its
  // pull's answer; resolves once the page has handled it (the bridge then waits for a frame).
  fake.emitBatch = (batch) => {
    const text = JSON.stringify({ skipped: batch.skipped ?? {}, events: batch.events ?? [] });
    handing = handing.catch(() => {}).then(async () => {
      for (const frame of frames.splice(0)) frame(0);
      await until(() => pull !== null, 'request for a batch');
      const answer = pull;
      pull = null;
      answer(text);
      await until(() => frames.length > 0, 'end of the batch');
    });
    return handing;
  };
  // Without a frame in between: whether the bridge has asked for its next batch, the answer to that
  // request, and the start of the frame the bridge waits for (its callbacks run at once).
  fake.pullWaiting = () => pull !== null;
  fake.answerPull = (batch) => {
    if (pull === null) throw new Error('fake bridge: no request for a batch');
    const answer = pull;
    pull = null;
    answer(JSON.stringify({ skipped: batch.skipped ?? {}, events: batch.events ?? [] }));
  };
  fake.beginFrame = () => {
    for (const frame of frames.splice(0)) frame(0);
  };
  // One event as a batch of one.
  fake.emit = (event, payload) => fake.emitBatch({ events: [[event, payload === undefined ? null : payload]] });

  const take = (name) => {
    const index = fake.pending.findIndex((p) => p.call.name === name);
    if (index < 0) throw new Error(`no pending call of ${name}`);
    return fake.pending.splice(index, 1)[0];
  };
  // Answers a held call directly, as a command that reads no shared state is answered.
  fake.settle = (name, outcome) => {
    const held = take(name);
    if (Object.hasOwn(outcome, 'error')) held.resolve({ error: outcome.error });
    else held.resolve(JSON.stringify(copy(outcome.value)));
  };
  // Takes a held call's answer to place among events: returns the batch entry. The reply that
  // says so goes at once, or with `replyQueued(call id)` later.
  const queuedReplies = new Map();
  fake.answerEntry = (name, outcome, { replyNow = true } = {}) => {
    const held = take(name);
    const reply = () => held.resolve({ queued: true });
    if (replyNow) reply();
    else queuedReplies.set(held.call.id, reply);
    return Object.hasOwn(outcome, 'error')
      ? ['@failed', held.call.id, outcome.error]
      : ['@answer', held.call.id, copy(outcome.value)];
  };
  fake.replyQueued = (id) => {
    queuedReplies.get(id)();
    queuedReplies.delete(id);
  };
}
