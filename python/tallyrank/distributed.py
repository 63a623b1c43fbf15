"""A model split into shards on a Dask cluster.

Each shard is a model of the package's own class built on a contiguous slice
of the corpus, resident on a worker as a Dask actor. Once the shards' own
statistics are merged and installed, every shard scores its documents exactly
as one model on the whole corpus would, and the queries return what that one
model returns: the same numbers, scores, ties and NaN.

    from tallyrank.distributed import ShardedModel
    model = ShardedModel(tallyrank.BM25, parts, k=1.5, b=0.75)
    scores, numbers = model.get_topk(queries, 10)

Needs the optional dependency ``dask[distributed]`` (``tallyrank[distributed]``),
except with ``client=InProcess()``, which keeps every shard in this process.
"""

from __future__ import annotations

import bisect
import contextlib
import functools
import importlib
import json
import os
import uuid
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import (
    TYPE_CHECKING,
    Any,
    Concatenate,
    Literal,
    ParamSpec,
    Protocol,
    SupportsIndex,
    TypeVar,
)

from . import Base, index
from ._names import unknown_parameter
from ._queries import Query, split

if TYPE_CHECKING:
    from types import TracebackType

_core: Any = importlib.import_module("tallyrank._core")
_shards: Any = _core._shards
_files: Any = _core._files

__all__ = ["InProcess", "ShardError", "ShardedModel"]

Tokens = Sequence[Sequence[str | bytes | bytearray]]
TopK = tuple[list[list[float]], list[list[int]]]
R = TypeVar("R")
P = ParamSpec("P")


def _reading(
    method: Callable[Concatenate[ShardedModel, P], R],
) -> Callable[Concatenate[ShardedModel, P], R]:
    """A read of the sharded model: refused while it changes (RuntimeError
    "model in use", as a model refuses), never waited for."""

    @functools.wraps(method)
    def read(self: ShardedModel, /, *args: P.args, **kwargs: P.kwargs) -> R:
        with self._use.reading():
            return method(self, *args, **kwargs)

    return read


def _changing(
    method: Callable[Concatenate[ShardedModel, P], R],
) -> Callable[Concatenate[ShardedModel, P], R]:
    """A change of the sharded model: refused while it is read or changed."""

    @functools.wraps(method)
    def change(self: ShardedModel, /, *args: P.args, **kwargs: P.kwargs) -> R:
        with self._use.changing():
            return method(self, *args, **kwargs)

    return change


# The model classes by name, with set_model's parameters and their defaults,
# as the core lists them.
_PARAMETERS: dict[str, dict[str, float | int]] = {
    name: dict(defaults) for name, defaults in _core._models()
}
# "counts.Lucene" and the like name a class of a submodule of the core.
_CLASSES: dict[str, type[Base]] = {
    name: getattr(_core, name) if "." not in name else getattr(_core._counts, name.split(".")[1])
    for name in _PARAMETERS
}

_NOT_ENOUGH = "Parameter 'n' exceeds the document length."

MANIFEST = "manifest.json"
_FORMAT = "tallyrank-shards"
_VERSION = 2  # 2: shard files named by save, each holding its save's label


class ShardError(RuntimeError):
    """A shard is lost or failed: its worker died, its file is damaged, or its
    call raised. The message names the shard; no partial answer is given."""

    def __init__(self, shard: int, shards: int, reason: str) -> None:
        super().__init__(f"shard {shard} of {shards}: {reason}")
        self.shard = shard


# --- one shard ------------------------------------------------------------------


