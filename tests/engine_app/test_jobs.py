"""The job store on its own: retention of finished jobs by age and by count."""

from __future__ import annotations

import threading

import pytest

from conftest import wait_until
from selfhost_asr.jobs import DONE, JobRequest, JobStore
from selfhost_asr.recognizer import Transcript


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def request(audio: bytes) -> JobRequest:
    return JobRequest(audio=audio, model="mirelo-local", language=None, response_format="json", prompt=None)


@pytest.fixture
def store():
    clock = Clock()
    jobs = JobStore(lambda req, progress: Transcript(duration=len(req.audio)), keep_seconds=60,
                    keep_count=3, clock=clock)
    jobs.start()
    yield jobs, clock
    jobs.stop()


def finish(jobs: JobStore, audio: bytes, key: str | None = None):
    job, _ = jobs.submit(request(audio), key)
    done = threading.Event()
    jobs.when_finished(job, done.set)
    assert done.wait(5)
    assert jobs.snapshot(job)[0] == DONE
    return job


def test_finished_jobs_are_forgotten_after_their_time_with_their_key(store):
    jobs, clock = store
    job = finish(jobs, b"a", key="key-a")
    clock.now += 59
    assert jobs.get(job.id) is job
    assert jobs.submit(request(b"a"), "key-a") == (job, False)
    clock.now += 1
    assert jobs.get(job.id) is None
    # Once the job is gone its key starts a new one instead of clashing with the old request.
    again, new = jobs.submit(request(b"other"), "key-a")
    assert new and again.id != job.id


def test_only_the_newest_finished_jobs_are_kept(store):
    jobs, _ = store
    finished = [finish(jobs, bytes([n])) for n in range(5)]
    assert [jobs.get(j.id) is not None for j in finished] == [False, False, True, True, True]


def test_unfinished_jobs_are_never_evicted():
    release = threading.Event()
    clock = Clock()
    jobs = JobStore(lambda req, progress: release.wait(5) and Transcript(duration=0.0), keep_seconds=1,
                    keep_count=1, clock=clock)
    jobs.start()
    try:
        waiting = [jobs.submit(request(bytes([n])), None)[0] for n in range(4)]
        wait_until(lambda: jobs.snapshot(waiting[0])[0] == "running")
        clock.now += 1000
        assert all(jobs.get(j.id) is j for j in waiting)
        release.set()
        wait_until(lambda: jobs.snapshot(waiting[-1])[0] == DONE)
        assert [jobs.get(j.id) is not None for j in waiting] == [False, False, False, True]
    finally:
        release.set()
        jobs.stop()
