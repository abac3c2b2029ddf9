"""The engine application in process, through Starlette's TestClient, with real ffmpeg."""

from __future__ import annotations

import os
import re
import socket
import stat
import subprocess
import tempfile
import threading
from pathlib import Path

import numpy as np
import pytest
from starlette.testclient import TestClient

from conftest import FFMPEG, KEY, auth, read_log, read_wav, voiced_span, wait_until
from selfhost_asr import audio
from selfhost_asr.app import create_app

TRANSCRIPTIONS = "/v1/audio/transcriptions"


def start(env: dict[str, str], **options) -> TestClient:
    return TestClient(create_app(env=env, **options))


def ready(client: TestClient) -> TestClient:
    wait_until(lambda: client.get("/healthz").status_code == 200)
    return client


@pytest.fixture
def client(env, stand_in_log):
    with start(env) as c:
        yield ready(c)


def post(client, path: Path | None, *, headers=None, **fields):
    files = {"file": (path.name, path.read_bytes(), "application/octet-stream")} if path else None
    return client.post(TRANSCRIPTIONS, files=files, data={"model": "mirelo-local", **fields},
                       headers={**auth(), **(headers or {})})


def heard(seconds: float) -> str:
    return f"stand-in heard {seconds:.2f} seconds"


def assert_error(response, status: int, code: str | None):
    assert response.status_code == status, response.text
    body = response.json()
    assert set(body) == {"error"} and set(body["error"]) == {"message", "type", "param", "code"}
    assert body["error"]["message"]
    assert body["error"]["code"] == code
    return body["error"]


# --- loading and health -------------------------------------------------------------------

def test_health_is_503_loading_until_the_model_is_loaded(env, monkeypatch):
    monkeypatch.setenv("STAND_IN_SHERPA_LOAD_SECONDS", "1.5")
    with start(env) as client:
        early = client.get("/healthz")
        assert early.status_code == 503 and early.json()["status"] == "loading"
        # Transcriptions are refused rather than queued behind a model that may never load.
        assert_error(client.post(TRANSCRIPTIONS, headers=auth(), files={"file": ("a", b"x")}),
                     503, "engine_not_ready")
        ready(client)
        assert client.get("/healthz").json() == {"status": "ok", "backend": "sherpa-sensevoice"}


@pytest.mark.parametrize("change, reason", [
    ({"ASR_API_KEY": ""}, "ASR_API_KEY is not set"),
    ({"ASR_BACKEND": "whisper"}, "ASR_BACKEND 'whisper' is not one of sherpa-sensevoice, sherpa-firered"),
    ({"DIARIZATION_BACKEND": "pyannote"}, "DIARIZATION_BACKEND 'pyannote' is not supported"),
    ({"SHERPA_THREADS": "0"}, "SHERPA_THREADS '0' is not a positive whole number"),
    ({"FFMPEG_BINARY": "/nonexistent/ffmpeg"}, "FFMPEG_BINARY '/nonexistent/ffmpeg' is not an executable"),
    ({"ASR_BACKEND": "sherpa-firered", "SHERPA_MODELS_DIR": "/nonexistent"}, "model file missing: /nonexistent/silero_vad.onnx"),
])
def test_health_names_why_the_engine_cannot_serve(env, change, reason):
    with start({**env, **change}) as client:
        answer = wait_until(lambda: (r := client.get("/healthz")).json()["status"] != "loading" and r)
        assert answer.status_code == 503
        assert answer.json()["status"] == "failed"
        assert reason in answer.json()["reason"]


def test_a_failing_model_load_keeps_health_at_503_with_the_error(env, monkeypatch):
    monkeypatch.setenv("STAND_IN_SHERPA_LOAD_ERROR", "onnxruntime: out of memory")
    with start(env) as client:
        answer = wait_until(lambda: (r := client.get("/healthz")).json()["status"] != "loading" and r)
        assert answer.status_code == 503
        assert answer.json() == {"status": "failed", "reason": "RuntimeError: onnxruntime: out of memory"}


