#!/usr/bin/python3
"""The peers of bench/receiver/hostile.sh: each command plays one kind of peer against the
receiver on 127.0.0.1 and prints what it saw as "name value" lines. A receiver that closes,
refuses or stops answering is an outcome to report, not an error; only wrong usage ends this
with a non-zero status."""

import argparse
import http.client
import os
import socket
import ssl
import statistics
import sys
import time

HOST = "127.0.0.1"
PAIR_HEAD = "POST /mirelo/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
# Sent a piece at a time so that a receiver closing half way shows how far the peer got.
PIECE_BYTES = 1 << 20


def tls_context():
    # These peers measure the receiver; whose certificate it shows is not the question here.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    return context


def connect(port, timeout):
    raw = socket.create_connection((HOST, port), timeout=timeout)
    try:
        return tls_context().wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def describe(error):
    text = str(error).strip()
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def report(**figures):
    for name, value in figures.items():
        print(name, "-" if value is None else value)
    sys.stdout.flush()


def send_pieces(conn, pieces):
    """Bytes sent before the first failure, and that failure (None when all went out)."""
    sent = 0
    try:
        for piece in pieces:
            conn.sendall(piece)
            sent += len(piece)
    except OSError as error:
        return sent, describe(error)
    return sent, None


def read_answer(conn, method, timeout):
    """The answer's status, or None and why there was none."""
    conn.settimeout(timeout)
    response = http.client.HTTPResponse(conn, method=method)
    try:
        response.begin()
        response.read()
        return response.status, None
    except (OSError, http.client.HTTPException) as error:
        return None, describe(error)
    finally:
        response.close()


