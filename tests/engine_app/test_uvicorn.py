"""The engine as its launcher runs it: uvicorn in a child process, spoken to over 127.0.0.1."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time

import httpx
import pytest

from conftest import ENGINE, KEY, auth, engine_pythonpath, wait_until


class Engine:
    def __init__(self, env: dict[str, str], log_path) -> None:
        # The test binds the port and hands the listening socket over, so no other process
        # can take an ephemeral port between choosing and binding it.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.base = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.log = open(log_path, "wb")
        child_env = {**os.environ, **env, "PYTHONPATH": engine_pythonpath(), "PYTHONUTF8": "1",
                     "PYTHONIOENCODING": "utf-8"}
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "uvicorn", "selfhost_asr.app:create_app", "--factory",
             "--fd", str(self.listener.fileno()), "--no-access-log"],
            cwd=ENGINE, env=child_env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            pass_fds=[self.listener.fileno()])
        self.client = httpx.Client(base_url=self.base, timeout=30, trust_env=False)

    def health(self) -> httpx.Response | None:
        assert self.process.poll() is None, "the engine exited"
        try:
            return self.client.get("/healthz")
        except httpx.TransportError:
            return None

    def close(self) -> None:
        self.client.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.listener.close()
        self.log.close()


@pytest.fixture
def launch(tmp_path):
    started: list[Engine] = []

    def run(env: dict[str, str]) -> Engine:
        engine = Engine(env, tmp_path / f"engine-{len(started)}.log")
        started.append(engine)
        return engine

    yield run
    for engine in started:
        engine.close()


def test_served_by_uvicorn_health_turns_ready_and_transcribes(launch, env, two_phrases, tmp_path):
    engine = launch({**env, "STAND_IN_SHERPA_LOAD_SECONDS": "2"})
    first = wait_until(engine.health)
    assert first.status_code == 503 and first.json()["status"] == "loading"
    wait_until(lambda: (r := engine.health()) is not None and r.status_code == 200, timeout=30)

    models = engine.client.get("/v1/models", headers=auth())
    assert models.status_code == 200 and [m["id"] for m in models.json()["data"]] == ["mirelo-local"]
    assert engine.client.get("/v1/models", headers=auth("wrong")).status_code == 401

    files = {"file": ("two.wav", two_phrases.read_bytes(), "audio/wav")}
    sync = engine.client.post("/v1/audio/transcriptions", headers=auth(), files=files,
                              data={"model": "mirelo-local", "response_format": "verbose_json"})
    assert sync.status_code == 200, sync.text
    assert len(sync.json()["segments"]) == 2
    assert sync.json()["text"].startswith("stand-in heard ")

    accepted = engine.client.post("/v1/audio/transcriptions", files=files,
                                  data={"model": "mirelo-local", "response_format": "verbose_json"},
                                  headers={**auth(), "Prefer": "respond-async", "Idempotency-Key": "abc"})
    assert accepted.status_code == 202
    location = accepted.headers["location"]
    done = wait_until(lambda: (b := engine.client.get(location, headers=auth()).json())["status"] == "done" and b)
    assert done["result"] == sync.json()


def test_served_by_uvicorn_a_failed_load_stays_503(launch, env, tmp_path):
    engine = launch({**env, "SHERPA_MODELS_DIR": str(tmp_path / "no-models")})
    answer = wait_until(lambda: (r := engine.health()) is not None and r.json()["status"] == "failed" and r)
    assert answer.status_code == 503
    assert answer.json()["reason"] == f"model file missing: {tmp_path / 'no-models' / 'silero_vad.onnx'}"
    time.sleep(0.5)
    assert engine.health().status_code == 503
    assert engine.process.poll() is None  # up and explaining itself, not crashing into a restart loop
    log = (tmp_path / "engine-0.log").read_text()
    assert "the model did not load: model file missing" in log