def test_each_backend_builds_its_recogniser_from_its_own_folder(env, models_dir, stand_in_log):
    for backend, expected in [
        ("sherpa-sensevoice", {"kind": "sense_voice", "num_threads": 3,
                               "model": "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17/model.int8.onnx",
                               "tokens": "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17/tokens.txt"}),
        ("sherpa-firered", {"kind": "fire_red_asr", "num_threads": 3,
                            "encoder": "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/encoder.int8.onnx",
                            "decoder": "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/decoder.int8.onnx",
                            "tokens": "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/tokens.txt"}),
    ]:
        stand_in_log.unlink(missing_ok=True)
        with start({**env, "ASR_BACKEND": backend}) as client:
            ready(client)
        built = read_log(stand_in_log)
        assert len(built) == 1
        relative = {k: (str(Path(v).relative_to(models_dir)) if isinstance(v, str) and k != "kind" else v)
                    for k, v in built[0].items()}
        assert relative == expected


# --- the key --------------------------------------------------------------------------------

@pytest.mark.parametrize("headers", [
    {},
    {"Authorization": KEY},
    {"Authorization": f"Basic {KEY}"},
    {"Authorization": f"Bearer {KEY[:-1]}"},
    {"Authorization": f"Bearer {KEY}x"},
    {"Authorization": "Bearer "},
])
@pytest.mark.parametrize("method, path", [
    ("GET", "/v1/models"),
    ("POST", TRANSCRIPTIONS),
    ("GET", f"{TRANSCRIPTIONS}/tr_000"),
    ("GET", "/v1/no-such-route"),
])
def test_v1_refuses_a_missing_or_wrong_key(client, headers, method, path):
    error = assert_error(client.request(method, path, headers=headers), 401, "invalid_api_key")
    assert error["type"] == "invalid_request_error"


@pytest.mark.parametrize("change", [{"ASR_API_KEY": ""}, {"ASR_BACKEND": "whisper"}])
@pytest.mark.parametrize("headers", [{}, auth()])
@pytest.mark.parametrize("method, path", [
    ("GET", "/v1/models"),
    ("POST", TRANSCRIPTIONS),
    ("GET", "/v1/no-such-route"),
])
def test_without_settings_v1_is_503_not_ready_rather_than_a_wrong_key(env, change, headers, method, path):
    with start({**env, **change}) as client:
        wait_until(lambda: client.get("/healthz").json()["status"] == "failed")
        error = assert_error(client.request(method, path, headers=headers), 503, "engine_not_ready")
    assert error["type"] == "server_error"
    assert error["message"].startswith("The speech engine is not ready: ")
    assert list(change)[0] in error["message"]


def test_once_settings_are_read_the_key_is_checked_even_if_the_model_failed(env, monkeypatch):
    monkeypatch.setenv("STAND_IN_SHERPA_LOAD_ERROR", "onnxruntime: out of memory")
    with start(env) as client:
        wait_until(lambda: client.get("/healthz").json()["status"] == "failed")
        assert_error(client.get("/v1/models"), 401, "invalid_api_key")
        assert_error(client.post(TRANSCRIPTIONS, headers=auth("wrong"), files={"file": ("a", b"x")}),
                     401, "invalid_api_key")
        assert_error(client.post(TRANSCRIPTIONS, headers=auth(), files={"file": ("a", b"x")}),
                     503, "engine_not_ready")


def test_health_needs_no_key_and_unknown_routes_get_the_error_shape(client):
    assert client.get("/healthz").status_code == 200
    assert_error(client.get("/v1/no-such-route", headers=auth()), 404, "not_found")
    assert_error(client.delete("/v1/models", headers=auth()), 405, "method_not_allowed")


# --- models -----------------------------------------------------------------------------------

def test_models_lists_every_configured_name(env, stand_in_log):
    with start({**env, "MODEL_NAMES": "mirelo-local, second"}) as client:
        ready(client)
        answer = client.get("/v1/models", headers=auth())
    assert answer.status_code == 200
    body = answer.json()
    assert body["object"] == "list"
    assert [(m["id"], m["object"]) for m in body["data"]] == [("mirelo-local", "model"), ("second", "model")]


# --- transcription ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def expected_spans(two_phrases):
    """Where the stand-in detector finds speech in the two-phrase file, computed from the WAV."""
    samples, rate = read_wav(two_phrases)
    half = len(samples) // 2
    first = voiced_span(samples[:half], rate)
    second = voiced_span(samples[half:], rate)
    offset = half / rate
    return [first, (second[0] + offset, second[1] + offset)], len(samples) / rate


