// Stands in for the shell's bridge. Installed before the page's scripts run. It records every
// call in order, answers commands from a table (a value with an optional order number, a
// rejection, or "defer" to hold the call until the test settles it) and delivers events, each
// with an optional order number, to the page's listeners in batches.
// This file is evaluated in the page; `config` comes from the test.
(config) => {
  const fake = {
    calls: [],
    listeners: {},
    answers: config.answers || {},
    pending: [],
  };
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  window.__fake = fake;
  const ordered = (outcome) => ({ result: copy(outcome.value), order: outcome.order ?? 0 });
  window.ipc_bridge = {
    invokeOrdered(name, args) {
      const call = { kind: 'invoke', name, args: args === undefined ? null : copy(args) };
      fake.calls.push(call);
      const answer = Object.hasOwn(fake.answers, name) ? fake.answers[name] : { value: null };
      if (answer.defer) {
        return new Promise((resolve, reject) => fake.pending.push({ call, resolve, reject }));
      }
      if (Object.hasOwn(answer, 'error')) return Promise.reject(answer.error);
      return Promise.resolve(ordered(answer));
    },
    invoke(name, args) {
      return window.ipc_bridge.invokeOrdered(name, args).then((answer) => answer.result);
    },
    listen(event, handler) {
      fake.calls.push({ kind: 'listen', name: event });
      (fake.listeners[event] = fake.listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  // Delivers like the shell: one batch { skipped: { name: count }, events: [[name, payload], ...] }
  // in one task, parsed once; first each listener of a skipped name gets { event, payload: null,
  // skipped }, then each event's listeners get { event, payload, order } in order (an event may
  // be [name, payload, order]; order 0 when it has none). A failing listener is
  // logged and the others still run. The promise resolves when the shell may send the next batch:
  // at the next animation frame or after 100 ms.
  const call = (handler, message) => {
    try {
      handler(message);
    } catch (error) {
      console.error(error);
    }
  };
  fake.emitBatch = (batch) => {
    const { skipped = {}, events = [] } = JSON.parse(JSON.stringify(batch));
    for (const [event, count] of Object.entries(skipped)) {
      for (const handler of [...(fake.listeners[event] || [])]) call(handler, { event, payload: null, skipped: count });
    }
    for (const [event, payload, order = 0] of events) {
      for (const handler of [...(fake.listeners[event] || [])]) call(handler, { event, payload: payload ?? null, order });
    }
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, 100);
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  };
  // One event as a batch of one.
  fake.emit = (event, payload) => fake.emitBatch({ skipped: {}, events: [[event, payload === undefined ? null : payload]] });
  fake.settle = (name, outcome) => {
    const index = fake.pending.findIndex((p) => p.call.name === name);
    if (index < 0) throw new Error(`no pending call of ${name}`);
    const [held] = fake.pending.splice(index, 1);
    if (Object.hasOwn(outcome, 'error')) held.reject(outcome.error);
    else held.resolve(ordered(outcome));
  };
}
