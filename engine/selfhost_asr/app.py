"""The web application that uvicorn serves: `uvicorn selfhost_asr.app:create_app --factory`."""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import logging
import sys
import threading
import time

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import UploadFile
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from . import audio, formats
from .errors import ApiError
from .jobs import DONE, FAILED, Job, JobRequest, JobStore
from .recognizer import LoadError, Recognizer, Transcript
from .settings import Settings, SettingsError, read_settings

log = logging.getLogger("selfhost_asr")

# The first second tells a broken file apart; decoding all of it waits for the worker.
PROBE_SECONDS = 1.0


class Engine:
    """The model's life: loading in the background, then ready or failed for good."""

    def __init__(self) -> None:
        self.settings: Settings | None = None
        self.recognizer: Recognizer | None = None
        self.problem: str | None = "loading"
        self.failed = False
        self._loaded = threading.Event()

    def load(self, env: dict[str, str] | None) -> None:
        started = time.monotonic()
        try:
            self.settings = read_settings(env)
            log.info("loading %s from %s with %d threads", self.settings.backend,
                     self.settings.model_folder, self.settings.threads)
            self.recognizer = Recognizer(self.settings)
        except Exception as failure:  # whatever sherpa-onnx raises, /healthz must say it
            ours = isinstance(failure, (SettingsError, LoadError))
            reason = str(failure) if ours else f"{type(failure).__name__}: {failure}"
            log.error("the model did not load: %s", reason)
            self.problem, self.failed = reason, True
        else:
            log.info("model ready after %.1f s", time.monotonic() - started)
            self.problem = None
        finally:
            self._loaded.set()

    def run(self, request: JobRequest, progress) -> Transcript:
        assert self.recognizer is not None and self.settings is not None
        try:
            samples = audio.decode(self.settings.ffmpeg, request.audio)
        except audio.UndecodableAudio as bad:
            raise ApiError(400, f"The audio file could not be decoded: {bad}", param="file",
                           code="invalid_audio") from None
        return self.recognizer.transcribe(samples, progress)


def _error_response(status: int, message: str, **kw) -> JSONResponse:
    return ApiError(status, message, **kw).response()


def _authorized(request: Request, key: str) -> bool:
    header = request.headers.get("authorization", "")
    scheme, _, token = header.partition(" ")
    if scheme.lower() != "bearer" or not token:
        return False
    return hmac.compare_digest(token.encode("utf-8"), key.encode("utf-8"))


def _prefers_async(request: Request) -> bool:
    prefer = ",".join(request.headers.getlist("prefer"))
    return any(p.split(";")[0].strip().lower() == "respond-async" for p in prefer.split(","))


def _form_text(form, name: str) -> str | None:
    value = form.get(name)
    if value is None or isinstance(value, UploadFile):
        return None
    value = value.strip()
    return value or None


def _job_body(store: JobStore, job: Job) -> dict:
    status, progress, transcript, error = store.snapshot(job)
    body = {"id": job.id, "object": "audio.transcription.job", "status": status,
            "created_at": int(job.created_at), "response_format": job.request.response_format}
    if status == "running":
        body["progress"] = round(progress, 4)
    elif status == DONE:
        body["progress"] = 1.0
        body["result"] = formats.as_json_value(transcript, job.request.response_format, job.request.language)
    elif status == FAILED:
        body["error"] = error.body()["error"]
    return body