def test_json_and_text_carry_the_text_of_every_span(client, two_phrases, expected_spans):
    spans, _ = expected_spans
    for response_format in ("json", "text"):
        answer = post(client, two_phrases, response_format=response_format)
        assert answer.status_code == 200, answer.text
        text = answer.json()["text"] if response_format == "json" else answer.text
        if response_format == "text":
            assert answer.headers["content-type"].startswith("text/plain")
        said = re.findall(r"stand-in heard (\d+\.\d\d) seconds", text)
        assert len(said) == 2
        for (start, end), seconds in zip(spans, said):
            # Resampled to 16 kHz and cut at the window grid: a window's worth of slack.
            assert float(seconds) == pytest.approx(end - start, abs=0.07)


def test_verbose_json_srt_and_vtt_give_the_spans_their_times(client, two_phrases, expected_spans):
    spans, duration = expected_spans
    verbose = post(client, two_phrases, response_format="verbose_json").json()
    assert verbose["duration"] == pytest.approx(duration, abs=0.01)
    assert verbose["task"] == "transcribe"
    segments = verbose["segments"]
    assert [s["id"] for s in segments] == [0, 1]
    for segment, (start, end) in zip(segments, spans):
        assert segment["start"] == pytest.approx(start, abs=0.07)
        assert segment["end"] == pytest.approx(end, abs=0.07)
        assert segment["text"] == heard(segment["end"] - segment["start"])
    assert verbose["text"] == f"{segments[0]['text']} {segments[1]['text']}"

    def clock(seconds: float, sep: str) -> str:
        ms = round(seconds * 1000)
        return f"00:00:{ms // 1000:02d}{sep}{ms % 1000:03d}"

    srt = post(client, two_phrases, response_format="srt")
    assert srt.status_code == 200
    assert srt.text == "\n".join(
        f"{n}\n{clock(s['start'], ',')} --> {clock(s['end'], ',')}\n{s['text']}\n"
        for n, s in enumerate(segments, start=1))
    vtt = post(client, two_phrases, response_format="vtt")
    assert vtt.headers["content-type"].startswith("text/vtt")
    assert vtt.text == "WEBVTT\n\n" + "\n".join(
        f"{clock(s['start'], '.')} --> {clock(s['end'], '.')}\n{s['text']}\n" for s in segments)


def test_silence_gives_an_empty_transcript(client, tmp_path):
    quiet = tmp_path / "quiet.wav"
    subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
                    "-t", "2", str(quiet)], check=True)
    verbose = post(client, quiet, response_format="verbose_json").json()
    assert verbose["text"] == "" and verbose["segments"] == []
    assert verbose["duration"] == pytest.approx(2.0, abs=0.01)


def test_mp4_with_its_index_at_the_end_is_decoded(client, two_phrases, tmp_path, expected_spans):
    # AAC in MP4 without faststart, as Android's recorder writes it, ten seconds with a hiss
    # under the detector's threshold: too large for ffmpeg to find the samples again when it
    # reads the file from a pipe.
    m4a = tmp_path / "recording.m4a"
    subprocess.run([FFMPEG, "-loglevel", "error", "-i", str(two_phrases), "-f", "lavfi",
                    "-i", "anoisesrc=a=0.003:d=10:r=22050", "-filter_complex",
                    "[0][1]amix=inputs=2:duration=longest:normalize=0", "-c:a", "aac", "-b:a", "96k",
                    "-f", "mp4", str(m4a)], check=True)
    through_pipe = subprocess.run([FFMPEG, "-loglevel", "error", "-i", "pipe:0", "-f", "f32le", "pipe:1"],
                                  input=m4a.read_bytes(), capture_output=True)
    assert through_pipe.stdout == b""
    verbose = post(client, m4a, response_format="verbose_json").json()
    assert verbose["duration"] == pytest.approx(10.0, abs=0.05)
    assert len(verbose["segments"]) == 2


@pytest.mark.parametrize("case, status, code, param", [
    ("no file", 400, "missing_file", "file"),
    ("empty file", 400, "empty_file", "file"),
    ("text file", 400, "invalid_audio", "file"),
    ("unknown format", 400, "invalid_response_format", "response_format"),
    ("unknown model", 400, "model_not_found", "model"),
    ("json body", 400, "missing_file", "file"),
])
@pytest.mark.parametrize("prefer", [None, "respond-async"])
def test_bad_requests_are_refused_before_they_are_queued(client, speech, stand_in_log, case, status, code,
                                                         param, prefer):
    headers = {**auth(), **({"Prefer": prefer} if prefer else {})}
    wav = ("a.wav", speech.read_bytes(), "audio/wav")
    requests = {
        "no file": dict(data={"model": "mirelo-local"}, files={"other": wav}),
        "empty file": dict(files={"file": ("a.wav", b"", "audio/wav")}),
        "text file": dict(files={"file": ("a.wav", b"this is not audio\n" * 100, "audio/wav")}),
        "unknown format": dict(data={"response_format": "docx"}, files={"file": wav}),
        "unknown model": dict(data={"model": "whisper-1"}, files={"file": wav}),
        "json body": dict(json={"file": "hello"}),
    }
    error = assert_error(client.post(TRANSCRIPTIONS, headers=headers, **requests[case]), status, code)
    assert error["param"] == param
    assert not [e for e in read_log(stand_in_log) if "decoded_seconds" in e]


