"""sherpa-onnx behind one call: samples in, timed segments out."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

from .audio import SAMPLE_RATE
from .settings import Settings

# SenseVoice and FireRedASR both lose accuracy on very long inputs; pauses are the natural
# cut points, and a monologue without pauses is cut at this length anyway.
MAX_SEGMENT_SECONDS = 20.0


@dataclass
class Segment:
    start: float
    end: float
    text: str


@dataclass
class Transcript:
    duration: float
    segments: list[Segment] = field(default_factory=list)

    @property
    def text(self) -> str:
        return join_texts(s.text for s in self.segments)


def join_texts(texts) -> str:
    """Chinese and Japanese run together; words of alphabetic scripts need a blank."""
    out = ""
    for text in texts:
        text = text.strip()
        if not text:
            continue
        if out and (out[-1].isascii() and out[-1].isalnum() or text[0].isascii() and text[0].isalnum()
                    or out[-1] in ",.;:!?"):
            out += " "
        out += text
    return out


class LoadError(Exception):
    pass


def _require(path: Path) -> str:
    if not path.is_file():
        raise LoadError(f"model file missing: {path}")
    return str(path)


def _pick(folder: Path, stem: str) -> str:
    """The int8 export when the archive has one, else the plain one."""
    for name in (f"{stem}.int8.onnx", f"{stem}.onnx"):
        if (folder / name).is_file():
            return str(folder / name)
    found = sorted(folder.glob(f"{stem}*.onnx")) if folder.is_dir() else []
    if found:
        return str(found[0])
    raise LoadError(f"model file missing: {folder / (stem + '.int8.onnx')}")


class Recognizer:
    def __init__(self, settings: Settings) -> None:
        import sherpa_onnx  # only here: importing it is most of the start-up time

        self._sherpa = sherpa_onnx
        self._vad_model = _require(settings.vad_model)
        folder = settings.model_folder
        tokens = _require(folder / "tokens.txt")
        if settings.backend == "sherpa-sensevoice":
            self._recognizer = sherpa_onnx.OfflineRecognizer.from_sense_voice(
                model=_pick(folder, "model"), tokens=tokens, num_threads=settings.threads,
                use_itn=True)
        else:
            self._recognizer = sherpa_onnx.OfflineRecognizer.from_fire_red_asr(
                encoder=_pick(folder, "encoder"), decoder=_pick(folder, "decoder"),
                tokens=tokens, num_threads=settings.threads)

    def _speech_spans(self, samples: np.ndarray) -> list[tuple[int, np.ndarray]]:
        config = self._sherpa.VadModelConfig()
        config.silero_vad.model = self._vad_model
        config.silero_vad.threshold = 0.5
        config.silero_vad.min_silence_duration = 0.5
        config.silero_vad.min_speech_duration = 0.25
        config.silero_vad.max_speech_duration = MAX_SEGMENT_SECONDS
        config.sample_rate = SAMPLE_RATE
        config.num_threads = 1
        vad = self._sherpa.VoiceActivityDetector(config, buffer_size_in_seconds=MAX_SEGMENT_SECONDS * 3)
        window = config.silero_vad.window_size
        spans: list[tuple[int, np.ndarray]] = []

        def collect() -> None:
            while not vad.empty():
                spans.append((int(vad.front.start), np.asarray(vad.front.samples, dtype=np.float32)))
                vad.pop()

        for offset in range(0, len(samples), window):
            chunk = samples[offset:offset + window]
            if len(chunk) < window:
                chunk = np.pad(chunk, (0, window - len(chunk)))
            vad.accept_waveform(chunk)
            collect()
        vad.flush()
        collect()
        return spans

    def transcribe(self, samples: np.ndarray, progress: Callable[[float], None]) -> Transcript:
        transcript = Transcript(duration=len(samples) / SAMPLE_RATE)
        spans = self._speech_spans(samples)
        # Cutting is quick next to recognising; the rest of the bar belongs to the spans.
        progress(0.05)
        for done, (start, span) in enumerate(spans, start=1):
            stream = self._recognizer.create_stream()
            stream.accept_waveform(SAMPLE_RATE, span)
            self._recognizer.decode_stream(stream)
            text = stream.result.text.strip()
            if text:
                transcript.segments.append(Segment(start=start / SAMPLE_RATE,
                                                   end=(start + len(span)) / SAMPLE_RATE, text=text))
            progress(0.05 + 0.95 * done / len(spans))
        return transcript
