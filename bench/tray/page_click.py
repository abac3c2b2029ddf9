#!/usr/bin/env python3
"""Clicks an element of the program's page over the web view's DevTools port, as a user's click
would start what it starts, brings the element REPORT (a selector) into view, as the user looks
at what the click brought, and prints what it then reads.
Standard library only: one WebSocket to the page's DevTools target, text frames only.

    page_click.py ENDPOINT SELECTOR REPORT
"""

import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.parse
import urllib.request


class DevTools:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(f"no WebSocket: {head!r}")
        self.next_id = 0

    def read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            data += chunk
        return data

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        size = len(payload)
        header = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + struct.pack(">H", size))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self):
        _, second = self.read(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self.read(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self.read(8))[0]
        return self.read(size).decode()

    def evaluate(self, expression):
        """The expression's value; a promise is waited for."""
        self.next_id += 1
        self.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                              "params": {"expression": expression, "returnByValue": True, "awaitPromise": True}}))
        while True:
            message = json.loads(self.receive())
            if message.get("id") == self.next_id:
                return message.get("result", {}).get("result", {}).get("value")


def main():
    endpoint, selector, report = sys.argv[1:4]
    with urllib.request.urlopen(f"{endpoint}/json/list", timeout=10) as answer:
        targets = json.load(answer)
    page = next((t for t in targets if t.get("type") == "page" and t.get("url", "").startswith("mirelo://app/")), None)
    if page is None:
        print(f"no page of the program at {endpoint}: {targets}", file=sys.stderr)
        return 1
    devtools = DevTools(page["webSocketDebuggerUrl"])
    devtools.evaluate(f"document.querySelector({json.dumps(selector)}).click()")
    # Once the element shows (the click's answer may take a while on a busy machine), into view.
    in_view = devtools.evaluate(f"""(async () => {{
      const element = document.querySelector({json.dumps(report)});
      for (let i = 0; i < 300 && element.hidden; i += 1) {{
        await new Promise((resolve) => setTimeout(resolve, 100));
      }}
      element.scrollIntoView({{ block: "nearest" }});
      const box = element.getBoundingClientRect();
      // Layout in fractions of a pixel, scrolling in whole ones.
      return !element.hidden && box.top >= 0 && box.bottom <= innerHeight + 1;
    }})()""")
    if not in_view:
        print(f"{report} did not show in view within 30 s", file=sys.stderr)
        return 1
    time.sleep(1.0)
    print(devtools.evaluate(f"document.querySelector({json.dumps(report)}).textContent"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