def test_undecodable_file_names_ffmpegs_complaint(client):
    error = assert_error(client.post(TRANSCRIPTIONS, headers=auth(),
                                     files={"file": ("a.mp3", b"\xff\xfb" + bytes(500), "audio/mpeg")}),
                         400, "invalid_audio")
    assert error["message"].startswith("The audio file could not be decoded: ")
    assert len(error["message"]) > len("The audio file could not be decoded: ")


class Listener:
    """A TCP port on 127.0.0.1 that counts who connects and hangs up on them at once."""

    def __init__(self) -> None:
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.socket.settimeout(0.05)
        self.port = self.socket.getsockname()[1]
        self.accepted: list[tuple] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                connection, peer = self.socket.accept()
            except (TimeoutError, OSError):
                continue
            self.accepted.append(peer)
            connection.close()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self.socket.close()


PLAYLISTS = {
    "hls over http": ("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n"
                                   "http://127.0.0.1:{port}/x.ts\n#EXT-X-ENDLIST\n"),
    "dash over http": ("list.mpd", '<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" '
                                   'type="static" mediaPresentationDuration="PT10S" minBufferTime="PT1S" '
                                   'profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period>'
                                   '<AdaptationSet mimeType="audio/mp4"><Representation id="a" bandwidth="1000">'
                                   '<BaseURL>http://127.0.0.1:{port}/x.mp4</BaseURL></Representation>'
                                   '</AdaptationSet></Period></MPD>'),
    # A relative name resolves beside the copy ffmpeg reads when a pipe is not enough.
    "concat of a neighbouring file": ("list.ffconcat", "ffconcat version 1.0\nfile neighbour.wav\n"),
}


@pytest.mark.parametrize("case", PLAYLISTS)
def test_playlists_cannot_make_ffmpeg_open_anything_but_the_upload(client, speech, stand_in_log, tmp_path,
                                                                   monkeypatch, case):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    (scratch / "neighbour.wav").write_bytes(speech.read_bytes())
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    listener = Listener()
    try:
        name, text = PLAYLISTS[case]
        answer = client.post(TRANSCRIPTIONS, headers=auth(),
                             files={"file": (name, text.format(port=listener.port).encode(), "audio/mpeg")})
    finally:
        listener.close()
    assert_error(answer, 400, "invalid_audio")
    assert listener.accepted == []
    assert not [e for e in read_log(stand_in_log) if "decoded_seconds" in e]