class _Shard:
    """One shard's model, where it lives (a Dask actor, or this process).

    The native steps run without the interpreter lock, so a worker keeps
    answering its scheduler while a shard builds."""

    def __init__(
        self,
        class_name: str,
        parameters: dict[str, float | int],
        corpus: Tokens | None = None,
        path: str | None = None,
        checksum: str = "",
        file_format: str = "",
        label: str = "",
    ) -> None:
        self._ready = False
        self._own: bytes | None = None  # the shard's own statistics, once asked for
        self.model: Base = _new_model(class_name, parameters)
        if path is not None:
            self.model = _read_shard(path, class_name, file_format, checksum, label)
            self._ready = True
        elif callable(corpus):  # a part that reads itself, here: streamed in
            index.add(self.model, corpus())
        elif corpus is not None and not isinstance(corpus, Sequence):  # a generator, say
            index.add(self.model, corpus)
        else:
            _shards.build(self.model, corpus if corpus is not None else [])

    # build steps; `after` only orders a step after others in a task graph
    def statistics(self, *after: object) -> bytes:
        return self._own_statistics()

    def settle(self, shard: int, *others: bytes) -> tuple[int, int, int]:
        """install and finish from the other shards' statistics, in shard
        order: (doc_n, the global number of documents, total length)."""
        own = self._own_statistics()
        self._ready = False
        docs, length = _shards.settle(self.model, own, list(map(bytes, others)), shard)
        self._ready = True
        return int(self.model.doc_n), int(docs), int(length)

    def install(self, merged: bytes, shard: int, *after: object) -> int:
        self._ready = False  # its weights are gone until finish
        _shards.install(self.model, merged, shard)
        return int(self.model.doc_n)

    def _own_statistics(self) -> bytes:
        # kept: settle may run before the step that sends them, and changes the model
        if self._own is None:
            self._own = bytes(_shards.statistics(self.model))
        return self._own

    def term_sums(self, starts: bytes | None, *after: object) -> bytes:
        return bytes(_shards.bm25t_sums(self.model, starts))

    def finish(self, sums: bytes | None, merged: bytes, shard: int, *after: object) -> int:
        _shards.finish(self.model, sums, merged, shard)
        self._ready = True
        return int(self.model.doc_n)

    # changing the corpus: the shard's own statistics again, then a new build
    def add(self, docs: list[Any]) -> int:
        index.add(self.model, docs)  # the model is as it was if this raises
        self._own = None
        self._ready = False
        return int(self.model.doc_n)

    def delete(self, numbers: list[int]) -> int:
        index.delete(self.model, numbers)
        self._own = None
        self._ready = False
        return int(self.model.doc_n)

    def restart(self) -> int:
        """Back to the model of the shard's own documents, with their own
        statistics (installed ones replaced them): what a new merge needs."""
        index.add(self.model, [])  # set_model on the documents it holds
        self._own = None
        self._ready = False
        return int(self.model.doc_n)

    def size(self) -> int:
        self._check()
        return int(self.model.doc_n)

    def length(self) -> int:
        """The total length of the shard's documents."""
        self._check()
        return sum(self.model.dl[: self.model.doc_n])

    # queries: packed by the client
    def top(self, queries: bytes, k: int) -> bytes:
        self._check()
        return bytes(_shards.top(self.model, queries, k))

    def top_by_number(self, queries: bytes, k: int) -> bytes:
        self._check()
        return bytes(_shards.top_by_number(self.model, queries, k))

    def sparse(self, queries: bytes) -> bytes:
        self._check()
        return bytes(_shards.sparse(self.model, queries))

    def dense(self, queries: bytes) -> bytes:
        self._check()
        return bytes(_shards.dense(self.model, queries))

    def save(self, path: str, label: str) -> tuple[str, str]:
        """Writes the shard's index file with `label`; returns its format and
        the checksum of the bytes written."""
        self._check()
        return "index", index._save(self.model, path, label.encode(), digest=True)

    def _check(self) -> None:
        if not self._ready:
            raise RuntimeError("this shard holds no finished model (rebuilt after a loss?)")
        self._own = None  # built: no shard asks for them again


def _new_model(class_name: str, parameters: dict[str, float | int]) -> Base:
    model = _CLASSES[class_name]()
    for name, value in parameters.items():
        setattr(model, name, value)
    return model


def _read_shard(path: str, class_name: str, file_format: str, checksum: str, label: str) -> Base:
    """The shard's model from its file, which must have the manifest's
    checksum (taken through the descriptor it is loaded from) and label."""
    if file_format != "index":
        raise ValueError(f"{path}: unknown shard file format {file_format!r}")
    model, found = index._load(path, True, checksum)
    if found != label.encode():
        raise ValueError(
            f"{path} is not this save's shard: its label is {found.decode(errors='replace')!r}, "
            f"the manifest's {label!r}"
        )
    if type(model) is not _CLASSES[class_name]:
        raise ValueError(f"{path} holds a {_class_name(type(model))} model, not {class_name}")
    return model


def _label(save: str, shard: int, shards: int) -> str:
    """What a saved shard's file holds to name its save and place."""
    return f"{_FORMAT} save {save} shard {shard} of {shards}"


def _merge(*statistics: bytes) -> bytes:
    return bytes(_shards.merge_statistics(list(statistics)))


def _totals(statistics: bytes) -> tuple[int, int]:
    docs, length, _ = _shards.statistics_totals(statistics)
    return int(docs), int(length)


# --- where shards run -----------------------------------------------------------


class _Executor(Protocol):
    """Runs shards. Build steps may be deferred (a task graph); `result` waits
    for them. Every failure reaches the client as a ShardError."""

    shards: int

    def create(self, class_name: str, parameters: dict[str, float | int], parts: Any) -> int: ...
    def open(
        self, class_name: str, parameters: dict[str, float | int], files: list[dict[str, Any]]
    ) -> None: ...
    def extend(self, class_name: str, parameters: dict[str, float | int], docs: Any) -> None: ...
    def step(self, shard: int, method: str, *args: Any) -> Any: ...
    def run(self, shard: int, function: Callable[..., Any], *args: Any) -> Any: ...
    def result(self, pending: list[Any]) -> list[Any]: ...
    def futures(self, pending: list[Any]) -> list[Any]: ...
    def map(self, method: str, *args: Any) -> list[Any]: ...
    def built(self) -> None: ...
    def close(self) -> None: ...


