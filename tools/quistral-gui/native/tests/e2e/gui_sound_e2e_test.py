#!/usr/bin/python3
"""Alert tones from the real quistral-gui window, recorded from a PulseAudio null sink.

A private PulseAudio server (Debian's pulseaudio, with only a null sink) takes the application's
sound; its monitor is recorded with parecord while a tier-A alert arrives over the loopback alert
feed, so that the native side sends "audio-alert" and the page plays the tone with no user
gesture. Checks, each from its own recording:
- "beep": the dominant frequency is 880 Hz;
- "chime", chosen in the settings dialog and saved: 1200 Hz;
- audio alerts switched off and saved: neither the alert nor "Test Sound" puts anything above the
  noise floor into the recording.

usage: gui_sound_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
"""

import asyncio
import datetime
import json
import math
import os
import struct
import subprocess
import sys
import time
import wave

from gui_feed_e2e_test import ALERT, FEED_TIMEOUT, PAGE_TIMEOUT, wait_until
from gui_harness import DIE_WITH_TEST, TestFailure, run, stop_process
from loopback_run import loopback_origin, run_script
from webkit_inspector import InspectorError, page_console, start_with_inspector

SINK = "e2e_tones"
RATE = 44100
# Recorded after the page has made the tone: long enough for it to leave the web process, pass
# the sound server and be recorded.
RECORD_SECONDS = 4
# Loudest sample of a recording with no tone, against a full-volume tone near full scale.
NOISE_FLOOR = 300
# On a loaded machine PulseAudio adapts its resampling rate to keep the stream's latency, which
# moves a recorded tone by a percent or so (1,184 Hz for the 1,200 Hz chime was seen). 30 Hz still
# tells every tone from the next (600, 880, 1,000 and 1,200 Hz are at least 120 Hz apart).
FREQUENCY_TOLERANCE = 30


def start_sound_server(session):
    """A PulseAudio server with a null sink only, in the session's runtime folder."""
    env = dict(session.env, HOME=session.tmp)
    log = open(os.path.join(session.tmp, "pulseaudio.log"), "wb")
    server = subprocess.Popen(
        DIE_WITH_TEST + ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                         "-L", f"module-null-sink sink_name={SINK} rate={RATE}",
                         "-L", "module-native-protocol-unix auth-anonymous=1",
                         "--log-target=stderr"],
        stdout=log, stderr=log, env=env)
    log.close()
    deadline = time.monotonic() + 30
    while run(["pactl", "list", "short", "sinks"], env).stdout.find(SINK) < 0:
        if time.monotonic() > deadline or server.poll() is not None:
            stop_process(server)
            raise TestFailure("the sound server did not start")
        time.sleep(0.1)
    run(["pactl", "set-default-sink", SINK], env)
    return server


def read_samples(path):
    with wave.open(path, "rb") as recording:
        if recording.getsampwidth() != 2 or recording.getnchannels() != 1:
            raise TestFailure("the recording is not 16-bit mono")
        frames = recording.readframes(recording.getnframes())
    return struct.unpack(f"<{len(frames) // 2}h", frames)


def dominant_frequency(samples):
    """The strongest frequency from 200 to 3000 Hz in the loudest 4096 samples, by a Goertzel
    scan (a single-bin DFT per frequency) at 2 Hz steps over a Hann window."""
    size = 4096
    if len(samples) < size:
        raise TestFailure("the recording is too short")
    loudest = max(range(0, len(samples) - size, 512),
                  key=lambda at: sum(abs(s) for s in samples[at:at + size:8]))
    window = [s * (0.5 - 0.5 * math.cos(2 * math.pi * i / (size - 1)))
              for i, s in enumerate(samples[loudest:loudest + size])]
    best, best_power = 0, -1.0
    for frequency in range(200, 3001, 2):
        coefficient = 2 * math.cos(2 * math.pi * frequency / RATE)
        s1 = s2 = 0.0
        for x in window:
            s1, s2 = x + coefficient * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
        if power > best_power:
            best, best_power = frequency, power
    return best


class Recorder:
    """parecord on the null sink's monitor for the time of one `async with` block."""

    def __init__(self, session, path):
        self._env = dict(session.env, HOME=session.tmp)
        self.path = path
        self._process = None

    async def __aenter__(self):
        self._process = subprocess.Popen(
            DIE_WITH_TEST + ["parecord", f"--device={SINK}.monitor", f"--rate={RATE}",
                             "--channels=1", "--format=s16le", "--file-format=wav", self.path],
            env=self._env, stderr=subprocess.DEVNULL)
        await asyncio.sleep(0.5)
        return self

    async def __aexit__(self, *exc):
        await asyncio.sleep(RECORD_SECONDS)
        self._process.send_signal(2)  # SIGINT: parecord finishes the file
        try:
            await asyncio.to_thread(self._process.wait, 10)
        except subprocess.TimeoutExpired:
            stop_process(self._process)
        return False


async def send_tier_a_alert(feeds, n):
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    await feeds.send_alert(dict(ALERT, symbol=f"TON{n}", tier="A", tier_display="A",
                                timestamp=now.replace("+00:00", "Z")))


