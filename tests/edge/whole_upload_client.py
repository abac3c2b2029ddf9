#!/usr/bin/python3
"""A client of the kind that sends its whole upload before it reads a byte of the answer: Python's
requests. Each case posts to the receiver on 127.0.0.1 and prints one line, "NAME STATUS" or
"NAME error: ...", whatever happens; the cases run side by side.

    whole_upload_client.py PORT TOKEN NAME:TARGET:BYTES:BYTES_PER_SECOND:WHO ...

BYTES_PER_SECOND 0 sends as fast as the connection takes it; WHO is "phone" for a request with
the bearer TOKEN, "stranger" for one with a token no phone has."""

import sys
import threading
import time

import requests
import urllib3

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)

PIECE = 64 * 1024


class Upload:
    """A body of known length (so that requests announces it rather than chunking it) that
    comes as fast as the connection takes it, or paced at `rate` bytes a second."""

    def __init__(self, total, rate):
        self.total, self.rate = total, rate

    def __len__(self):
        return self.total

    def __iter__(self):
        # A tenth of a second's worth at a time, paced against the clock.
        step = PIECE if self.rate == 0 else max(1, self.rate // 10)
        started = time.monotonic()
        sent = 0
        while sent < self.total:
            n = min(step, self.total - sent)
            yield b"w" * n
            sent += n
            if self.rate:
                delay = started + sent / self.rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)


def run(port, token, case, results, index):
    name, target, total, rate, who = case.split(":")
    total, rate = int(total), int(rate)
    try:
        response = requests.post(
            f"https://127.0.0.1:{port}{target}",
            data=Upload(total, rate),
            headers={"Content-Type": "audio/wav",
                     "Authorization": f"Bearer {token if who == 'phone' else 'not-a-paired-phone'}"},
            verify=False,
            timeout=120,
        )
        results[index] = f"{name} {response.status_code}"
    except Exception as error:  # the outcome to report, whatever it is
        results[index] = f"{name} error: {type(error).__name__}: {error}"


def main():
    port, token = int(sys.argv[1]), sys.argv[2]
    cases = sys.argv[3:]
    results = [None] * len(cases)
    threads = [threading.Thread(target=run, args=(port, token, case, results, i)) for i, case in enumerate(cases)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for line in results:
        print(line)


if __name__ == "__main__":
    main()
