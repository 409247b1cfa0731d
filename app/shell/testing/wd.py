"""A small W3C WebDriver client over the standard library, for WebKitWebDriver."""
import http.client
import json
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, log):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], stdout=log, stderr=subprocess.STDOUT)
        self.sid = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    def req(self, method, path, body=None, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request(method, path, body=None if body is None else json.dumps(body),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        payload = json.loads(r.read() or b"{}")
        c.close()
        if r.status >= 400:
            raise RuntimeError(f"{method} {path} -> {r.status}: {json.dumps(payload)[:400]}")
        return payload.get("value")

    def s(self, method, sub, body=None):
        return self.req(method, f"/session/{self.sid}{sub}", body)

    def start(self, binary, args):
        caps = {"alwaysMatch": {"browserName": "Lumbrel",
                                "webkitgtk:browserOptions": {"binary": binary, "args": args}}}
        self.sid = self.req("POST", "/session", {"capabilities": caps})["sessionId"]

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, script, timeout=10.0):
        """Polls a script until it answers something true (the page works asynchronously)."""
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.js(script)
            if value:
                return value
            time.sleep(0.05)
        return value

    def click(self, css, text=None):
        found = self.js("const [css, text] = arguments;"
                        "const el = [...document.querySelectorAll(css)]"
                        ".find(e => text === null || e.textContent.includes(text));"
                        "if (!el) return false; el.click(); return true;", css, text)
        if not found:
            raise RuntimeError(f"nothing to click: {css} {text}")

    def close(self):
        if self.sid:
            try:
                self.req("DELETE", f"/session/{self.sid}", timeout=10)
            except Exception:  # noqa: BLE001 - the program may already be gone
                pass
        self.driver.terminate()
        self.driver.wait(10)
