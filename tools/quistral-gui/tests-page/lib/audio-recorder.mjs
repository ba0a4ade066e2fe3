// Replaces the page's AudioContext with one that records what the page asks of it: how many
// contexts were made, and each tone (an oscillator and the gain it feeds) with the wall-clock
// time it was made at, its wave, frequency, start and stop, the gain's automation events, where
// each node is connected and whether it was disconnected. The contexts' clock reads 10 s, so times
// are easy to read back; `endTones()` fires the oscillators' end as a real context would.
// Installed before the page's own scripts run, since the page may open its context at start.
export async function recordAudio(page) {
  await page.addInitScript(() => {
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
        this.target = null;
        this.disconnected = false;
      }
      connect(target) {
        this.outputs.push(target.kind);
        this.target = target;
        return target;
      }
      disconnect() {
        this.disconnected = true;
      }
    }
    class RecordingAudioContext {
      constructor() {
        this.currentTime = 10;
        this.state = 'running';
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
        osc.madeAt = Date.now();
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
        this.state = 'closed';
        return Promise.resolve();
      }
    }
    window.AudioContext = RecordingAudioContext;
    window.__audio = {
      contexts,
      describe: () => contexts.flatMap((c) => c.oscillators.map((o) => ({
        madeAt: o.madeAt,
        wave: o.type,
        frequency: o.frequency.value,
        start: o.startedAt,
        stop: o.stoppedAt,
        outputs: o.outputs,
        gain: o.target && { events: o.target.gain.events, outputs: o.target.outputs },
        disconnected: o.disconnected && (!o.target || o.target.disconnected),
      }))),
      contextCount: () => contexts.length,
      endTones: () => {
        for (const c of contexts) for (const o of c.oscillators) if (o.onended) o.onended();
      },
    };
  });
  return {
    tones: () => page.evaluate(() => window.__audio.describe()),
    contextCount: () => page.evaluate(() => window.__audio.contextCount()),
    endTones: () => page.evaluate(() => window.__audio.endTones()),
    reset: () => page.evaluate(() => {
      window.__audio.contexts.length = 0;
    }),
  };
}