def trailer_pieces(total_bytes, field_bytes):
    """Trailer fields after a chunked body: one "a: b…b" field with a value of field_bytes, or
    as many "a:b" fields as fit in total_bytes."""
    if field_bytes is not None:
        yield b"a: " + b"b" * field_bytes + b"\r\n"
        return
    line = b"a:b\r\n"
    lines = total_bytes // len(line)
    per_piece = PIECE_BYTES // len(line)
    piece = line * per_piece
    for _ in range(lines // per_piece):
        yield piece
    yield line * (lines % per_piece)


def run_trailers(args):
    head = (PAIR_HEAD + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n").encode()
    status, error, sent = None, None, 0
    started = time.monotonic()
    try:
        conn = connect(args.port, 30)
    except OSError as failure:
        report(trailer_bytes_sent=0, status=None, seconds=None, error=describe(failure))
        return
    with conn:
        _, error = send_pieces(conn, [head])
        if error is None:
            sent, error = send_pieces(conn, trailer_pieces(args.bytes, args.field_bytes))
        if error is None:
            _, error = send_pieces(conn, [b"\r\n"])
        # A receiver that refused part way may still have answered before it closed.
        status, answer_error = read_answer(conn, "POST", args.timeout)
        error = error or answer_error
    report(trailer_bytes_sent=sent, status=status, seconds=f"{time.monotonic() - started:.2f}", error=error)


def closed_by_peer(conn):
    """Whether the receiver has closed this connection, looking without waiting."""
    conn.setblocking(False)
    try:
        while True:
            if not conn.recv(65536):
                return True
            # An answer came; the close, if any, follows it.
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
        return False
    except OSError:
        return True


def run_held(args):
    head = (PAIR_HEAD + f"Content-Length: {args.announce}\r\n\r\n").encode() + b"[0"
    held, refused, last_error = [], 0, None
    try:
        for _ in range(args.count):
            try:
                conn = connect(args.port, 10)
                conn.sendall(head)
                held.append(conn)
            except OSError as error:
                refused += 1
                last_error = describe(error)
        # Every connection is held at least this long.
        time.sleep(args.hold)
        closed = sum(1 for conn in held if closed_by_peer(conn))
        report(opened=len(held), not_opened=refused, closed=closed, hold_seconds=args.hold, error=last_error)
    finally:
        for conn in held:
            conn.close()


def post_pair(args, body):
    """Sends one POST /mirelo/pair with `body` at args.start_at and reports the answer's status,
    size and time; the answer is counted, not kept (a receiver may quote the whole body)."""
    head = (PAIR_HEAD + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    try:
        conn = connect(args.port, 30)
    except OSError as failure:
        report(body_bytes=len(body), status=None, answer_bytes=None, seconds=None, error=describe(failure))
        return
    with conn:
        time.sleep(max(0.0, args.start_at - time.time()))
        started = time.monotonic()
        _, error = send_pieces(conn, [head, body])
        conn.settimeout(args.timeout)
        status_line, answer_bytes = b"", 0
        try:
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                if len(status_line) < 12:
                    status_line += piece[:12]
                answer_bytes += len(piece)
        except (OSError, ssl.SSLError) as failure:
            error = error or describe(failure)
    status = int(status_line[9:12]) if status_line.startswith(b"HTTP/1.1 ") and len(status_line) >= 12 else None
    report(body_bytes=len(body), status=status, answer_bytes=answer_bytes,
           seconds=f"{time.monotonic() - started:.2f}", error=error)


def pair_body(kind, size):
    """A pairing body of `size` bytes: one JSON array of zeros, or one long JSON token."""
    if kind == "array":
        body = b"[" + b"0," * ((size - 3) // 2) + b"0]"
        return body + b" " * (size - len(body))
    if kind == "number":
        return b"1" + b"0" * (size - 1)
    if kind == "bad-byte":
        return b'"' + b"a" * (size - 3) + b'\xff"'
    if kind == "escapes":
        escapes = b"\\u0041" * ((size - 2) // 6)
        return b'"' + escapes + b"A" * (size - 2 - len(escapes)) + b'"'
    raise ValueError(kind)


def run_pair(args):
    post_pair(args, pair_body(args.kind, args.bytes))


def run_slow_bodies(args):
    """Pairing bodies announcing `announce` bytes: `fast` bytes of each at once, then a few bytes
    a second (above the receiver's progress floor) for `hold` seconds; how many were refused."""
    head = (PAIR_HEAD + f"Content-Length: {args.announce}\r\n\r\n").encode()
    first = b"0" * args.fast
    held, not_opened, last_error = [], 0, None
    for _ in range(args.count):
        try:
            conn = connect(args.port, 30)
            send_pieces(conn, [head, first])
            held.append(conn)
        except OSError as error:
            not_opened += 1
            last_error = describe(error)
    deadline = time.monotonic() + args.hold
    while time.monotonic() < deadline:
        for conn in held:
            try:
                conn.sendall(b"0" * 2048)
            except OSError:
                pass
        time.sleep(1)
    refused = 0
    for conn in held:
        conn.settimeout(1)
        try:
            if conn.recv(64).startswith(b"HTTP/1.1 413"):
                refused += 1
        except (OSError, ssl.SSLError):
            pass
        conn.close()
    report(opened=len(held), not_opened=not_opened, refused=refused, error=last_error)


def models_latency(port, token, timeout):
    """Seconds from the connect to the whole answer of a phone's GET /v1/models on a connection
    of its own, or None when it got no 200."""
    started = time.monotonic()
    conn = http.client.HTTPSConnection(HOST, port, timeout=timeout, context=tls_context())
    try:
        conn.request("GET", "/v1/models", headers={"Authorization": f"Bearer {token}", "Connection": "close"})
        response = conn.getresponse()
        response.read()
        if response.status != 200:
            return None
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()
    return time.monotonic() - started


def run_probe(args):
    answered, failed = [], 0
    deadline = time.monotonic() + args.max_seconds
    while time.monotonic() < deadline:
        if args.count is not None and len(answered) + failed >= args.count:
            break
        if args.until is not None and os.path.exists(args.until):
            break
        latency = models_latency(args.port, args.token, args.timeout)
        if latency is None:
            failed += 1
        else:
            answered.append(latency)
        time.sleep(args.interval)
    report(requests=len(answered) + failed, answered=len(answered), failed=failed,
           median_ms=f"{statistics.median(answered) * 1000:.1f}" if answered else None,
           max_ms=f"{max(answered) * 1000:.1f}" if answered else None)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    trailers = commands.add_parser("trailers", help="a chunked POST /mirelo/pair with trailer fields")
    trailers.add_argument("--port", type=int, required=True)
    trailers.add_argument("--bytes", type=int, default=0, help="bytes of small a:b fields")
    trailers.add_argument("--field-bytes", type=int, help="instead: one field with a value this long")
    trailers.add_argument("--timeout", type=float, default=300)
    trailers.set_defaults(run=run_trailers)

    held = commands.add_parser("held", help="heads announcing a long body, two body bytes, then silence")
    held.add_argument("--port", type=int, required=True)
    held.add_argument("--count", type=int, required=True)
    held.add_argument("--announce", type=int, required=True)
    held.add_argument("--hold", type=float, required=True)
    held.set_defaults(run=run_held)

    pair = commands.add_parser("pair", help="a POST /mirelo/pair whose body is one long JSON array or token")
    pair.add_argument("--port", type=int, required=True)
    pair.add_argument("--kind", choices=["array", "number", "bad-byte", "escapes"], required=True)
    pair.add_argument("--bytes", type=int, required=True)
    pair.add_argument("--start-at", type=float, default=0, help="wall-clock second to start sending at")
    pair.add_argument("--timeout", type=float, default=300)
    pair.set_defaults(run=run_pair)

    slow = commands.add_parser("slow-bodies", help="pairing bodies sent in part, then slowly, and held")
    slow.add_argument("--port", type=int, required=True)
    slow.add_argument("--count", type=int, required=True)
    slow.add_argument("--announce", type=int, required=True)
    slow.add_argument("--fast", type=int, required=True)
    slow.add_argument("--hold", type=float, required=True)
    slow.set_defaults(run=run_slow_bodies)

    probe = commands.add_parser("probe", help="a paired phone's GET /v1/models, again and again")
    probe.add_argument("--port", type=int, required=True)
    probe.add_argument("--token", required=True)
    probe.add_argument("--interval", type=float, default=0.05)
    probe.add_argument("--count", type=int, help="this many requests")
    probe.add_argument("--until", help="or until this file exists")
    probe.add_argument("--timeout", type=float, default=60)
    probe.add_argument("--max-seconds", type=float, default=600)
    probe.set_defaults(run=run_probe)

    args = parser.parse_args()
    if args.command == "probe" and (args.count is None) == (args.until is None):
        parser.error("probe takes one of --count and --until")
    args.run(args)


if __name__ == "__main__":
    main()