@pytest.fixture
def stalling_ffmpeg(tmp_path, monkeypatch):
    """Stand-ins for FFMPEG_BINARY that stand still in the probe (the only run given "-t") or in
    the full decode and run the real ffmpeg otherwise; each writes down the PID it stalls in.
    Only the stage that stalls gets the short limit: the real ffmpeg of the other stage may take
    more than a second on a loaded machine."""
    pids = tmp_path / "stalled.pids"
    stall = f"echo $$ >> {pids}; exec sleep 60"
    real = f'exec {FFMPEG} "$@"'
    cases = {"probe": (stall, real), "decode": (real, stall)}

    def make(stage: str) -> str:
        in_probe, otherwise = cases[stage]
        monkeypatch.setattr(audio, "PROBE_TIMEOUT_SECONDS", 1.0 if stage == "probe" else 30.0)
        monkeypatch.setattr(audio, "DECODE_TIMEOUT_SECONDS", 1.0 if stage == "decode" else 30.0)
        script = tmp_path / f"ffmpeg-stalling-in-{stage}"
        script.write_text(f'#!/bin/sh\ncase " $* " in\n  *" -t "*) {in_probe} ;;\n  *) {otherwise} ;;\nesac\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
        return str(script)

    return make, pids


def test_an_ffmpeg_run_past_its_time_is_killed_and_the_upload_refused(env, stand_in_log, speech,
                                                                     stalling_ffmpeg):
    make, pids = stalling_ffmpeg
    # The probe stands still: the request is refused as undecodable.
    with start({**env, "FFMPEG_BINARY": make("probe")}) as client:
        ready(client)
        error = assert_error(post(client, speech), 400, "invalid_audio")
        assert error["message"] == "The audio file could not be decoded: ffmpeg did not finish within 1 s"
    # The full decode stands still: the job that was accepted fails with the same reason.
    with start({**env, "FFMPEG_BINARY": make("decode")}) as client:
        ready(client)
        accepted = post(client, speech, headers={"Prefer": "respond-async"})
        assert accepted.status_code == 202, accepted.text
        failed = wait_until(lambda: (b := poll(client, accepted.headers["location"]))["status"] == "failed" and b)
        assert failed["error"]["code"] == "invalid_audio"
        assert failed["error"]["message"] == "The audio file could not be decoded: ffmpeg did not finish within 1 s"
    stalled = [int(line) for line in pids.read_text().split()]
    assert len(stalled) == 2
    for pid in stalled:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    assert not [e for e in read_log(stand_in_log) if "decoded_seconds" in e]


# --- asynchronous jobs ------------------------------------------------------------------------

def submit_async(client, path: Path, key: str | None = None, **fields):
    headers = {"Prefer": "respond-async", **({"Idempotency-Key": key} if key else {})}
    return post(client, path, headers=headers, **fields)


def poll(client, location: str) -> dict:
    answer = client.get(location, headers=auth())
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_async_job_is_accepted_then_polled_to_its_result(client, two_phrases):
    accepted = submit_async(client, two_phrases, response_format="srt")
    assert accepted.status_code == 202
    job = accepted.json()
    assert set(job) == {"id", "status"} and job["status"] in ("queued", "running", "done")
    assert accepted.headers["location"] == f"{TRANSCRIPTIONS}/{job['id']}"
    done = wait_until(lambda: (b := poll(client, accepted.headers["location"]))["status"] == "done" and b)
    assert done["id"] == job["id"] and done["progress"] == 1.0
    # The same transcript a synchronous request in that format gets, as a JSON string.
    assert done["result"] == post(client, two_phrases, response_format="srt").text


def test_jobs_run_one_at_a_time_in_arrival_order_and_report_progress(client, two_phrases, monkeypatch):
    monkeypatch.setenv("STAND_IN_SHERPA_DECODE_SECONDS", "0.4")
    first = submit_async(client, two_phrases, response_format="json").headers["location"]
    second = submit_async(client, two_phrases, response_format="verbose_json").headers["location"]
    seen: list[tuple[str, str, float | None]] = []

    def both_done():
        # The second job is looked at first: once it runs, the first has finished for good, so
        # the pair can never be caught half-way through the hand-over.
        b = poll(client, second)
        a = poll(client, first)
        seen.append((a["status"], b["status"], a.get("progress")))
        return a["status"] == b["status"] == "done" and (a, b)

    a, b = wait_until(both_done, step=0.02)
    assert ("running", "queued") in {(x, y) for x, y, _ in seen}
    assert all(not (y in ("running", "done") and x != "done") for x, y, _ in seen)
    running = [p for x, _, p in seen if x == "running"]
    assert running == sorted(running) and all(0.0 <= p < 1.0 for p in running)
    assert any(0.0 < p < 1.0 for p in running)  # between the two spans
    assert a["result"]["text"] == b["result"]["text"]
    assert len(b["result"]["segments"]) == 2


def test_a_failing_transcription_is_reported_with_its_reason(client, two_phrases, monkeypatch):
    monkeypatch.setenv("STAND_IN_SHERPA_DECODE_ERROR", "decoder exploded")
    accepted = submit_async(client, two_phrases)
    assert accepted.status_code == 202
    failed = wait_until(lambda: (b := poll(client, accepted.headers["location"]))["status"] == "failed" and b)
    assert failed["error"]["code"] == "transcription_failed"
    assert failed["error"]["message"] == "Transcription failed: decoder exploded"
    assert "result" not in failed
    # The worker survives the failure: the same request without the fault goes through.
    monkeypatch.delenv("STAND_IN_SHERPA_DECODE_ERROR")
    assert post(client, two_phrases).status_code == 200
    monkeypatch.setenv("STAND_IN_SHERPA_DECODE_ERROR", "decoder exploded")
    assert_error(post(client, two_phrases), 500, "transcription_failed")


def test_work_past_the_queues_bound_is_refused_with_503(env, stand_in_log, speech, monkeypatch):
    monkeypatch.setenv("STAND_IN_SHERPA_DECODE_SECONDS", "2")
    with start(env, max_pending=1) as client:
        ready(client)
        running = submit_async(client, speech).headers["location"]
        wait_until(lambda: poll(client, running)["status"] == "running", step=0.01)
        queued = submit_async(client, speech)
        assert queued.status_code == 202
        for refused in (submit_async(client, speech), post(client, speech)):
            error = assert_error(refused, 503, "queue_full")
            assert error["type"] == "server_error"
            assert error["message"] == "The transcription queue is full (limit: 1 waiting jobs); try again later."
        assert poll(client, queued.headers["location"])["status"] == "queued"  # still inside the slow decode
        monkeypatch.setenv("STAND_IN_SHERPA_DECODE_SECONDS", "0")
        wait_until(lambda: poll(client, queued.headers["location"])["status"] != "queued")
        assert post(client, speech).status_code == 200
    assert decodes(stand_in_log) == 3


def test_unknown_job_is_404_in_the_error_shape(client):
    assert_error(client.get(f"{TRANSCRIPTIONS}/tr_nope", headers=auth()), 404, "job_not_found")


# --- idempotency ------------------------------------------------------------------------------

def decodes(log: Path) -> int:
    return len([e for e in read_log(log) if "decoded_seconds" in e])


def test_a_repeated_idempotency_key_returns_the_same_job(client, two_phrases, stand_in_log):
    first = submit_async(client, two_phrases, key="retry-1", response_format="json")
    job_id = first.json()["id"]
    wait_until(lambda: poll(client, first.headers["location"])["status"] == "done")
    again = submit_async(client, two_phrases, key="retry-1", response_format="json")
    assert again.status_code == 202
    assert again.json() == {"id": job_id, "status": "done"}
    assert again.headers["location"] == first.headers["location"]
    # A synchronous retry with the key gets the finished job's answer at once.
    sync = post(client, two_phrases, headers={"Idempotency-Key": "retry-1"}, response_format="json")
    assert sync.status_code == 200 and sync.json() == poll(client, first.headers["location"])["result"]
    assert decodes(stand_in_log) == 2  # the two spans of one transcription, not of three


@pytest.mark.parametrize("change", [
    {"response_format": "srt"},
    {"language": "en"},
    {"other file": True},
])
def test_the_same_key_for_a_different_request_is_422(client, two_phrases, speech, change):
    submit_async(client, two_phrases, key="k-1", response_format="json")
    path = speech if change.pop("other file", False) else two_phrases
    fields = {"response_format": "json", **change}
    error = assert_error(submit_async(client, path, key="k-1", **fields), 422, "idempotency_key_reused")
    assert error["param"] == "Idempotency-Key"


@pytest.mark.parametrize("prefer_async", [False, True])
def test_a_failed_job_frees_its_key_so_the_retry_runs_again(client, two_phrases, monkeypatch, prefer_async):
    monkeypatch.setenv("STAND_IN_SHERPA_DECODE_ERROR", "decoder exploded")
    if prefer_async:
        first = submit_async(client, two_phrases, key="retry-after-failure")
        failed = wait_until(lambda: (b := poll(client, first.headers["location"]))["status"] == "failed" and b)
        assert failed["error"]["code"] == "transcription_failed"
    else:
        assert_error(post(client, two_phrases, headers={"Idempotency-Key": "retry-after-failure"}),
                     500, "transcription_failed")
    monkeypatch.delenv("STAND_IN_SHERPA_DECODE_ERROR")
    if prefer_async:
        again = submit_async(client, two_phrases, key="retry-after-failure")
        assert again.status_code == 202 and again.json()["id"] != first.json()["id"]
        done = wait_until(lambda: (b := poll(client, again.headers["location"]))["status"] == "done" and b)
        assert len(re.findall("stand-in heard", done["result"]["text"])) == 2
        # The failed job itself can still be looked at by its id.
        assert poll(client, first.headers["location"])["status"] == "failed"
    else:
        again = post(client, two_phrases, headers={"Idempotency-Key": "retry-after-failure"})
        assert again.status_code == 200, again.text
        assert len(re.findall("stand-in heard", again.json()["text"])) == 2
