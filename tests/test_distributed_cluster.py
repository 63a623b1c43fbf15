"""tallyrank.distributed on a real LocalCluster: shards as actors in worker
processes, built from a bag or futures, saved and reopened, and a killed
worker reported by shard."""

import os
import signal
import time
from pathlib import Path

import pytest

import reference
import tallyrank

distributed = pytest.importorskip("distributed")
bag = pytest.importorskip("dask.bag")
dask = pytest.importorskip("dask")

from tallyrank.distributed import ShardedModel, ShardError  # noqa: E402

CORPUS = [[f"t{(i * 7 + j * 3) % 23}" for j in range(i % 9)] for i in range(240)]
QUERIES = [["t1"], ["t2", "t5"], ["t22", "t3", "t3"], ["nothing"], [], ["t0", "t11"]]


def check_same(one, sharded):
    assert sharded.doc_n == one.doc_n
    assert reference.bits_equal(sharded.avgdl, one.avgdl)
    assert reference.bits_equal(sharded.get_scores(QUERIES), one.get_scores(QUERIES))
    for n in (0, 1, 10, one.doc_n):
        assert reference.bits_equal(sharded.get_topk(QUERIES, n), one.get_topk(QUERIES, n))


def listening(pids):
    """The local addresses of the TCP sockets the processes listen on."""
    inodes = set()
    for pid in pids:
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                found.append(fields[1])
    return found


@pytest.mark.skipif(not Path("/proc/net/tcp").exists(), reason="needs Linux /proc")
def test_everything_on_loopback(dask_client):
    info = dask_client.scheduler_info()
    addresses = [dask_client.scheduler.address, *info["workers"]]
    addresses += [w["nanny"] for w in info["workers"].values()]
    assert all(a.startswith("tcp://127.0.0.1:") for a in addresses), addresses
    # every listening socket of the client, scheduler, nannies and workers
    pids = [os.getpid(), *dask_client.run(os.getpid).values()]
    found = listening(pids)
    assert len(found) >= 5  # scheduler, its HTTP server, two workers and their nannies
    assert all(a.startswith("0100007F:") for a in found), found  # 127.0.0.1


@pytest.mark.parametrize(
    "name, params",
    [
        ("BM25", {"k": 1.2, "b": 0.5}),
        ("BM25T", {}),  # running sums handed from shard to shard
        ("BM25L", {"delta": 0.25}),
    ],
)
def test_bag_build_answers_as_one_model(dask_client, name, params):
    cls = getattr(tallyrank, name)
    one = cls()
    one.set_model(CORPUS, **params)
    parts = bag.from_sequence(CORPUS, npartitions=3)
    with ShardedModel(cls, parts, wait=False, **params) as sharded:
        assert len(sharded.futures) == 3
        distributed.wait(sharded.futures)  # the build as futures, as progress() takes them
        check_same(one, sharded)
        assert sharded.shards == 3 and sum(sharded.sizes) == len(CORPUS)
        docs = [" ".join(d) for d in CORPUS]
        assert sharded.get_topk_docs(QUERIES, docs, 4) == one.get_topk_docs(QUERIES, docs, 4)


def test_futures_save_and_load(dask_client, tmp_path):
    one = tallyrank.BM25Plus()
    one.set_model(CORPUS)
    parts = dask_client.scatter([CORPUS[:100], CORPUS[100:]])  # one future per part
    with ShardedModel(tallyrank.BM25Plus, parts) as sharded:
        assert sharded.sizes == [100, 140]
        sharded.save(tmp_path)
    with ShardedModel.load(tmp_path) as again:
        check_same(one, again)


def read_part(start, stop, client_pid):
    """A part that reads itself: it refuses to run in the client's process."""

    def read():
        if os.getpid() == client_pid:
            raise RuntimeError("read by the client")
        yield from CORPUS[start:stop]

    return read


def test_parts_read_on_the_workers(dask_client):
    """Functions as parts: each called on its shard's worker, the shards
    spread over the workers, the same answers as one model."""
    one = tallyrank.BM25T()
    one.set_model(CORPUS)
    cuts = [0, 70, 70, 240]  # an empty part too
    parts = [read_part(a, b, os.getpid()) for a, b in zip(cuts, cuts[1:])]
    with ShardedModel(tallyrank.BM25T, parts, dask_client) as sharded:
        assert sharded.sizes == [70, 0, 170]
        check_same(one, sharded)
        homes = {h._address for h in sharded._executor._handles}
        assert len(homes) == 2


async def _late(calls):
    """All answers, then longer than a look at the shards lasts."""
    import asyncio

    out = [await call for call in calls]
    await asyncio.sleep(60)
    return out


async def _refused(calls):
    raise RuntimeError("not this way")


@pytest.mark.parametrize("wait_for_all", [_late, _refused])
def test_answers_waited_for_shard_by_shard(dask_client, monkeypatch, wait_for_all):
    """Where waiting for all answers at once times out or fails, each shard's
    answer is taken on its own: the same as one model, by number too."""
    import tallyrank.distributed as sharding

    one = tallyrank.BM25Plus()
    one.set_model(CORPUS)
    # keys of their own: the same parts of the case before may be released meanwhile
    parts = dask_client.scatter([CORPUS[:100], CORPUS[100:]], hash=False)
    with ShardedModel(tallyrank.BM25Plus, parts, dask_client) as sharded:
        sharded.wait()
        monkeypatch.setattr(sharding, "_all_of", wait_for_all)
        monkeypatch.setattr(sharding, "_POLL", 0.05)
        check_same(one, sharded)
        scores = one.get_scores(QUERIES)
        top, numbers = sharded.get_topk(QUERIES, 30, ties="number")
        for q, row in enumerate(scores):
            order = sorted(range(len(row)), key=lambda d: (-row[d], d))[:30]
            assert numbers[q] == order
            assert reference.bits_equal(top[q], [row[d] for d in order])


def test_killed_worker_is_reported_by_shard(dask_client):
    parts = [dask.delayed(CORPUS[:120]), dask.delayed(CORPUS[120:])]
    with ShardedModel(tallyrank.BM25, parts) as sharded:
        sharded.get_topk(QUERIES, 3)
        handles = sharded._executor._handles
        worker = handles[1]._address  # where shard 1's actor lives
        # Dask may have put both shards there; the first one lost is named
        first = min(i for i, h in enumerate(handles) if h._address == worker)
        pid = dask_client.run(os.getpid, workers=[worker])[worker]
        os.kill(pid, signal.SIGKILL)
        with pytest.raises(ShardError, match=f"^shard {first} of 2: "):
            sharded.get_topk(QUERIES, 3)
        with pytest.raises(ShardError, match=f"^shard {first} of 2: "):
            sharded.get_scores(QUERIES)
    # the nanny restarts it; the next tests need the scheduler to have let the
    # dead one go, or a new actor may be placed there
    deadline = time.monotonic() + 120
    while worker in dask_client.scheduler_info()["workers"] and time.monotonic() < deadline:
        time.sleep(0.05)
    dask_client.wait_for_workers(2, timeout=120)
