#!/usr/bin/python3
"""A phone as the receiver meets it, for the end-to-end test of the serve mode.

    pinned_phone.py pair LINK [ID NAME]
    pinned_phone.py get LINK TOKEN PATH
    pinned_phone.py transcribe LINK TOKEN AUDIO_FILE [async]
    pinned_phone.py hammer LINK TOKEN PATH STOP_FILE

LINK is a pairing link ("mirelo://pair?..."). The phone trusts no certificate authority: it
checks that the SHA-256 of the certificate the receiver presents is the link's "pf" and talks
to no receiver whose certificate differs. It connects to 127.0.0.1 on the link's port "p"
only: the link's address list "ip" names the machine's real interfaces, which a test never
reaches.

pair  POSTs /mirelo/pair with the link's secret and this phone's id and name (ID and NAME when
      given), prints the reply's body; the exit code is 0 only for status 200.
get   GETs PATH with "Authorization: Bearer TOKEN" and prints one JSON line
      {"status": ..., "content_type": ..., "body": ...}; the exit code is 0 for any status.
transcribe  POSTs AUDIO_FILE to /v1/audio/transcriptions as the OpenAI multipart form (model
      "mirelo-local", response_format "json"), with "Prefer: respond-async" when "async" is
      given, and prints the same JSON line as get, plus the answer's "location" header.
hammer  GETs PATH as get does, one request after another, each on a connection of its own,
      until STOP_FILE exists; then prints one JSON object that counts the answers by status
      ("none" for a request that got no answer).

Exit codes: 0 as above, 1 a pairing refused by the receiver, 2 a wrong command line or link,
3 a certificate that is not the link's (nothing was sent), 4 no connection or no answer.
"""

import hashlib
import http.client
import json
import os
import socket
import ssl
import sys
import urllib.parse

PHONE_ID = "e2e-phone-1"
PHONE_NAME = "测试手机"
TIMEOUT_SECONDS = 20

PIN_REFUSED = 3
UNREACHABLE = 4


class Refusal(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def parse_link(link):
    parts = urllib.parse.urlsplit(link)
    if parts.scheme != "mirelo" or parts.netloc != "pair":
        raise Refusal(2, f"not a pairing link: {link!r}")
    query = urllib.parse.parse_qs(parts.query, keep_blank_values=True, strict_parsing=True)
    try:
        port = int(query["p"][0])
        pin = query["pf"][0]
        secret = query["s"][0]
    except (KeyError, ValueError) as error:
        raise Refusal(2, f"the link lacks p, pf or s: {error}") from error
    if len(pin) != 64 or any(c not in "0123456789abcdef" for c in pin):
        raise Refusal(2, f"the link's pf is no SHA-256 in hex: {pin!r}")
    return port, pin, secret


def pinned_connection(port, pin):
    """An HTTP connection over TLS to 127.0.0.1:port whose peer showed the pinned certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The receiver's certificate is its own, signed by nobody: the pin is the whole trust.
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_SECONDS)
    except OSError as error:
        raise Refusal(UNREACHABLE, f"no connection to 127.0.0.1:{port}: {error}") from error
    try:
        tls = context.wrap_socket(raw)
    except (OSError, ssl.SSLError) as error:
        raw.close()
        raise Refusal(UNREACHABLE, f"no TLS with 127.0.0.1:{port}: {error}") from error
    der = tls.getpeercert(binary_form=True)
    seen = hashlib.sha256(der).hexdigest() if der else ""
    if seen != pin:
        tls.close()
        raise Refusal(PIN_REFUSED, f"certificate fingerprint {seen or 'none'} is not the link's {pin}")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT_SECONDS)
    # With its socket set, the connection never dials by itself.
    connection.sock = tls
    return connection


def exchange(connection, method, path, body=None, headers=None):
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    except (OSError, http.client.HTTPException) as error:
        raise Refusal(UNREACHABLE, f"{method} {path} got no answer: {error}") from error
    finally:
        connection.close()


def pair(link, phone_id=PHONE_ID, phone_name=PHONE_NAME):
    port, pin, secret = parse_link(link)
    request = {"secret": secret, "phone_id": phone_id, "phone_name": phone_name}
    status, _, body = exchange(pinned_connection(port, pin), "POST", "/mirelo/pair",
                               json.dumps(request, ensure_ascii=False).encode(),
                               {"Content-Type": "application/json"})
    sys.stdout.buffer.write(body + b"\n")
    if status != 200:
        raise Refusal(1, f"pairing answered {status}")


def get(link, token, path):
    port, pin, _ = parse_link(link)
    status, content_type, body = exchange(pinned_connection(port, pin), "GET", path,
                                          headers={"Authorization": f"Bearer {token}"})
    print(json.dumps({"status": status, "content_type": content_type,
                      "body": body.decode("utf-8", errors="replace")}))


def transcribe(link, token, audio_file, asynchronous):
    port, pin, _ = parse_link(link)
    boundary = "mirelo-e2e-boundary"
    with open(audio_file, "rb") as audio:
        audio_bytes = audio.read()
    parts = []
    for name, value in (("model", "mirelo-local"), ("response_format", "json")):
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="speech.wav"\r\n'
                 f"Content-Type: audio/wav\r\n\r\n".encode() + audio_bytes + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    headers = {"Authorization": f"Bearer {token}", "Content-Type": f"multipart/form-data; boundary={boundary}"}
    if asynchronous:
        headers["Prefer"] = "respond-async"
    connection = pinned_connection(port, pin)
    try:
        connection.request("POST", "/v1/audio/transcriptions", body=b"".join(parts), headers=headers)
        response = connection.getresponse()
        status, content_type, location = response.status, response.getheader("Content-Type"), response.getheader("Location")
        body = response.read()
    except (OSError, http.client.HTTPException) as error:
        raise Refusal(UNREACHABLE, f"POST /v1/audio/transcriptions got no answer: {error}") from error
    finally:
        connection.close()
    print(json.dumps({"status": status, "content_type": content_type, "location": location,
                      "body": body.decode("utf-8", errors="replace")}))


def hammer(link, token, path, stop_file):
    port, pin, _ = parse_link(link)
    counts = {}
    while not os.path.exists(stop_file):
        try:
            status, _, _ = exchange(pinned_connection(port, pin), "GET", path,
                                    headers={"Authorization": f"Bearer {token}"})
            key = str(status)
        except Refusal as refusal:
            if refusal.code == PIN_REFUSED:
                raise
            key = "none"
        counts[key] = counts.get(key, 0) + 1
    print(json.dumps(counts))


def main(argv):
    if len(argv) in (3, 5) and argv[1] == "pair":
        pair(*argv[2:])
    elif len(argv) == 5 and argv[1] == "get":
        get(argv[2], argv[3], argv[4])
    elif len(argv) == 6 and argv[1] == "hammer":
        hammer(*argv[2:])
    elif len(argv) in (5, 6) and argv[1] == "transcribe" and (len(argv) == 5 or argv[5] == "async"):
        transcribe(argv[2], argv[3], argv[4], len(argv) == 6)
    else:
        raise Refusal(2, __doc__)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Refusal as refusal:
        print(f"pinned_phone: {refusal}", file=sys.stderr)
        sys.exit(refusal.code)