class InProcess:
    """Keeps every shard in this process and runs each call at once: the
    sharded logic without a cluster, for tests and small corpora. Pass it as
    ``client``; parts are iterables of token lists (lists, generators), or
    functions that return one.

    Its methods are the calls ShardedModel makes on the shards' executor
    (the same as on a Dask client's actors); they are not meant to be called
    directly."""

    def __init__(self) -> None:
        self.shards = 0
        self._shards: list[_Shard] = []

    def create(self, class_name: str, parameters: dict[str, float | int], parts: Any) -> int:
        """Builds one shard per part; returns the number of shards."""
        parts = list(parts)
        self.shards = len(parts)
        self._shards = [
            self._call(i, _Shard, class_name, parameters, part) for i, part in enumerate(parts)
        ]
        return self.shards

    def open(
        self, class_name: str, parameters: dict[str, float | int], files: list[dict[str, Any]]
    ) -> None:
        """Opens the shards from their index files (ShardedModel.load)."""
        self.shards = len(files)
        self._shards = [
            self._call(i, lambda f=f: _Shard(class_name, parameters, None, **f))
            for i, f in enumerate(files)
        ]

    def extend(self, class_name: str, parameters: dict[str, float | int], docs: Any) -> None:
        """Adds a shard built on ``docs`` (ShardedModel.add)."""
        try:
            shard = _Shard(class_name, parameters, docs)
        except Exception as e:
            raise ShardError(self.shards, self.shards + 1, f"{type(e).__name__}: {e}") from e
        self._shards.append(shard)
        self.shards += 1

    def step(self, shard: int, method: str, *args: Any) -> Any:
        """Calls shard ``shard``'s method ``method`` with ``args``."""
        return self._call(shard, getattr(self._shards[shard], method), *args)

    def run(self, shard: int, function: Callable[..., Any], *args: Any) -> Any:
        """Calls ``function(*args)`` for shard ``shard``, its errors named as the shard's."""
        return self._call(shard, function, *args)

    def result(self, pending: list[Any]) -> list[Any]:
        """The results of calls made, in order (here they are already done)."""
        return pending

    def futures(self, pending: list[Any]) -> list[Any]:
        """The Dask futures of the calls made: none here."""
        return []

    def map(self, method: str, *args: Any) -> list[Any]:
        """Calls ``method`` on every shard; their results in shard order."""
        return [self.step(i, method, *args) for i in range(self.shards)]

    def built(self) -> None:
        """Marks the build as done (nothing to do here)."""

    def close(self) -> None:
        """Drops the shards."""
        self._shards = []

    def _call(self, shard: int, function: Callable[..., Any], *args: Any) -> Any:
        try:
            return function(*args)
        except Exception as e:
            raise ShardError(shard, self.shards, f"{type(e).__name__}: {e}") from e


# Seconds between looks at the shards while waiting: a lost worker is found
# (and named) within about this time of Dask noticing it.
_POLL = 0.5
_FAILED = ("error", "cancelled", "lost")


def _actor_call(actor: Any, method: str, *args: Any) -> Any:
    """A task that runs one of a shard actor's build steps. It fails once the
    actor's worker has left the cluster, instead of waiting for Dask to make
    the actor again (a new actor holds no model, and this task would hold its
    worker's thread meanwhile)."""
    from distributed import get_client

    # Without it, a call that cannot reach the actor's worker waits for the
    # actor's key to be computed again, through a reference the scheduler
    # never updates on a worker: for ever.
    actor._future = None
    call = getattr(actor, method)(*args)
    while True:
        try:
            return call.result(timeout=_POLL)
        except TimeoutError:
            if call.done():
                raise
            if actor._address not in get_client().scheduler_info()["workers"]:
                raise RuntimeError(f"the worker of {actor.key} was lost") from None


async def _all_of(calls: list[Any]) -> list[Any]:
    return [await call for call in calls]


def _distributed() -> Any:
    """The distributed package, or an error that names the extra to install."""
    try:
        return importlib.import_module("distributed")
    except ModuleNotFoundError as e:
        if e.name not in ("distributed", "dask"):
            raise
        raise ModuleNotFoundError(
            "tallyrank.distributed needs Dask: pip install 'tallyrank[distributed]'", name=e.name
        ) from e


def _is_dask(part: Any) -> bool:
    """A Dask collection (delayed objects are callable too)."""
    return hasattr(part, "__dask_graph__")


def _spread(workers: list[str], shard: int) -> dict[str, Any]:
    """Where shard `shard` goes when nothing it needs lies on a worker."""
    if not workers:
        return {}
    # should that worker leave before the shard is made, another takes it
    return {"workers": [workers[shard % len(workers)]], "allow_other_workers": True}


