// Replaces the page's AudioContext with one that records what the page asks of it: each context
// with the wall-clock time it was made at, its oscillator (wave, frequency, start and stop), the
// gain's automation events and whether it was closed. Each context's clock reads 10 s, so times
// are easy to read back; `endTones()` fires the oscillators' end as a real context would.
export async function recordAudio(page) {
  await page.evaluate(() => {
    const contexts = [];
    class Param {
      constructor() {
        this.value = 1;
        this.events = [];
      }
      setValueAtTime(value, time) {
        this.events.push(['set', value, time]);
      }
      exponentialRampToValueAtTime(value, time) {
        this.events.push(['expRamp', value, time]);
      }
      linearRampToValueAtTime(value, time) {
        this.events.push(['linRamp', value, time]);
      }
    }
    class Node {
      constructor(context, kind) {
        this.context = context;
        this.kind = kind;
        this.outputs = [];
      }
      connect(target) {
        this.outputs.push(target.kind);
        return target;
      }
    }
    class RecordingAudioContext {
      constructor() {
        this.currentTime = 10;
        this.madeAt = Date.now();
        this.closed = false;
        this.destination = new Node(this, 'destination');
        this.oscillators = [];
        this.gains = [];
        contexts.push(this);
      }
      createOscillator() {
        const osc = new Node(this, 'oscillator');
        osc.type = 'sine';
        osc.frequency = new Param();
        osc.start = (time) => {
          osc.startedAt = time;
        };
        osc.stop = (time) => {
          osc.stoppedAt = time;
        };
        osc.onended = null;
        this.oscillators.push(osc);
        return osc;
      }
      createGain() {
        const gain = new Node(this, 'gain');
        gain.gain = new Param();
        this.gains.push(gain);
        return gain;
      }
      close() {
        this.closed = true;
        return Promise.resolve();
      }
    }
    window.AudioContext = RecordingAudioContext;
    window.__audio = {
      contexts,
      describe: () => contexts.map((c) => ({
        madeAt: c.madeAt,
        closed: c.closed,
        oscillators: c.oscillators.map((o) => ({
          wave: o.type, frequency: o.frequency.value, start: o.startedAt, stop: o.stoppedAt,
          outputs: o.outputs,
        })),
        gains: c.gains.map((g) => ({ events: g.gain.events, outputs: g.outputs })),
      })),
      endTones: () => {
        for (const c of contexts) for (const o of c.oscillators) if (o.onended) o.onended();
      },
    };
  });
  return {
    tones: () => page.evaluate(() => window.__audio.describe()),
    endTones: () => page.evaluate(() => window.__audio.endTones()),
    reset: () => page.evaluate(() => {
      window.__audio.contexts.length = 0;
    }),
  };
}
