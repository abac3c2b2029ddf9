#!/usr/bin/python3
"""Calls one of the program's commands from its main window's page, as the page's own buttons
do, over the web view's DevTools port (a WebSocket; nothing beyond the standard library).

    devtools_invoke.py PORT COMMAND

Prints {"ok": ..., "value"/"error": ...} as the page saw the call settle and exits 0; prints
"closed" and exits 0 when the program went away before answering (a restart does that);
exits 1 when no page showed up.
"""

import base64
import itertools
import json
import os
import socket
import struct
import sys
import time
import urllib.parse
import urllib.request

PAGE_PREFIX = "mirelo://app/"


def page_socket(port):
    # DevTools on the loopback: no proxy of the environment may stand in between.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with opener.open(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
                for target in json.load(answer):
                    if target.get("type") == "page" and target.get("url", "").startswith(PAGE_PREFIX):
                        return target["webSocketDebuggerUrl"]
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return None


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def connect(url):
    parts = urllib.parse.urlsplit(url)
    connection = socket.create_connection((parts.hostname, parts.port), timeout=120)
    key = base64.b64encode(os.urandom(16)).decode()
    connection.sendall(
        (f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exactly(connection, 1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise OSError(head.decode(errors="replace"))
    return connection


def send_text(connection, text):
    payload = text.encode()
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", 0x81, 0x80 | length)
    elif length < 65536:
        header = struct.pack("!BBH", 0x81, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", 0x81, 0x80 | 127, length)
    masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
    connection.sendall(header + mask + masked)


def receive_message(connection):
    message = b""
    while True:
        first, second = read_exactly(connection, 2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", read_exactly(connection, 2))
        elif length == 127:
            (length,) = struct.unpack("!Q", read_exactly(connection, 8))
        data = read_exactly(connection, length)
        opcode = first & 0x0F
        if opcode == 0x8:
            raise EOFError
        if opcode in (0x0, 0x1):
            message += data
            if first & 0x80:
                return message.decode()


def main():
    port, command = sys.argv[1], sys.argv[2]
    url = page_socket(port)
    if url is None:
        print("no page", flush=True)
        return 1
    # Waits for the page's bridge, then settles the call the way the page sees it.
    expression = (
        "new Promise((settle) => { const go = () => window.mirelo"
        f" ? window.mirelo.invoke({json.dumps(command)}).then("
        "(value) => settle({ok: true, value}), (error) => settle({ok: false, error}))"
        " : setTimeout(go, 50); go(); })")
    try:
        connection = connect(url)
        # A page still loading replaces the context an evaluation runs in: it is made again.
        deadline = time.monotonic() + 60
        for call in itertools.count(1):
            send_text(connection, json.dumps({"id": call, "method": "Runtime.evaluate", "params": {
                "expression": expression, "awaitPromise": True, "returnByValue": True}}))
            answer = {}
            while answer.get("id") != call:
                answer = json.loads(receive_message(connection))
            result = answer.get("result", {})
            if "value" in result.get("result", {}) and "exceptionDetails" not in result:
                print(json.dumps(result["result"]["value"]), flush=True)
                return 0
            if "context" not in answer.get("error", {}).get("message", "") or time.monotonic() > deadline:
                print(json.dumps(answer), flush=True)
                return 1
            time.sleep(0.2)
    except (EOFError, ConnectionError):
        print("closed", flush=True)
        return 0


if __name__ == "__main__":
    sys.exit(main())
