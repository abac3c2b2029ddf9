"""Turning whatever a phone recorded into 16 kHz mono float32 samples, with ffmpeg."""

from __future__ import annotations

import os
import subprocess
import tempfile

import numpy as np

SAMPLE_RATE = 16000

# ffmpeg follows whatever an input names: playlists (HLS, DASH), concat scripts and SDP files
# make it open further URLs or files next to the upload. Only containers that carry their
# own audio are let in, and only the one source we hand over may be opened.
FORMAT_WHITELIST = ",".join((
    "wav", "w64", "aiff", "caf", "au", "voc", "mov", "matroska", "ogg", "flac", "mp3", "aac",
    "loas", "ac3", "eac3", "dts", "amr", "amrnb", "amrwb", "asf", "wv", "ape", "tta", "avi",
    "flv", "mpeg", "mpegts",
))

# A crafted file can keep ffmpeg busy for as long as it likes; the probe only reads a second
# of audio, and the full decode of hours of speech runs far faster than this.
PROBE_TIMEOUT_SECONDS = 30.0
DECODE_TIMEOUT_SECONDS = 600.0


class UndecodableAudio(Exception):
    pass


def _run_ffmpeg(ffmpeg: str, source: str, data: bytes | None, limit_seconds: float | None,
                timeout: float) -> tuple[int, bytes, bytes]:
    protocol = "pipe" if data is not None else "file"
    command = [ffmpeg, "-hide_banner", "-loglevel", "error", "-protocol_whitelist", protocol,
               "-format_whitelist", FORMAT_WHITELIST, "-i", source]
    if limit_seconds is not None:
        command += ["-t", f"{limit_seconds:g}"]
    command += ["-vn", "-f", "f32le", "-ac", "1", "-ar", str(SAMPLE_RATE), "pipe:1"]
    try:
        # On expiry subprocess.run kills ffmpeg and reaps it before raising.
        done = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=None if data is not None else subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise UndecodableAudio(f"ffmpeg did not finish within {timeout:g} s") from None
    return done.returncode, done.stdout, done.stderr


def decode(ffmpeg: str, data: bytes, limit_seconds: float | None = None) -> np.ndarray:
    """Samples in [-1, 1]; raises UndecodableAudio with ffmpeg's own complaint.

    With limit_seconds only the beginning is decoded, which is enough to tell a request
    with a broken file apart before it waits in the queue.
    """
    if not data:
        raise UndecodableAudio("the file is empty")
    timeout = PROBE_TIMEOUT_SECONDS if limit_seconds is not None else DECODE_TIMEOUT_SECONDS
    code, out, err = _run_ffmpeg(ffmpeg, "pipe:0", data, limit_seconds, timeout)
    if code != 0 or not out:
        # MP4/M4A files written without "faststart" (Android's recorder, for one) keep their
        # index at the end; ffmpeg cannot seek back to the samples on a pipe, but can in a file.
        # A folder of its own, so that nothing the file could name sits beside it.
        with tempfile.TemporaryDirectory(prefix="selfhost-asr-") as folder:
            path = os.path.join(folder, "upload.audio")
            with open(path, "wb") as file:
                file.write(data)
            code, out, err = _run_ffmpeg(ffmpeg, path, None, limit_seconds, timeout)
    if code != 0:
        reason = err.decode("utf-8", "replace").strip().splitlines()
        raise UndecodableAudio(reason[-1] if reason else f"ffmpeg exited with {code}")
    if len(out) < 4:
        raise UndecodableAudio("the file holds no audio")
    usable = len(out) - len(out) % 4
    return np.frombuffer(out[:usable], dtype="<f4").astype(np.float32)
