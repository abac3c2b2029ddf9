"""The five OpenAI response formats, as HTTP bodies and as JSON values for job results."""

from __future__ import annotations

from starlette.responses import JSONResponse, PlainTextResponse, Response

from .recognizer import Transcript

RESPONSE_FORMATS = ("json", "text", "srt", "vtt", "verbose_json")


def _clock(seconds: float, separator: str) -> str:
    millis = int(round(seconds * 1000))
    hours, millis = divmod(millis, 3_600_000)
    minutes, millis = divmod(millis, 60_000)
    secs, millis = divmod(millis, 1000)
    return f"{hours:02d}:{minutes:02d}:{secs:02d}{separator}{millis:03d}"


def srt(transcript: Transcript) -> str:
    cues = [f"{n}\n{_clock(s.start, ',')} --> {_clock(s.end, ',')}\n{s.text}\n"
            for n, s in enumerate(transcript.segments, start=1)]
    return "\n".join(cues)


def vtt(transcript: Transcript) -> str:
    cues = [f"{_clock(s.start, '.')} --> {_clock(s.end, '.')}\n{s.text}\n" for s in transcript.segments]
    return "\n".join(["WEBVTT\n", *cues])


def verbose(transcript: Transcript, language: str | None) -> dict:
    return {
        "task": "transcribe",
        "language": language or "auto",
        "duration": round(transcript.duration, 3),
        "text": transcript.text,
        "segments": [{"id": n, "seek": 0, "start": round(s.start, 3), "end": round(s.end, 3), "text": s.text}
                     for n, s in enumerate(transcript.segments)],
    }


def as_json_value(transcript: Transcript, response_format: str, language: str | None):
    """What a finished job reports: the object for the JSON formats, the text for the others."""
    if response_format == "json":
        return {"text": transcript.text}
    if response_format == "verbose_json":
        return verbose(transcript, language)
    if response_format == "srt":
        return srt(transcript)
    if response_format == "vtt":
        return vtt(transcript)
    return transcript.text


def as_response(transcript: Transcript, response_format: str, language: str | None) -> Response:
    value = as_json_value(transcript, response_format, language)
    if isinstance(value, dict):
        return JSONResponse(value)
    media = "text/vtt" if response_format == "vtt" else "text/plain"
    return PlainTextResponse(value, media_type=media)