class _Dask:
    """Shards as Dask actors; build steps as tasks, so that the build is a set
    of futures (dask.distributed.progress shows it). Waits look at the shards
    every _POLL seconds: a shard whose actor is lost or whose step failed or
    was cancelled ends the wait with a ShardError naming it, and the build's
    futures are cancelled, so the client's workers are free for the next one."""

    def __init__(self, client: Any) -> None:
        dask = _distributed()
        if client is None:
            try:
                client = dask.get_client()
            except ValueError as e:  # "No global client found and no address provided"
                e.add_note(
                    "ShardedModel runs on the Dask client given as client=, else on the one "
                    "started last (distributed.Client(...)); client=tallyrank.distributed."
                    "InProcess() keeps every shard in this process, without a cluster"
                )
                raise
        self.client = client
        self.shards = 0
        self._actors: list[Any] = []  # the futures that keep the actors alive
        self._up: list[bool] = []  # which actors have been made
        self._handles: list[Any] = []
        self._shard_of: dict[str, int] = {}
        self._parts: list[Any] = []
        self._own: list[Any] = []  # futures this model made (not the caller's parts)
        self._failure: ShardError | None = None  # what ended the model
        self._lost: set[int] = set()  # shards whose actors are lost
        self._token = uuid.uuid4().hex[:12]

    def create(self, class_name: str, parameters: dict[str, float | int], parts: Any) -> int:
        futures = self._part_futures(parts)
        self._parts = futures
        self.shards = len(futures)
        # A part that reads itself has no data to follow: the shards go round
        # the workers, as a load places them. A part with data goes where it lies.
        reads = [callable(p) and not _is_dask(p) for p in futures]
        workers = self._workers() if any(reads) else []
        self._add_actors(
            self._new_actor(i, class_name, parameters, part, **(_spread(workers, i) if r else {}))
            for i, (part, r) in enumerate(zip(futures, reads))
        )
        return self.shards

    def open(
        self, class_name: str, parameters: dict[str, float | int], files: list[dict[str, Any]]
    ) -> None:
        workers = self._workers()
        if not workers:
            raise RuntimeError("the cluster has no workers")
        self.shards = len(files)
        self._add_actors(
            self._new_actor(i, class_name, parameters, None, **_spread(workers, i), **f)
            for i, f in enumerate(files)
        )
        self.result(self._actors)

    def extend(self, class_name: str, parameters: dict[str, float | int], docs: Any) -> None:
        """A new last shard of `docs`, on the next worker in turn. Nothing
        changes if it fails."""
        shard = self.shards
        future = self._new_actor(
            shard, class_name, parameters, docs, **_spread(self._workers(), shard)
        )
        try:
            future.result()
        except Exception as e:
            future.release()
            raise ShardError(shard, shard + 1, f"{type(e).__name__}: {e}") from e
        self._track(future)
        self._handles = []  # taken again, the new one with them
        self.shards += 1

    def _workers(self) -> list[str]:
        return sorted(self.client.scheduler_info()["workers"])

    def _new_actor(
        self,
        shard: int,
        class_name: str,
        parameters: dict[str, float | int],
        part: Any,
        **options: Any,
    ) -> Any:
        """The future of shard `shard`'s actor, made from `part` (or a file,
        in `options`)."""
        return self.client.submit(
            _Shard,
            class_name,
            parameters,
            part,
            actor=True,
            key=f"tallyrank-shard-{shard}-{self._token}",
            **options,
        )

    def _add_actors(self, futures: Any) -> None:
        self._actors, self._up = [], []
        for f in futures:
            self._track(f)

    def _track(self, future: Any) -> None:
        """`future` as the actor of the next shard."""
        self._shard_of[future.key] = len(self._actors)
        self._actors.append(future)
        self._up.append(False)
        self._own.append(future)

    def step(self, shard: int, method: str, *args: Any) -> Any:
        return self._submit(shard, method, _actor_call, self._actors[shard], method, *args)

    def run(self, shard: int, function: Callable[..., Any], *args: Any) -> Any:
        return self._submit(shard, function.__name__.strip("_"), function, *args)

    def _submit(self, shard: int, name: str, function: Callable[..., Any], *args: Any) -> Any:
        future = self.client.submit(
            function,
            *args,
            pure=False,
            key=f"tallyrank-{name}-{shard}-{uuid.uuid4().hex[:12]}",
        )
        self._shard_of[future.key] = shard
        self._own.append(future)
        return future

    def futures(self, pending: list[Any]) -> list[Any]:
        return list(pending)

    def result(self, pending: list[Any]) -> list[Any]:
        from distributed import wait

        while True:
            self._check(pending)
            if all(f.status == "finished" for f in pending):
                break
            try:
                wait(pending, timeout=_POLL)  # type: ignore[no-untyped-call]
            except Exception:  # TimeoutError, or a future cancelled: named by _check
                pass
        return [self._value(f, pending) for f in pending]

    def _value(self, future: Any, pending: list[Any]) -> Any:
        """The result of a finished future: its worker may be lost meanwhile,
        and the result made again (or not) elsewhere. Each try waits twice as
        long as the one before (a try that times out starts its transfer over)."""
        seconds = _POLL
        while True:
            try:
                return future.result(timeout=seconds)
            except Exception as e:
                self._check(pending)
                if isinstance(e, TimeoutError) and future.status != "error":
                    seconds = min(2 * seconds, 60.0)
                    continue
                shard = self._shard_of.get(future.key, -1)
                error = ShardError(shard, self.shards, f"{type(e).__name__}: {e}")
                raise self._failed(error) from e

    def _check(self, pending: list[Any]) -> None:
        """Raises a ShardError for the first shard whose actor is lost, or
        whose step among `pending` failed."""
        if self._failure is None:
            lost = self._lost_actor()
            if lost is not None:
                self._failed(lost)
        if self._failure is not None:
            raise self._failure
        for f in pending:
            if f.status in _FAILED:
                raise self._failed(self._error(self._shard_of.get(f.key, -1), f, "cancelled"))

    def _failed(self, error: ShardError) -> ShardError:
        """`error`, which ends the model if it lost an actor or happened while
        the model builds: its futures are cancelled, so that none of them
        waits on and takes a worker's thread, and every later call raises it."""
        if self._failure is None and (self._parts or error.shard in self._lost):
            self._failure = error
            self.client.cancel(self._own, force=True)
        return error

    def _lost_actor(self) -> ShardError | None:
        for i, f in enumerate(self._actors):
            if f.status == "finished":
                self._up[i] = True
            elif f.status in _FAILED or self._up[i]:  # made once, then lost
                self._lost.add(i)
                return self._error(i, f, "its worker was lost")
        return None

    def _error(self, shard: int, future: Any, otherwise: str) -> ShardError:
        if future.status == "error":
            e = future.exception()
            return ShardError(shard, self.shards, f"{type(e).__name__}: {e}")
        if future.status == "cancelled":
            return ShardError(shard, self.shards, f"{otherwise} (its future was cancelled)")
        return ShardError(shard, self.shards, otherwise)

    def map(self, method: str, *args: Any) -> list[Any]:
        if not self._handles:
            self._handles = self.result(self._actors)
        calls = []
        for i, actor in enumerate(self._handles):
            try:
                calls.append(getattr(actor, method)(*args))
            except Exception as e:
                raise self._call_failed(i, e) from e
        loops: set[Any] = {getattr(call, "_io_loop", None) for call in calls}
        if len(loops) == 1 and None not in loops:
            # all answers in one wait on the actors' loop: a short batch spends
            # a good part of its time in the hand-overs between threads
            from distributed.utils import sync

            try:
                return list(sync(loops.pop(), _all_of, calls, callback_timeout=_POLL))
            except Exception:  # a slow or failed shard: each answer as below
                pass
        return [self._answer(i, call) for i, call in enumerate(calls)]

    def _answer(self, shard: int, call: Any) -> Any:
        """What the actor of `shard` answered, or a ShardError once its
        worker is lost."""
        while True:
            try:
                return call.result(timeout=_POLL)
            except Exception as e:
                if isinstance(e, TimeoutError) and not call.done():
                    self._check([])  # a lost actor ends the wait
                    continue
                raise self._call_failed(shard, e) from e

    def _call_failed(self, shard: int, e: Exception) -> ShardError:
        """The error for a call to `shard` that raised `e`. A shard whose
        worker has left is named first: Dask may drop the actors of other
        shards with it (where a build step held a copy of their handles)."""
        try:
            live = self.client.scheduler_info()["workers"]
        except Exception:  # the scheduler is out of reach too: name the call's shard
            live = None
        if live is not None:
            for i, actor in enumerate(self._handles):
                if actor._address not in live:
                    self._lost.add(i)
                    return self._failed(ShardError(i, self.shards, "its worker was lost"))
        return ShardError(shard, self.shards, f"{type(e).__name__}: {e}")

    def built(self) -> None:
        # The parts and the steps' results are no longer needed; nothing may
        # recompute a step after a loss (a recomputed shard is never ready).
        self._parts = []
        self._own = list(self._actors)

    def close(self) -> None:
        actors, self._actors, self._handles = self._actors, [], []
        self._own = []
        for f in actors:
            f.release()

    def _part_futures(self, source: Any) -> list[Any]:
        from distributed import Future

        to_delayed = getattr(source, "to_delayed", None)
        if to_delayed is not None:  # a dask.bag.Bag: one shard per partition
            source = to_delayed()
        parts: list[Any] = list(source)
        for p in parts:
            if not isinstance(p, Future) and not _is_dask(p) and not callable(p):
                raise TypeError(
                    "parts: a dask.bag.Bag, futures or delayed objects each holding a list of "
                    "token lists, or functions returning an iterable of token lists, not "
                    f"{type(p).__name__}"
                )
        lazy = [i for i, p in enumerate(parts) if _is_dask(p)]
        if lazy:
            computed = self.client.compute([parts[i] for i in lazy])
            for i, f in zip(lazy, computed):
                parts[i] = f
                self._shard_of[f.key] = i
            self._own += computed
        return parts


