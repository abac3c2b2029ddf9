"""The job store on its own: retention of finished jobs by age and by count, the queue's bound."""

from __future__ import annotations

import threading

import pytest

from conftest import wait_until
from selfhost_asr.errors import ApiError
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


def test_the_queue_refuses_work_past_its_bound_until_a_job_leaves_it():
    release = threading.Event()
    jobs = JobStore(lambda req, progress: release.wait(5) and Transcript(duration=0.0), max_pending=2)
    jobs.start()
    try:
        running, _ = jobs.submit(request(b"r"), None)
        wait_until(lambda: jobs.snapshot(running)[0] == "running")
        # The running job has left the queue: the bound counts only the waiting ones.
        waiting = [jobs.submit(request(bytes([n])), f"key-{n}")[0] for n in range(2)]
        with pytest.raises(ApiError) as refused:
            jobs.submit(request(b"one too many"), None)
        assert (refused.value.status, refused.value.code, refused.value.type) == (503, "queue_full", "server_error")
        # A retry of a job already waiting adds nothing to the queue and still finds it.
        assert jobs.submit(request(bytes([0])), "key-0") == (waiting[0], False)
        release.set()
        wait_until(lambda: jobs.snapshot(waiting[0])[0] != "queued")
        later, new = jobs.submit(request(b"one too many"), None)
        assert new
        wait_until(lambda: jobs.snapshot(later)[0] == DONE)
    finally:
        release.set()
        jobs.stop()