async def save_in_dialog(session, inspector, changes, settings_path):
    """Opens the dialog, changes fields as a user would and saves; waits for the file."""
    await inspector.evaluate("document.getElementById('settings-btn').click()")

    async def filled():
        return await inspector.evaluate("document.getElementById('max-alerts').value !== ''")

    await wait_until(session, "the settings dialog filled", 30, filled)
    script = "".join(
        f"document.getElementById({json.dumps(field)}).{prop} = {json.dumps(value)};"
        for field, prop, value in changes)
    await inspector.evaluate(script + "document.getElementById('settings-form').requestSubmit()")

    async def saved():
        with open(settings_path, encoding="utf-8") as file:
            stored = json.load(file)
        return all(stored.get(key) == value for key, value in
                   (("alert_sound", v) if f == "alert-sound" else ("audio_alerts", v)
                    for f, _, v in changes))

    await wait_until(session, f"the saved settings {changes}", 30, saved)


async def run_checks(session, args, feeds, settings_path):
    window, inspector = await start_with_inspector(session, args.executable, PAGE_TIMEOUT)
    async with page_console(inspector):
        async def ready():
            if not feeds.alert_connected.is_set():
                return False
            try:
                return await inspector.evaluate(
                    "document.getElementById('startup-tip').style.display !== ''")
            except (InspectorError, asyncio.TimeoutError):
                return False

        await wait_until(session, "the page started and the alert feed up", FEED_TIMEOUT, ready)

        # Counts the tones (oscillators) the page makes, to know when to stop recording.
        await inspector.evaluate(
            "(() => { const proto = AudioContext.prototype; const make = proto.createOscillator;"
            " window.__tones = 0; proto.createOscillator = function (...a) {"
            " window.__tones += 1; return make.apply(this, a); }; })()")
        results = {}
        cases = [
            {"name": "beep", "changes": [], "frequency": 880},
            {"name": "chime", "changes": [("alert-sound", "value", "chime")], "frequency": 1200},
            {"name": "audio off", "changes": [("audio-alerts", "checked", False)],
             "frequency": None},
        ]
        for n, case in enumerate(cases):
            if case["changes"]:
                await save_in_dialog(session, inspector, case["changes"], settings_path)
            path = os.path.join(session.tmp, f"tone-{n}.wav")
            made = await inspector.evaluate("window.__tones")
            async with Recorder(session, path):
                await send_tier_a_alert(feeds, n)
                if case["frequency"] is None:
                    await inspector.evaluate("document.getElementById('test-sound-btn').click()")
                    await asyncio.sleep(RECORD_SECONDS)
                else:
                    async def tone_made():
                        return await inspector.evaluate("window.__tones") > made

                    await wait_until(session, f"the page to play {case['name']}", 30, tone_made)
            if case["frequency"] is None and await inspector.evaluate("window.__tones") != made:
                raise TestFailure(f"{case['name']}: the page made a tone")
            samples = read_samples(path)
            peak = max((abs(s) for s in samples), default=0)
            if case["frequency"] is None:
                if peak > NOISE_FLOOR:
                    raise TestFailure(f"{case['name']}: sound recorded, peak {peak}")
                results[case["name"]] = f"peak {peak}"
                continue
            if peak <= NOISE_FLOOR:
                symbols = await inspector.evaluate(
                    "[...document.querySelectorAll('#alert-tbody td.symbol')].map((td) =>"
                    " td.textContent)")
                tones = await inspector.evaluate("window.__tones")
                raise TestFailure(f"{case['name']}: nothing recorded (peak {peak}); rows {symbols};"
                                  f" tones made {tones};"
                                  f" page console: {inspector.console[-10:]}")
            found = await asyncio.to_thread(dominant_frequency, samples)
            if abs(found - case["frequency"]) > FREQUENCY_TOLERANCE:
                raise TestFailure(f"{case['name']}: dominant frequency {found} Hz, expected "
                                  f"{case['frequency']} Hz")
            results[case["name"]] = f"{found} Hz, peak {peak}"
    status = await asyncio.to_thread(session.close_and_wait, window)
    if status != 0:
        raise TestFailure(f"exit status {status}, expected 0")
    return results


async def run_test(session, args):
    sound = start_sound_server(session)
    try:
        async with loopback_origin(session, args.rest_server) as (_, feeds, door):
            os.makedirs(session.config_dir)
            settings_path = os.path.join(session.config_dir, "settings.json")
            with open(settings_path, "w", encoding="utf-8") as f:
                json.dump({"min_tier": "C", "max_alerts": 1000, "audio_alerts": True,
                           "alert_sound": "beep", "sound_volume": 100,
                           "api_url": f"http://127.0.0.1:{door.port}",
                           "startup_alerts_limit": 0, "startup_news_limit": 0}, f)
            results = await run_checks(session, args, feeds, settings_path)
    finally:
        stop_process(sound)
    return "; ".join(f"{name}: {value}" for name, value in results.items())


if __name__ == "__main__":
    sys.exit(run_script(__doc__, "quistral-sound-e2e-", run_test,
                        [("PulseAudio", "pulseaudio.log")]))