# --- the sharded model ----------------------------------------------------------


class ShardedModel:
    """A model of one of the package's classes, split into shards.

    ``parts``: a dask.bag.Bag of token lists (one shard per partition), or a
    list whose items are futures or delayed objects each holding a list of
    token lists, or functions of no arguments that return an iterable of
    token lists (a generator function reading a file, say): each is called
    where its shard lives and read from there, so the corpus never passes
    through the client. With ``client=InProcess()``, iterables of token lists
    or such functions. Documents are numbered in part order: a part's offset
    plus its own number. ``client``: a Dask client (None: the current one).
    Parameters as the class's set_model.

    ``shipped`` counts the bytes the shards have sent the client for queries.

    With ``wait=False`` the constructor returns as soon as the build is
    submitted; ``futures`` are then its Dask futures (one per shard, done when
    the shard is ready; pass them to dask.distributed.progress), and
    ``wait()`` (or the first query) waits for them.

    As a model, it is read by any number of calls at once (queries, saves,
    ``doc_n``) or changed by one (``add``, ``delete``): a change while it is
    read, or a read while it changes, raises RuntimeError ("model in use")
    at once, never waits, and leaves the model as it was."""

    def __init__(
        self,
        model_class: type[Base],
        parts: Any,
        client: Any = None,
        *,
        wait: bool = True,
        **parameters: float,
    ) -> None:
        self._class_name = _class_name(model_class)
        self._parameters = _check_parameters(self._class_name, parameters)
        self._executor: _Executor = client if isinstance(client, InProcess) else _Dask(client)
        self._use = _shards.Use()
        self._sizes: list[int] = []
        self._doc_n = 0
        self._avgdl = 0.0
        self._closed = False
        self.shipped = 0
        shards = self._executor.create(self._class_name, self._parameters, parts)
        if shards == 0:
            raise ValueError("a sharded model needs at least one part")
        self._pending: tuple[list[Any], Any] | None = self._submit_build(shards)
        self.futures: list[Any] = self._executor.futures(self._pending[0])
        if wait:
            self.wait()

    def _submit_build(self, shards: int) -> tuple[list[Any], Any]:
        ex = self._executor
        if not _shards.needs_term_sums(self._class_name):
            # each shard takes the others' statistics and merges what it needs
            stats = [ex.step(i, "statistics") for i in range(shards)] if shards > 1 else []
            done = [
                ex.step(i, "settle", i, *(s for j, s in enumerate(stats) if j != i))
                for i in range(shards)
            ]
            return done, None
        stats = [ex.step(i, "statistics") for i in range(shards)]
        merged = ex.run(0, _merge, *stats)
        installed = [ex.step(i, "install", merged, i) for i in range(shards)]
        # each shard continues the running sums of the shards before it
        sums: Any = None
        for i in range(shards):
            sums = ex.step(i, "term_sums", sums, *installed)
        done = [ex.step(i, "finish", sums, merged, i, installed[i]) for i in range(shards)]
        return done, ex.run(0, _totals, merged)

    # --- changing the corpus ---

    @_changing
    def add(self, docs: Iterable[Sequence[str | bytes | bytearray]]) -> None:
        """Appends ``docs`` (any iterable of token sequences), numbered after
        the documents there are, as one model numbers them.

        Documents are numbered in shard order, and the numbering, BM25T's
        sums and the merged terms all follow the corpus in that order, so
        new documents join the end: the last shard takes them while it
        stays no larger than the largest shard (or while it is empty);
        otherwise they make a new last shard, placed on the next worker in
        turn, so that shards stay about the size of the parts they were
        built from. Then the statistics are merged and installed on every
        shard again, so that the model answers as ``set_model`` on the whole
        new corpus. Documents a model refuses raise here, and a shard that
        fails to take them raises a ShardError: either way the model is as
        it was."""
        self._ready()
        new = list(docs)
        _shards.pack_queries(new)  # refused here, as by one model
        if not new:
            return
        last = self.shards - 1
        if 0 < self._sizes[last] and self._sizes[last] + len(new) > max(self._sizes):
            self._executor.extend(self._class_name, self._parameters, new)
            self._rebuild({last + 1})
            return
        self._executor.result([self._executor.step(last, "add", new)])
        self._rebuild({last})

    @_changing
    def delete(self, doc_ids: Iterable[SupportsIndex]) -> None:
        """Removes the documents numbered ``doc_ids``; later documents are
        numbered down. Each shard deletes its own, then the statistics are
        merged and installed on every shard again. A number past the
        documents raises IndexError, a repeated one ValueError, before
        anything changes and before the rest of ``doc_ids`` is read."""
        self._ready()
        local: dict[int, list[int]] = {}
        for d in index._document_numbers(doc_ids, self._doc_n):
            # the last shard starting at or before d: earlier ones there are empty
            shard = bisect.bisect_right(self._offsets, d) - 1
            local.setdefault(shard, []).append(d - self._offsets[shard])
        if not local:
            return
        steps = [self._executor.step(i, "delete", sorted(local[i])) for i in sorted(local)]
        self._executor.result(steps)
        self._rebuild(set(local))

    def _rebuild(self, changed: set[int]) -> None:
        """Merges and installs the statistics again once the `changed` shards
        hold their own; the others are brought back to theirs first. Until
        it is done, a shard answers no query (a ShardError)."""
        ex = self._executor
        ex.result([ex.step(i, "restart") for i in range(self.shards) if i not in changed])
        self._pending = self._submit_build(self.shards)
        self.futures = self._executor.futures(self._pending[0])
        self._settle()

    @_reading
    def wait(self) -> None:
        """Waits until every shard is ready; raises a ShardError if one failed."""
        self._settle()

    def _settle(self) -> None:
        if self._pending is None:
            return
        done, totals = self._pending
        results = self._executor.result(done)
        if totals is None:  # settled: each shard's (doc_n, documents, total length)
            self._sizes = [int(r[0]) for r in results]
            docs, length = results[0][1:]
        else:
            self._sizes = [int(n) for n in results]
            docs, length = self._executor.result([totals])[0]
        self._set_totals(docs, length)
        self._pending = None
        self.futures = []
        self._executor.built()

    def _set_totals(self, docs: int, length: int) -> None:
        if docs != sum(self._sizes):
            raise RuntimeError("the shards' sizes do not add up to the corpus")
        self._doc_n = docs
        self._avgdl = length / docs if docs else 0.0
        self._offsets = [sum(self._sizes[:i]) for i in range(len(self._sizes))]
        self._length = length

    # --- facts ---

    @property
    @_reading
    def doc_n(self) -> int:
        """The number of documents, across the shards."""
        self._ready()
        return self._doc_n

    @property
    @_reading
    def avgdl(self) -> float:
        """The average document length, across the shards."""
        self._ready()
        return self._avgdl

    @property
    def shards(self) -> int:
        """The number of shards."""
        return self._executor.shards

    @property
    @_reading
    def sizes(self) -> list[int]:
        """The number of documents of each shard, in order."""
        self._ready()
        return list(self._sizes)

    # --- queries ---

    @_reading
    def get_scores(self, queries: Sequence[Query]) -> list[list[float]]:
        """Every document's score for each query: doc_n values per query,
        shipped from the shards (8 bytes each) and made Python floats here.
        A query may be a mapping of token to weight, as in tallyrank.arrays."""
        packed = self._pack(queries)
        parts = self._executor.map("dense", packed)
        self.shipped += sum(map(len, parts))
        return list(_shards.join_scores(parts))

    @_reading
    def get_topk(
        self, queries: Sequence[Query], n: int = 5, *, ties: Literal["model", "number"] = "model"
    ) -> TopK:
        """The best n scores and document numbers of each query, as one model
        on the whole corpus gives them (a query may be a mapping of token to
        weight, as in tallyrank.arrays).

        ``ties="number"`` orders equal scores by ascending document number
        (NaN last, among them by number), as ``tallyrank.arrays.get_topk``
        does with it: each shard sends its own best n and one round merges
        them, where the model's order may need a second round for ties."""
        if ties not in ("model", "number"):
            raise ValueError(f"ties must be 'model' or 'number', not {ties!r}")
        packed = self._pack(queries)
        n = _check_n(n, self._doc_n)
        count = len(queries)
        if n == 0:
            return [[] for _ in range(count)], [[] for _ in range(count)]
        if ties == "number":
            tops = self._executor.map("top_by_number", packed, n)
            self.shipped += sum(map(len, tops))
            scores_by_number, numbers_by_number = _shards.merge_by_number(tops, self._offsets, n)
            return list(scores_by_number), list(numbers_by_number)
        tops = self._executor.map("top", packed, n + 1)
        self.shipped += sum(map(len, tops))
        merged = _shards.merge_top(tops, self._offsets, n)
        scores: list[list[float]] = [[] for _ in range(count)]
        numbers: list[list[int]] = [[] for _ in range(count)]
        tied = []
        for i, found in enumerate(merged):
            if found is None:
                tied.append(i)
            else:
                scores[i], numbers[i] = found
        if tied:
            # ties or NaN decide: all listed scores and fills of those queries
            again = self._pack([queries[i] for i in tied])
            parts = self._executor.map("sparse", again)
            self.shipped += sum(map(len, parts))
            tied_scores, tied_numbers = _shards.select(parts, self._sizes, n)
            for j, i in enumerate(tied):
                scores[i], numbers[i] = tied_scores[j], tied_numbers[j]
        return scores, numbers

    @_reading
    def get_topk_docs(
        self, queries: Tokens, docs: Sequence[str | bytes | bytearray], n: int = 5
    ) -> list[list[str]]:
        """The texts of get_topk's documents, taken from ``docs`` (held here)."""
        if isinstance(docs, str | bytes | bytearray) or not all(
            isinstance(d, str | bytes | bytearray) for d in docs
        ):
            raise TypeError("get_topk_docs(): docs must be a sequence of str, bytes or bytearray")
        numbers = self.get_topk(queries, n)[1]
        out = []
        for best in numbers:
            texts = []
            for i in best:
                if i >= len(docs):
                    raise IndexError(
                        f"docs holds {len(docs)} strings but document {i} is among the top n"
                    )
                d = docs[i]
                texts.append(d if isinstance(d, str) else bytes(d).decode("utf-8"))
            out.append(texts)
        return out

    # --- files ---

    @_reading
    def save(self, folder: str | os.PathLike[str]) -> None:
        """Writes every shard's file (from its worker) and a manifest into
        ``folder``, which every worker must reach: a shared filesystem on a
        real cluster.

        A save is all or nothing. Its shard files get names of their own
        (``shard-00000-<save>.idx``, with the save's identifier, which each
        file also holds), and a new manifest replaces the old one in one
        rename once every file is written and synced: until then the folder
        loads as the earlier save, and a save that fails removes what it
        wrote. The files of the save it replaces are removed after. Of two
        saves into one folder at once, the folder holds the one that renamed
        its manifest last, whole."""
        self._ready()
        path = Path(folder).absolute()
        path.mkdir(parents=True, exist_ok=True)
        save = uuid.uuid4().hex[:16]
        count = self.shards
        names = [f"shard-{i:05d}-{save}.idx" for i in range(count)]
        try:
            written = [
                self._executor.step(i, "save", str(path / names[i]), _label(save, i, count))
                for i in range(count)
            ]
            formats_sums = self._executor.result(written)
            manifest = {
                "format": _FORMAT,
                "version": _VERSION,
                "save": save,
                "class": self._class_name,
                "parameters": self._parameters,
                "doc_n": self._doc_n,
                "total_length": self._length,
                "avgdl": self._avgdl,
                "shards": [
                    {
                        "file": names[i],
                        "docs": self._sizes[i],
                        "offset": self._offsets[i],
                        "format": formats_sums[i][0],
                        "sha256": formats_sums[i][1],
                    }
                    for i in range(count)
                ],
            }
            replaced = _publish(path, manifest)
        except BaseException:
            _remove(path, [*names, f".{MANIFEST}.{save}.tmp"], f"-{save}.idx.")
            raise
        _remove(path, sorted(replaced - set(names)))

    @classmethod
    def load(cls, folder: str | os.PathLike[str], client: Any = None) -> ShardedModel:
        """Reopens a saved model: each shard's file is checked against the
        manifest's checksum and save, and opened (mapped, for index files)
        by the worker it is placed on. A manifest whose shards are out of
        order, or a shard file of another save, is refused."""
        path = Path(folder).absolute()
        manifest = _read_manifest(path / MANIFEST)
        self = cls.__new__(cls)
        self._class_name = manifest["class"]
        self._parameters = _check_parameters(self._class_name, manifest["parameters"])
        self._executor = client if isinstance(client, InProcess) else _Dask(client)
        self._use = _shards.Use()
        self._closed = False
        self.shipped = 0
        self._pending = None
        self.futures = []
        shards = manifest["shards"]
        files = [
            {
                "path": str(path / s["file"]),
                "checksum": s["sha256"],
                "file_format": s["format"],
                "label": _label(manifest["save"], i, len(shards)),
            }
            for i, s in enumerate(shards)
        ]
        self._executor.open(self._class_name, self._parameters, files)
        self._sizes = [int(n) for n in self._executor.map("size")]
        if self._sizes != [s["docs"] for s in shards]:
            raise ValueError(f"{path}: the shards' sizes differ from the manifest's")
        if sum(self._executor.map("length")) != manifest["total_length"]:
            raise ValueError(f"{path}: the shards' lengths differ from the manifest's")
        self._set_totals(manifest["doc_n"], manifest["total_length"])
        return self

    # --- lifetime ---

    def close(self) -> None:
        """Releases the shards (their actors end)."""
        if not self._closed:
            self._closed = True
            self._executor.close()

    def __enter__(self) -> ShardedModel:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self.shards} shards"
        return f"<ShardedModel {self._class_name} {state}>"

    def _ready(self) -> None:
        if self._closed:
            raise RuntimeError("this sharded model is closed")
        self._settle()

    def _pack(self, queries: Sequence[Query]) -> bytes:
        self._ready()
        return bytes(_shards.pack_queries(*split(queries)))


