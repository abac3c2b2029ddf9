"""Transcription jobs: one worker thread, arrival order, bounded memory of finished work."""

from __future__ import annotations

import collections
import hashlib
import logging
import secrets
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

from .errors import ApiError
from .recognizer import Transcript

log = logging.getLogger("selfhost_asr")

QUEUED, RUNNING, DONE, FAILED = "queued", "running", "done", "failed"


@dataclass
class JobRequest:
    audio: bytes
    model: str
    language: str | None
    response_format: str
    prompt: str | None

    def fingerprint(self) -> str:
        digest = hashlib.sha256()
        digest.update(hashlib.sha256(self.audio).digest())
        for value in (self.model, self.language, self.response_format, self.prompt):
            digest.update(b"\0" if value is None else b"\1" + value.encode("utf-8") + b"\0")
        return digest.hexdigest()


@dataclass
class Job:
    id: str
    request: JobRequest
    fingerprint: str
    idempotency_key: str | None
    created_at: float
    status: str = QUEUED
    progress: float = 0.0
    transcript: Transcript | None = None
    error: ApiError | None = None
    finished_at: float | None = None
    _listeners: list[Callable[[], None]] = field(default_factory=list)


Runner = Callable[[JobRequest, Callable[[float], None]], Transcript]


class JobStore:
    """All job state sits behind one lock that is never held while audio is processed."""

    def __init__(self, runner: Runner, *, keep_seconds: float = 3600.0, keep_count: int = 100,
                 max_pending: int = 32, clock: Callable[[], float] = time.monotonic) -> None:
        self._runner = runner
        self._max_pending = max_pending
        self._keep_seconds = keep_seconds
        self._keep_count = keep_count
        self._clock = clock
        self._lock = threading.Lock()
        self._jobs: dict[str, Job] = {}
        self._by_key: dict[str, Job] = {}
        self._finished: collections.deque[Job] = collections.deque()
        self._pending: collections.deque[Job] = collections.deque()
        self._wake = threading.Condition(self._lock)
        self._stopping = False
        self._thread: threading.Thread | None = None

    # --- requests -----------------------------------------------------------------------

    def submit(self, request: JobRequest, idempotency_key: str | None) -> tuple[Job, bool]:
        """The job for this request and whether it is new.

        A repeated key with the same audio and parameters is the same request sent again
        (a phone retrying after a lost answer): it gets the job that already exists. The same
        key with anything else is refused with 422, the answer the IETF Idempotency-Key draft
        gives for a key reused with a different payload. A job that failed gives its key up,
        so the retry runs again instead of being handed the failure.
        """
        fingerprint = request.fingerprint()
        with self._lock:
            self._evict()
            if idempotency_key is not None:
                earlier = self._by_key.get(idempotency_key)
                if earlier is not None:
                    if earlier.fingerprint != fingerprint:
                        raise ApiError(422, "This Idempotency-Key was already used for a different request.",
                                       param="Idempotency-Key", code="idempotency_key_reused")
                    return earlier, False
            if len(self._pending) >= self._max_pending:
                # Every waiting job holds its whole upload in memory; past this, a client that
                # keeps sending would only grow the backlog and our memory.
                raise ApiError(503, f"The transcription queue is full (limit: {self._max_pending} waiting "
                               "jobs); try again later.", type_="server_error", code="queue_full")
            job = Job(id="tr_" + secrets.token_hex(12), request=request, fingerprint=fingerprint,
                      idempotency_key=idempotency_key, created_at=time.time())
            self._jobs[job.id] = job
            if idempotency_key is not None:
                self._by_key[idempotency_key] = job
            self._pending.append(job)
            self._wake.notify()
            return job, True

    def get(self, job_id: str) -> Job | None:
        with self._lock:
            self._evict()
            return self._jobs.get(job_id)

    def snapshot(self, job: Job) -> tuple[str, float, Transcript | None, ApiError | None]:
        with self._lock:
            return job.status, job.progress, job.transcript, job.error

    def when_finished(self, job: Job, callback: Callable[[], None]) -> None:
        """Calls back at once for a finished job, else from the worker thread when it ends."""
        with self._lock:
            if job.status not in (DONE, FAILED):
                job._listeners.append(callback)
                return
        callback()

    # --- the worker ---------------------------------------------------------------------

    def start(self) -> None:
        self._thread = threading.Thread(target=self._work, name="transcription-worker", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        with self._lock:
            self._stopping = True
            self._wake.notify()

    def _work(self) -> None:
        while True:
            with self._lock:
                while not self._pending and not self._stopping:
                    self._wake.wait()
                if self._stopping:
                    return
                job = self._pending.popleft()
                job.status = RUNNING
            transcript: Transcript | None = None
            error: ApiError | None = None
            try:
                transcript = self._runner(job.request, lambda value: self._set_progress(job, value))
            except ApiError as refused:
                error = refused
            except Exception as failure:  # one bad job must not end the worker
                log.exception("transcription %s failed", job.id)
                error = ApiError(500, f"Transcription failed: {failure}", type_="server_error",
                                 code="transcription_failed")
            with self._lock:
                job.status = DONE if error is None else FAILED
                job.transcript, job.error = transcript, error
                job.progress = 1.0 if error is None else job.progress
                job.finished_at = self._clock()
                job.request.audio = b""  # the digest in the fingerprint is all that is still needed
                if error is not None and job.idempotency_key is not None \
                        and self._by_key.get(job.idempotency_key) is job:
                    # The job stays readable by its id; only the key is free for the retry.
                    del self._by_key[job.idempotency_key]
                self._finished.append(job)
                listeners, job._listeners = job._listeners, []
                self._evict()
            for listener in listeners:
                try:
                    listener()
                except Exception:  # e.g. the event loop of a waiter that went away is closed
                    log.exception("could not tell a waiter that %s finished", job.id)

    def _set_progress(self, job: Job, value: float) -> None:
        with self._lock:
            job.progress = min(max(value, 0.0), 1.0)

    def _evict(self) -> None:
        now = self._clock()
        while self._finished and (len(self._finished) > self._keep_count
                                  or now - self._finished[0].finished_at >= self._keep_seconds):
            old = self._finished.popleft()
            del self._jobs[old.id]
            if old.idempotency_key is not None and self._by_key.get(old.idempotency_key) is old:
                del self._by_key[old.idempotency_key]
