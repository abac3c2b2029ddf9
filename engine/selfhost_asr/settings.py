"""The engine's configuration, read once from the environment its launcher sets."""

from __future__ import annotations

import os
import shutil
from dataclasses import dataclass
from pathlib import Path

BACKEND_FOLDERS = {
    "sherpa-sensevoice": "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17",
    "sherpa-firered": "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26",
}


class SettingsError(Exception):
    pass


@dataclass(frozen=True)
class Settings:
    api_key: str
    model_names: tuple[str, ...]
    backend: str
    models_dir: Path
    threads: int
    ffmpeg: str

    @property
    def vad_model(self) -> Path:
        return self.models_dir / "silero_vad.onnx"

    @property
    def model_folder(self) -> Path:
        return self.models_dir / BACKEND_FOLDERS[self.backend]


def read_settings(env: dict[str, str] | None = None) -> Settings:
    """Raises SettingsError naming the first variable that cannot be used."""
    env = dict(os.environ) if env is None else env

    api_key = env.get("ASR_API_KEY", "")
    if not api_key:
        # An empty key would make every bearer check trivially pass or trivially fail;
        # neither is a server anyone meant to run.
        raise SettingsError("ASR_API_KEY is not set")

    names = tuple(n.strip() for n in env.get("MODEL_NAMES", "mirelo-local").split(",") if n.strip())
    if not names:
        raise SettingsError("MODEL_NAMES names no model")

    backend = env.get("ASR_BACKEND", "")
    if backend not in BACKEND_FOLDERS:
        raise SettingsError(f"ASR_BACKEND {backend!r} is not one of {', '.join(BACKEND_FOLDERS)}")

    diarization = env.get("DIARIZATION_BACKEND", "none")
    if diarization != "none":
        raise SettingsError(f"DIARIZATION_BACKEND {diarization!r} is not supported (only 'none')")

    models_dir = env.get("SHERPA_MODELS_DIR", "")
    if not models_dir:
        raise SettingsError("SHERPA_MODELS_DIR is not set")

    raw_threads = env.get("SHERPA_THREADS", "2")
    try:
        threads = int(raw_threads)
    except ValueError:
        threads = 0
    if threads < 1:
        raise SettingsError(f"SHERPA_THREADS {raw_threads!r} is not a positive whole number")

    ffmpeg_setting = env.get("FFMPEG_BINARY", "")
    if not ffmpeg_setting:
        raise SettingsError("FFMPEG_BINARY is not set")
    ffmpeg = shutil.which(ffmpeg_setting)
    if ffmpeg is None:
        raise SettingsError(f"FFMPEG_BINARY {ffmpeg_setting!r} is not an executable file")

    return Settings(api_key=api_key, model_names=names, backend=backend,
                    models_dir=Path(models_dir), threads=threads, ffmpeg=ffmpeg)