def _publish(folder: Path, manifest: dict[str, Any]) -> set[str]:
    """Replaces the folder's manifest with `manifest` in one rename, once
    written and synced; returns the files the old one listed."""
    target, _ = _files.save_target(folder / MANIFEST)  # refuses a FIFO, a folder, ...
    try:
        old = _read_manifest(Path(target))
        replaced = {s["file"] for s in old["shards"]}
    except (OSError, ValueError):
        replaced = set()
    temp = folder / f".{MANIFEST}.{manifest['save']}.tmp"
    with open(temp, "x", encoding="utf-8") as f:
        f.write(json.dumps(manifest, indent=1) + "\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, target)
    _files.sync_folder(os.path.dirname(target))
    return replaced


def _remove(folder: Path, names: list[str], temporaries: str = "") -> None:
    """Removes the named files of `folder` that exist, and with
    `temporaries`, the temporary files of saves whose names hold it."""
    if temporaries:
        names = names + [p.name for p in folder.glob(".*.tmp") if temporaries in p.name]
    for name in names:
        with contextlib.suppress(OSError):
            os.unlink(folder / name)


def _read_manifest(path: Path) -> dict[str, Any]:
    """The manifest at `path`, checked: its shards in order, each offset the
    documents before it, each file a name in the folder."""
    fd = _files.open_regular(path)  # a FIFO would block
    with open(fd, encoding="utf-8") as f:
        text = f.read()

    def bad(what: str) -> ValueError:
        return ValueError(f"{path} is not a usable tallyrank shard manifest: {what}")

    try:
        manifest = json.loads(text)
    except ValueError as e:
        raise bad(f"not JSON ({e})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != _FORMAT:
        raise bad("no manifest format")
    if manifest.get("version") != _VERSION:
        raise bad(
            f"version {manifest.get('version')!r}, this tallyrank reads {_VERSION} "
            "(a save of an earlier one has no save identifiers: save the model again)"
        )

    def count(value: Any) -> bool:
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0

    save, shards = manifest.get("save"), manifest.get("shards")
    if not isinstance(save, str) or not save.isalnum():
        raise bad("no save identifier")
    if manifest.get("class") not in _CLASSES or not isinstance(manifest.get("parameters"), dict):
        raise bad("no model class and parameters")
    if not isinstance(shards, list) or not shards:
        raise bad("no shards")
    offset = 0
    for i, s in enumerate(shards):
        if not isinstance(s, dict) or not all(
            isinstance(s.get(k), str) for k in ("file", "format", "sha256")
        ):
            raise bad(f"shard {i} is malformed")
        name = s["file"]
        if name in ("", ".", "..") or os.path.basename(name) != name or "\0" in name:
            raise bad(f"shard {i}: {name!r} is not a file name")
        if not count(s.get("docs")) or s.get("offset") != offset:
            raise bad(f"shard {i}: offset {s.get('offset')!r}, the shards before hold {offset}")
        offset += s["docs"]
    if manifest.get("doc_n") != offset or not count(manifest.get("total_length")):
        raise bad(f"doc_n {manifest.get('doc_n')!r}, the shards hold {offset}")
    return manifest


def _class_name(model_class: type[Base]) -> str:
    for name, c in _CLASSES.items():
        if model_class is c:
            return name
    raise TypeError(f"a model class of tallyrank is needed, not {model_class!r}")


def _check_parameters(class_name: str, given: dict[str, Any]) -> dict[str, float | int]:
    known = _PARAMETERS[class_name]
    unknown = set(given) - set(known)
    if unknown:
        name = sorted(unknown)[0]
        raise TypeError(unknown_parameter(f"ShardedModel of {class_name}", name, known))
    parameters = {**known, **given}
    _new_model(class_name, parameters)  # the class checks the values' types
    return parameters


def _check_n(n: int, doc_n: int) -> int:
    if isinstance(n, bool) or not isinstance(n, int) or n < 0:
        raise TypeError(f"n must be a non-negative int, not {n!r}")
    if n > doc_n:
        raise IndexError(f"{_NOT_ENOUGH} n is {n} but the model holds {doc_n} documents.")
    return n
