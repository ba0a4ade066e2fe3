// Stands in for the shell's bridge. Installed before the page's scripts run. It records every
// call in order, answers commands from a table (a value, a rejection, or "defer" to hold the
// call until the test settles it) and delivers events to the page's listeners.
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
  window.ipc_bridge = {
    invoke(name, args) {
      const call = { kind: 'invoke', name, args: args === undefined ? null : copy(args) };
      fake.calls.push(call);
      const answer = Object.hasOwn(fake.answers, name) ? fake.answers[name] : { value: null };
      if (answer.defer) {
        return new Promise((resolve, reject) => fake.pending.push({ call, resolve, reject }));
      }
      if (Object.hasOwn(answer, 'error')) return Promise.reject(answer.error);
      return Promise.resolve(copy(answer.value));
    },
    listen(event, handler) {
      fake.calls.push({ kind: 'listen', name: event });
      (fake.listeners[event] = fake.listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  fake.emit = (event, payload) => {
    for (const handler of fake.listeners[event] || []) handler({ event, payload: copy(payload) });
  };
  fake.settle = (name, outcome) => {
    const index = fake.pending.findIndex((p) => p.call.name === name);
    if (index < 0) throw new Error(`no pending call of ${name}`);
    const [held] = fake.pending.splice(index, 1);
    if (Object.hasOwn(outcome, 'error')) held.reject(outcome.error);
    else held.resolve(copy(outcome.value));
  };
}
