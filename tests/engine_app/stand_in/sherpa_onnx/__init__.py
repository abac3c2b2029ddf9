"""A stand-in for the calls into sherpa-onnx that the engine makes.

The real package and its models cannot be installed on a test machine, so this one keeps the
same names and calling conventions and answers with text made from the audio it is given:
"stand-in heard N.NN seconds", N being the span's length at 16 kHz. A test that reads that
text back knows the audio went through ffmpeg, the voice detector and the recogniser.

Environment knobs for the loading tests:
  STAND_IN_SHERPA_LOAD_SECONDS  makes building a recogniser take that long
  STAND_IN_SHERPA_LOAD_ERROR    makes building a recogniser raise RuntimeError with that text
  STAND_IN_SHERPA_DECODE_SECONDS  makes each decode_stream take that long
  STAND_IN_SHERPA_DECODE_ERROR  makes decode_stream raise RuntimeError with that text
  STAND_IN_SHERPA_LOG           a file that gets a JSON line per recogniser built (its arguments)
                                and per span decoded (its length)
"""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import numpy as np

_RATE = 16000


def _log(entry: dict) -> None:
    path = os.environ.get("STAND_IN_SHERPA_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


def _check_file(path: str) -> None:
    if not Path(path).is_file():
        raise ValueError(f"stand-in: no file at {path}")


class _Result:
    def __init__(self) -> None:
        self.text = ""
        self.timestamps: list[float] = []
        self.tokens: list[str] = []
        self.lang = ""


class OfflineStream:
    def __init__(self) -> None:
        self.result = _Result()
        self._samples = np.zeros(0, dtype=np.float32)
        self._rate = _RATE

    def accept_waveform(self, sample_rate: int, waveform) -> None:
        self._rate = sample_rate
        self._samples = np.concatenate([self._samples, np.asarray(waveform, dtype=np.float32)])


class OfflineRecognizer:
    def __init__(self, kind: str, arguments: dict) -> None:
        delay = float(os.environ.get("STAND_IN_SHERPA_LOAD_SECONDS", "0"))
        if delay:
            time.sleep(delay)
        error = os.environ.get("STAND_IN_SHERPA_LOAD_ERROR")
        if error:
            raise RuntimeError(error)
        _log({"kind": kind, **arguments})
        self.kind = kind

    @classmethod
    def from_sense_voice(cls, model: str, tokens: str, num_threads: int = 1, sample_rate: int = 16000,
                         feature_dim: int = 80, decoding_method: str = "greedy_search", debug: bool = False,
                         provider: str = "cpu", language: str = "", use_itn: bool = False, **rest):
        _check_file(model)
        _check_file(tokens)
        return cls("sense_voice", {"model": model, "tokens": tokens, "num_threads": num_threads})

    @classmethod
    def from_fire_red_asr(cls, encoder: str, decoder: str, tokens: str, num_threads: int = 1,
                          decoding_method: str = "greedy_search", debug: bool = False,
                          provider: str = "cpu", **rest):
        _check_file(encoder)
        _check_file(decoder)
        _check_file(tokens)
        return cls("fire_red_asr", {"encoder": encoder, "decoder": decoder, "tokens": tokens,
                                    "num_threads": num_threads})

    def create_stream(self) -> OfflineStream:
        return OfflineStream()

    def decode_stream(self, stream: OfflineStream) -> None:
        delay = float(os.environ.get("STAND_IN_SHERPA_DECODE_SECONDS", "0"))
        if delay:
            time.sleep(delay)
        error = os.environ.get("STAND_IN_SHERPA_DECODE_ERROR")
        if error:
            raise RuntimeError(error)
        if stream._rate != _RATE:
            raise ValueError(f"stand-in: expects {_RATE} Hz, got {stream._rate}")
        seconds = len(stream._samples) / _RATE
        _log({"decoded_seconds": seconds})
        stream.result.text = f"stand-in heard {seconds:.2f} seconds"

    def decode_streams(self, streams) -> None:
        for stream in streams:
            self.decode_stream(stream)


class SileroVadModelConfig:
    def __init__(self) -> None:
        self.model = ""
        self.threshold = 0.5
        self.min_silence_duration = 0.5
        self.min_speech_duration = 0.25
        self.max_speech_duration = 20.0
        self.window_size = 512


class VadModelConfig:
    def __init__(self) -> None:
        self.silero_vad = SileroVadModelConfig()
        self.sample_rate = _RATE
        self.num_threads = 1
        self.provider = "cpu"
        self.debug = False


class SpeechSegment:
    def __init__(self, start: int, samples: np.ndarray) -> None:
        self.start = start
        self.samples = samples.tolist()


class VoiceActivityDetector:
    """Energy instead of a neural net: a window is speech when its RMS is above 0.01 (-40 dBFS).

    Segments follow the same rules as the real detector's settings: closed after
    min_silence_duration of quiet, dropped below min_speech_duration, cut at
    max_speech_duration.
    """

    def __init__(self, config: VadModelConfig, buffer_size_in_seconds: float = 60) -> None:
        _check_file(config.silero_vad.model)
        self._config = config
        self._window = config.silero_vad.window_size
        self._audio = np.zeros(0, dtype=np.float32)
        self._speech_start: int | None = None
        self._last_speech_end = 0
        self._queue: list[SpeechSegment] = []

    def accept_waveform(self, samples) -> None:
        samples = np.asarray(samples, dtype=np.float32)
        if len(samples) != self._window:
            raise ValueError(f"stand-in: windows of {self._window} samples expected, got {len(samples)}")
        position = len(self._audio)
        self._audio = np.concatenate([self._audio, samples])
        rate = self._config.sample_rate
        loud = float(np.sqrt(np.mean(samples * samples))) > 0.01
        if loud:
            if self._speech_start is None:
                self._speech_start = position
            self._last_speech_end = position + len(samples)
            if self._last_speech_end - self._speech_start >= self._config.silero_vad.max_speech_duration * rate:
                self._close()
        elif self._speech_start is not None:
            if position + len(samples) - self._last_speech_end >= self._config.silero_vad.min_silence_duration * rate:
                self._close()

    def _close(self) -> None:
        start, end = self._speech_start, self._last_speech_end
        self._speech_start = None
        if end - start >= self._config.silero_vad.min_speech_duration * self._config.sample_rate:
            self._queue.append(SpeechSegment(start, self._audio[start:end]))

    def flush(self) -> None:
        if self._speech_start is not None:
            self._close()

    def empty(self) -> bool:
        return not self._queue

    @property
    def front(self) -> SpeechSegment:
        return self._queue[0]

    def pop(self) -> None:
        self._queue.pop(0)
