"""Headless Chromium driven over the DevTools protocol, for the browser test
and the page's benchmark: the protocol runs over --remote-debugging-pipe, so
no port is opened for it."""
import fcntl
import json
import os
import queue
import subprocess
import threading
import time


class Browser:
    """Headless Chromium with one page, spoken to over the DevTools pipe."""

    def __init__(self, chromium, userdir, log, extra_flags=(), timeout=120):
        self.timeout = timeout  # seconds for one call
        tochrome_r, self.tochrome = self._pipe()
        self.fromchrome, fromchrome_w = self._pipe()

        def wire():  # the protocol's fds in the child: 3 reads, 4 writes
            os.dup2(tochrome_r, 3)
            os.dup2(fromchrome_w, 4)

        flags = ["--headless", "--remote-debugging-pipe", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + userdir, "--window-size=1400,950", *extra_flags]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
        self.proc = subprocess.Popen([chromium, *flags, "about:blank"], stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log, preexec_fn=wire, close_fds=False)
        os.close(tochrome_r)
        os.close(fromchrome_w)
        self.messages = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        self.next = 0
        self.session = None
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Runtime.enable")
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride", width=1400, height=950, deviceScaleFactor=1, mobile=False)

    @staticmethod
    def _pipe():
        r, w = os.pipe()
        # Above 4, so that placing them on 3 and 4 in the child clobbers neither.
        hr, hw = fcntl.fcntl(r, fcntl.F_DUPFD_CLOEXEC, 10), fcntl.fcntl(w, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(r)
        os.close(w)
        return hr, hw

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self.fromchrome, 1 << 16)
            if not chunk:
                self.messages.put(None)
                return
            pending += chunk
            while b"\0" in pending:
                message, pending = pending.split(b"\0", 1)
                self.messages.put(json.loads(message))

    def call(self, method, **params):
        self.next += 1
        mine = self.next
        message = {"id": mine, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.tochrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                answer = self.messages.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError(f"{method}: no answer from the browser in {self.timeout} s")
            if answer is None:
                raise RuntimeError(f"{method}: the browser went away")
            if answer.get("id") == mine:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
            if "method" in answer:
                self.events.append(answer)

    def evaluate(self, expression):
        """The value of an expression in the page, awaited if it is a promise."""
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True, timeout=self.timeout * 1000)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise RuntimeError(f"in the page: {text}")
        return result["result"].get("value")

    KEYS = {"Enter": (13, "\r"), "Tab": (9, None), "Escape": (27, None), "ArrowRight": (39, None)}
    CTRL, SHIFT = 2, 8

    def key(self, name, modifiers=0):
        """One key pressed and released, as the keyboard sends it."""
        code, text = self.KEYS[name]
        down = {"type": "keyDown" if text else "rawKeyDown", "key": name, "code": name,
                "windowsVirtualKeyCode": code, "modifiers": modifiers}
        if text:
            down["text"] = text  # what it would type, were it not taken
        self.call("Input.dispatchKeyEvent", **down)
        self.call("Input.dispatchKeyEvent", type="keyUp", key=name, code=name, windowsVirtualKeyCode=code,
                  modifiers=modifiers)

    def errors(self):
        """Exceptions and console errors the page raised so far."""
        # Events come in only while a call waits for its answer; one more
        # call collects those sent since the last.
        self.evaluate("0")
        found = []
        for e in self.events:
            if e["method"] == "Runtime.exceptionThrown":
                found.append(e["params"]["exceptionDetails"].get("exception", {}).get("description", "exception"))
            elif e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] == "error":
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in e["params"]["args"]))
        return found

    def load(self, url):
        """Opens the playground at url and waits until it is ready."""
        self.call("Page.navigate", url=url)
        deadline = time.monotonic() + self.timeout
        while self.evaluate("typeof playground") != "object":
            if time.monotonic() > deadline:
                raise RuntimeError(f"the page did not load from {url}")
            time.sleep(0.1)
        self.evaluate("playground.ready")

    def close(self):
        self.proc.kill()
        self.proc.wait()