def create_app(*, env: dict[str, str] | None = None, keep_seconds: float = 3600.0,
               keep_count: int = 100, max_pending: int = 32) -> Starlette:
    """uvicorn calls this without arguments; tests pass their own environment and limits."""
    if not log.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s selfhost_asr: %(message)s"))
        log.addHandler(handler)
        log.setLevel(logging.INFO)
        log.propagate = False

    engine = Engine()
    store = JobStore(engine.run, keep_seconds=keep_seconds, keep_count=keep_count, max_pending=max_pending)

    async def healthz(request: Request) -> Response:
        if engine.problem is None:
            return JSONResponse({"status": "ok", "backend": engine.settings.backend})
        if engine.failed:
            return JSONResponse({"status": "failed", "reason": engine.problem}, status_code=503)
        return JSONResponse({"status": "loading", "reason": "the speech model is still loading"},
                            status_code=503)

    async def models(request: Request) -> Response:
        names = engine.settings.model_names
        return JSONResponse({"object": "list", "data": [
            {"id": name, "object": "model", "created": 0, "owned_by": "mirelo"} for name in names]})

    async def transcribe(request: Request) -> Response:
        if engine.problem is not None:
            raise ApiError(503, f"The speech engine is not ready: {engine.problem}", type_="server_error",
                           code="engine_not_ready")
        try:
            form = await request.form()
        except Exception as bad:  # python-multipart's and Starlette's parse errors alike
            raise ApiError(400, f"The request body is not a readable multipart form: {bad}") from None
        try:
            upload = form.get("file")
            if not isinstance(upload, UploadFile):
                raise ApiError(400, "No audio file was sent in the form field 'file'.", param="file",
                               code="missing_file")
            response_format = _form_text(form, "response_format") or "json"
            if response_format not in formats.RESPONSE_FORMATS:
                raise ApiError(400, f"Unknown response_format {response_format!r}; use one of "
                               f"{', '.join(formats.RESPONSE_FORMATS)}.", param="response_format",
                               code="invalid_response_format")
            model = _form_text(form, "model") or engine.settings.model_names[0]
            if model not in engine.settings.model_names:
                raise ApiError(400, f"The model {model!r} does not exist; this engine offers "
                               f"{', '.join(engine.settings.model_names)}.", param="model",
                               code="model_not_found")
            data = await upload.read()
            job_request = JobRequest(audio=data, model=model, language=_form_text(form, "language"),
                                     response_format=response_format, prompt=_form_text(form, "prompt"))
        finally:
            await form.close()

        if not data:
            raise ApiError(400, "The audio file is empty.", param="file", code="empty_file")
        try:
            await run_in_threadpool(audio.decode, engine.settings.ffmpeg, data, PROBE_SECONDS)
        except audio.UndecodableAudio as bad:
            raise ApiError(400, f"The audio file could not be decoded: {bad}", param="file",
                           code="invalid_audio") from None

        key = request.headers.get("idempotency-key") or None
        job, _ = store.submit(job_request, key)

        if _prefers_async(request):
            return JSONResponse({"id": job.id, "status": store.snapshot(job)[0]}, status_code=202,
                                headers={"Location": f"/v1/audio/transcriptions/{job.id}",
                                         "Preference-Applied": "respond-async"})

        loop = asyncio.get_running_loop()
        finished = loop.create_future()

        def wake() -> None:
            loop.call_soon_threadsafe(lambda: finished.done() or finished.set_result(None))

        store.when_finished(job, wake)
        await finished
        status, _, transcript, error = store.snapshot(job)
        if status == FAILED:
            return error.response()
        return formats.as_response(transcript, job.request.response_format, job.request.language)

    async def job_status(request: Request) -> Response:
        job = store.get(request.path_params["job_id"])
        if job is None:
            raise ApiError(404, "No transcription job with this id (finished jobs are kept for a limited time).",
                           param="id", code="job_not_found")
        return JSONResponse(_job_body(store, job))

    async def api_error(request: Request, error: ApiError) -> Response:
        return error.response()

    async def http_error(request: Request, error: HTTPException) -> Response:
        kind = {404: "not_found", 405: "method_not_allowed"}.get(error.status_code)
        return _error_response(error.status_code, str(error.detail), code=kind,
                               headers=getattr(error, "headers", None))

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette):
        threading.Thread(target=engine.load, args=(env,), name="model-loader", daemon=True).start()
        store.start()
        try:
            yield
        finally:
            store.stop()

    app = Starlette(
        routes=[
            Route("/healthz", healthz, methods=["GET"]),
            Route("/v1/models", models, methods=["GET"]),
            Route("/v1/audio/transcriptions", transcribe, methods=["POST"]),
            Route("/v1/audio/transcriptions/{job_id}", job_status, methods=["GET"]),
        ],
        exception_handlers={ApiError: api_error, HTTPException: http_error},
        lifespan=lifespan,
    )
    app.add_middleware(_BearerGate, engine=engine)
    return app


class _BearerGate:
    """Every "/v1" path, known or not, is answered 401 before anything else without the key.

    Until the settings are read there is no key to compare with: calling every client's key
    wrong would send people to re-enter a key that is fine, so they hear 503 instead.
    """

    def __init__(self, app, engine: Engine) -> None:
        self.app = app
        self.engine = engine

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] == "http" and (scope["path"] == "/v1" or scope["path"].startswith("/v1/")):
            request = Request(scope)
            settings = self.engine.settings
            if settings is None:
                problem = self.engine.problem or "loading"
                response = _error_response(503, f"The speech engine is not ready: {problem}",
                                           type_="server_error", code="engine_not_ready")
                await response(scope, receive, send)
                return
            if not _authorized(request, settings.api_key):
                response = _error_response(401, "Incorrect or missing API key in the Authorization header "
                                           "(expected 'Bearer <key>').", code="invalid_api_key",
                                           headers={"WWW-Authenticate": "Bearer"})
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)
