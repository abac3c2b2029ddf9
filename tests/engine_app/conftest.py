"""Shared fixtures: the stand-in sherpa_onnx first on the path, fake model folders, real speech."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
ENGINE = HERE.parents[1] / "engine"
STAND_IN = HERE / "stand_in"
for folder in (str(ENGINE), str(STAND_IN)):
    if folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)

FFMPEG = "/usr/bin/ffmpeg"
KEY = "k" * 40
SENSEVOICE = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17"
FIRERED = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26"


@pytest.fixture
def models_dir(tmp_path: Path) -> Path:
    """The layout an installation unpacks; the stand-in only checks that the files exist."""
    models = tmp_path / "models"
    for relative in ("silero_vad.onnx", f"{SENSEVOICE}/model.int8.onnx", f"{SENSEVOICE}/tokens.txt",
                     f"{FIRERED}/encoder.int8.onnx", f"{FIRERED}/decoder.int8.onnx", f"{FIRERED}/tokens.txt"):
        (models / relative).parent.mkdir(parents=True, exist_ok=True)
        (models / relative).write_bytes(b"not a real model")
    return models


@pytest.fixture
def stand_in_log(tmp_path: Path, monkeypatch) -> Path:
    """Every recogniser built and every span decoded, one JSON line each."""
    path = tmp_path / "stand-in.log"
    monkeypatch.setenv("STAND_IN_SHERPA_LOG", str(path))
    return path


def read_log(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def env(models_dir: Path) -> dict[str, str]:
    return {
        "ASR_API_KEY": KEY,
        "MODEL_NAMES": "mirelo-local",
        "ASR_BACKEND": "sherpa-sensevoice",
        "DIARIZATION_BACKEND": "none",
        "SHERPA_MODELS_DIR": str(models_dir),
        "SHERPA_THREADS": "3",
        "FFMPEG_BINARY": FFMPEG,
    }


def auth(key: str = KEY) -> dict[str, str]:
    return {"Authorization": f"Bearer {key}"}


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path)) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2"), w.getframerate()


def write_wav(path: Path, samples: np.ndarray, rate: int) -> Path:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())
    return path


def voiced_span(samples: np.ndarray, rate: int) -> tuple[float, float]:
    """Start and end in seconds of the loud stretch, by the stand-in detector's own rule:
    32 ms windows whose RMS is above 0.01, on the original samples rather than ffmpeg's."""
    window = 0.032
    values = samples.astype(np.float32) / 32768.0
    loud = [k for k in range(int(len(values) / rate / window))
            if np.sqrt(np.mean(values[int(k * window * rate):int((k + 1) * window * rate)] ** 2)) > 0.01]
    return loud[0] * window, (loud[-1] + 1) * window


@pytest.fixture(scope="session")
def speech(tmp_path_factory) -> Path:
    """espeak-ng saying "hello world": a 22.05 kHz WAV, so ffmpeg must resample it."""
    path = tmp_path_factory.mktemp("speech") / "hello.wav"
    subprocess.run(["espeak-ng", "-w", str(path), "hello world"], check=True)
    return path


@pytest.fixture(scope="session")
def two_phrases(speech: Path, tmp_path_factory) -> Path:
    """The phrase, 1.5 s of silence, the phrase again, 1 s of silence: two spans of speech."""
    samples, rate = read_wav(speech)
    gap, tail = np.zeros(int(1.5 * rate), dtype="<i2"), np.zeros(rate, dtype="<i2")
    return write_wav(tmp_path_factory.mktemp("speech") / "two.wav",
                     np.concatenate([samples, gap, samples, tail]), rate)


def wait_until(predicate, timeout: float = 20.0, step: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(step)


def engine_pythonpath() -> str:
    return os.pathsep.join([str(STAND_IN), str(ENGINE)])
