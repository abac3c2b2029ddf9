"""Turning whatever a phone recorded into 16 kHz mono float32 samples, with ffmpeg."""

from __future__ import annotations

import os
import subprocess
import tempfile

import numpy as np

SAMPLE_RATE = 16000


class UndecodableAudio(Exception):
    pass


def _run_ffmpeg(ffmpeg: str, source: str, data: bytes | None, limit_seconds: float | None) -> tuple[int, bytes, bytes]:
    command = [ffmpeg, "-hide_banner", "-loglevel", "error", "-i", source]
    if limit_seconds is not None:
        command += ["-t", f"{limit_seconds:g}"]
    command += ["-vn", "-f", "f32le", "-ac", "1", "-ar", str(SAMPLE_RATE), "pipe:1"]
    done = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=None if data is not None else subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def decode(ffmpeg: str, data: bytes, limit_seconds: float | None = None) -> np.ndarray:
    """Samples in [-1, 1]; raises UndecodableAudio with ffmpeg's own complaint.

    With limit_seconds only the beginning is decoded, which is enough to tell a request
    with a broken file apart before it waits in the queue.
    """
    if not data:
        raise UndecodableAudio("the file is empty")
    code, out, err = _run_ffmpeg(ffmpeg, "pipe:0", data, limit_seconds)
    if code != 0 or not out:
        # MP4/M4A files written without "faststart" (Android's recorder, for one) keep their
        # index at the end; ffmpeg cannot seek back to the samples on a pipe, but can in a file.
        handle, path = tempfile.mkstemp(prefix="selfhost-asr-", suffix=".audio")
        try:
            with os.fdopen(handle, "wb") as file:
                file.write(data)
            code, out, err = _run_ffmpeg(ffmpeg, path, None, limit_seconds)
        finally:
            os.unlink(path)
    if code != 0:
        reason = err.decode("utf-8", "replace").strip().splitlines()
        raise UndecodableAudio(reason[-1] if reason else f"ffmpeg exited with {code}")
    if len(out) < 4:
        raise UndecodableAudio("the file holds no audio")
    usable = len(out) - len(out) % 4
    return np.frombuffer(out[:usable], dtype="<f4").astype(np.float32)
