"""Shared parts of the harnesses: the memory guard, the checks that turn a
misbehaviour into a finding, and the record of findings."""

import ctypes
import faulthandler
import gc
import hashlib
import os
import pickle
import re
import resource
import shutil
import struct
import sys
import tempfile
import traceback

import tallyrank
import tallyrank.index

MODELS = [
    tallyrank.TFIDF,
    tallyrank.BM25,
    tallyrank.BM11,
    tallyrank.BM15,
    tallyrank.BM25L,
    tallyrank.BM25Plus,
    tallyrank.BM25T,
]
PHYS = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
MiB = 1 << 20

# Work whose smallest possible footprint stays below this runs; work that
# certainly exceeds physical memory runs and must be refused; anything in
# between is skipped, since the library may rightly try it.
SAFE_BYTES = 256 * MiB
LIMIT_MB = int(os.environ.get("MEMGUARD_LIMIT_MB", "1024"))
REFUSAL_MB = 160
LOAD_ROOM_MB = 256
HANG_SECONDS = float(os.environ.get("FUZZ_HANG_SECONDS", "10"))

WORK = tempfile.mkdtemp(prefix="tallyrank-fuzz-")
MARKERS = os.path.join(WORK, "markers")
os.makedirs(MARKERS, exist_ok=True)
FINDINGS = os.environ.get(
    "FUZZ_FINDINGS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "findings")
)


class Finding(Exception):
    """A misbehaviour of the library: recorded, never raised past the harness."""


# ---------------------------------------------------------------- memory


class Guard:
    """fuzz/memguard.c when it is preloaded: counts requests past its limit and
    the peak of bytes held. Without it, an address-space limit keeps the
    machine safe and nothing is counted."""

    def __init__(self):
        lib = ctypes.CDLL(None)
        try:
            self._trips = lib.memguard_trips
            self._peak = lib.memguard_peak
            self._live = lib.memguard_live
            self._reset = lib.memguard_reset
            self._limit = lib.memguard_set_limit_mb
        except AttributeError:
            self.active = False
            if "asan" not in os.environ.get("LD_PRELOAD", ""):
                limit = int(os.environ.get("FUZZ_AS_LIMIT_MB", "6144")) * MiB
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            return
        self.active = True
        self._trips.restype = ctypes.c_size_t
        self._peak.restype = self._live.restype = ctypes.c_long

    def start(self, limit_mb=None):
        """Counts from here; a lower limit until the next start."""
        if self.active:
            self._reset()
            self.base = self._live()
            mb = self.base // MiB + limit_mb if limit_mb else LIMIT_MB
            self._limit(ctypes.c_size_t(mb))

    def trips(self):
        return self._trips() if self.active else 0

    def peak(self):
        """Most bytes held since start() beyond those held then."""
        return self._peak() - self.base if self.active else 0


GUARD = Guard()


# ---------------------------------------------------------------- exceptions


def check_exception(exc, where):
    """Ordinary exceptions are the library's way to say no. SystemError means
    the C API was misused, "unknown exception" a C++ exception that pybind11
    could not translate, and an import error during a call an import."""
    if isinstance(exc, Finding):
        raise exc
    if isinstance(exc, SystemError):
        raise Finding(f"SystemError from {where}: {exc}") from exc
    if isinstance(exc, ImportError):
        raise Finding(f"import attempted by {where}: {exc}") from exc
    if isinstance(exc, RuntimeError) and "unknown exception" in str(exc):
        raise Finding(f"untranslated C++ exception from {where}") from exc
    if not isinstance(exc, Exception):
        raise Finding(f"{type(exc).__name__} from {where}") from exc


def call(where, fn, *args, **kwargs):
    """fn(*args); an ordinary exception is returned instead of raised."""
    try:
        return fn(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - sorted by check_exception
        check_exception(exc, where)
        return exc


def guarded(where, fn, *args, expect_refusal=False, **kwargs):
    """call() with the memory guard watching: a request that reaches the
    guard is a finding, and so is success where a refusal is due. Work that
    must be refused runs under a tighter limit, so that a missing refusal
    shows quickly."""
    GUARD.start(REFUSAL_MB if expect_refusal else None)
    out = call(where, fn, *args, **kwargs)
    if GUARD.trips():
        raise Finding(
            f"{where} tried to allocate past the guard"
            + (" instead of refusing" if expect_refusal else "")
        )
    if expect_refusal and not isinstance(out, BaseException):
        raise Finding(f"{where} succeeded on work that cannot fit in memory")
    return out


# ---------------------------------------------------------------- re-entry

IN_USE = (
    "model in use: it cannot be changed while it is being read, saved or changed, "
    "nor read while it is being changed"
)


def model_actions(m, path):
    """What a finalizer may do to model m: change it, or read it."""
    return [
        ("init", lambda: m.init([["a", "b"], ["b"]])),
        ("load_model", lambda: m.load_model(path)),
        ("assign doc_n", lambda: setattr(m, "doc_n", 2)),
        ("assign tf", lambda: setattr(m, "tf", {"a": [1.0, 0.5], "zz": [2.0]})),
        ("assign idf", lambda: setattr(m, "idf", {"a": 0.5})),
        ("read tf", lambda: m.tf),
        ("read freq", lambda: m.freq),
        ("get_topk", lambda: m.get_topk([["a"]], 0)),
    ]


class Reentry:
    """Finalizers that use one model. Each sits in a reference cycle, so the
    garbage collector runs it in the middle of whatever call allocates next;
    it does one action on the model and arms the next, up to a budget a
    call. Exceptions cannot leave a finalizer, so outcomes are logged and
    checked after the call."""

    def __init__(self, actions, first=0, budget=12):
        self.actions = actions
        self.next = first
        self.budget = self.per_call = budget
        self.during = None
        self.log = []  # (action, call in progress, outcome)

    def arm(self):
        if self.budget > 0:
            self.budget -= 1
            _Finalizer(self)

    def run(self, where, fn, *args):
        """fn(*args) with the finalizers active for exactly its duration."""
        # Lists and dicts come from free lists, which the collector does not
        # count: holding these empties them, so that the call's own count.
        held = [[] for _ in range(100)], [{} for _ in range(100)]  # noqa: F841
        self.during = where
        self.arm()
        try:
            return fn(*args)
        finally:
            self.during = None  # allocates nothing: no collection comes in between

    def fire(self):
        if self.during is None:  # collected after the call
            return
        name, action = self.actions[self.next % len(self.actions)]
        self.next += 1
        try:
            action()
            outcome = None
        except BaseException as exc:  # noqa: BLE001 - sorted by check_exception later
            outcome = exc
        self.log.append((name, self.during, outcome))
        self.arm()


class _Finalizer:
    def __init__(self, reentry):
        self.reentry = reentry
        self.cycle = self

    def __del__(self):
        self.reentry.fire()


# ---------------------------------------------------------------- folders


def unpack(blob):
    """The files of a folder packed by pack(), as far as the bytes go:
    each a u16 name length, the name, a u32 data length and the data."""
    files, at = {}, 0
    while at + 2 <= len(blob):
        (n,) = struct.unpack_from("<H", blob, at)
        name = blob[at + 2 : at + 2 + n].decode("utf-8", "replace")
        at += 2 + n
        if at + 4 > len(blob):
            break
        (size,) = struct.unpack_from("<I", blob, at)
        files[name] = blob[at + 4 : at + 4 + size]
        at += 4 + size
    return files


def pack(files):
    out = b""
    for name, data in files.items():
        raw = name.encode()
        out += struct.pack("<H", len(raw)) + raw + struct.pack("<I", len(data)) + data
    return out


def write_folder(folder, files):
    """The folder made anew with these files (names it cannot hold left out)."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, content in files.items():
        if name in ("", ".", "..") or "/" in name or "\0" in name or len(name.encode()) > 255:
            continue
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


def answer(out):
    """What a query gave; an error without the file it names (a saved
    folder's files have other names than the loaded one's)."""
    if isinstance(out, BaseException):
        return type(out).__name__, re.sub(r"'[^']*' is not a usable index file: ", "", str(out))
    return out


def same(a, b):
    """Equal to the bit, NaNs included."""
    try:
        return pickle.dumps(a) == pickle.dumps(b)
    except Exception:  # noqa: BLE001 - what pickle refuses is compared as it is
        return a == b


def reentrant(where, reentry, fn, *args, again=None):
    """call() with the collector run at every allocation and finalizers of
    `reentry` armed. A SystemError in a finalizer, a refusal with another
    message than the guard's, or a result other than `again()` gives right
    after (the model as the call saw it, unless a change was refused) is a
    finding."""
    reentry.budget = reentry.per_call
    threshold = gc.get_threshold()
    gc.set_threshold(1, 1)  # a finalizer that survived one collection is found at the next
    try:
        out = call(where, reentry.run, where, fn, *args)
    finally:
        gc.set_threshold(*threshold)
        gc.collect()
    log, reentry.log = reentry.log, []
    for name, during, outcome in log:
        if outcome is None:
            continue
        check_exception(outcome, f"{name} in a finalizer during {during}")
        if (
            isinstance(outcome, RuntimeError)
            and "in use" in str(outcome)
            and str(outcome) != IN_USE
        ):
            raise Finding(f"{name} in a finalizer during {during}: {outcome}")
    if again is not None and not isinstance(out, BaseException):
        expected = call(f"{where} again", again)
        if not isinstance(expected, BaseException) and not same(out, expected):
            raise Finding(f"{where} with finalizers that use the model gave a torn result")
    return out


def same_save(m, path, where):
    """The file a call saved is the model as it is now: a second save, with
    nothing running in between, gives the same bytes."""
    again = path + ".again"
    if os.path.exists(again):  # an earlier step's
        os.unlink(again)
    if isinstance(call("save_model again", m.save_model, again), BaseException):
        return
    if not os.path.exists(path) or not os.path.exists(again):  # Base saves nothing
        return
    with open(path, "rb") as a, open(again, "rb") as b:
        if a.read() != b.read():
            raise Finding(f"{where} wrote a file that is not the model")


# ---------------------------------------------------------------- loading

_events = None


def _audit(event, args):
    if _events is not None and event not in ("open", "sys._getframe", "object.__getattr__"):
        _events.append((event, repr(args)[:200]))
    elif (
        _events is not None
        and event == "open"
        and not isinstance(args[0], int)  # a descriptor: its name was checked when opened
        and not str(args[0]).startswith(WORK)
    ):
        _events.append((event, repr(args)[:200]))


sys.addaudithook(_audit)


def warm_up():
    """The first load imports pickle and defines the reader: do it before
    watching for imports."""
    path = os.path.join(WORK, "warm.pkl")
    m = tallyrank.BM25()
    m.set_model([["a"]])
    m.save_model(path)
    m.load_model(path)
    tallyrank.Base().save_corpus(path, ["x"])
    tallyrank.Base().load_corpus(path)


class _PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("no globals")


def plain_cost(path):
    """What reading the file with pickle alone costs: the guard's trips, the
    peak and the audit events. The library is measured against it, not
    against nothing (pickle itself reports a SystemError when an allocation
    fails in the middle of a bytearray)."""
    global _events
    GUARD.start()
    _events = []
    try:
        plain_object(path)
    finally:
        events, _events = _events, None
    return GUARD.trips(), GUARD.peak(), {e for e, _ in events}


def plain_object(path):
    """The file as pickle alone reads it, without globals; None if it cannot."""
    try:
        with open(path, "rb") as f:
            return _PlainUnpickler(f).load()
    except Exception:  # noqa: BLE001 - a file pickle cannot read lists nothing
        return None


def _pickle_own_error(event):
    """pickle's report of an allocation that failed in the middle of a
    bytearray (printed through sys.excepthook when the bytearray is freed,
    which may come after plain_cost has stopped watching)."""
    return event[0] == "sys.excepthook" and "bytearray object has exported buffers" in event[1]


def watched_load(where, fn, path, size):
    """Loads a file: no module may be imported, no code run, no marker left,
    and the memory used must stay in proportion to the file beyond what
    pickle itself needs."""
    global _events
    plain_trips, plain_peak, plain_events = plain_cost(path)
    before = set(sys.modules)
    _events = []
    # what pickle needed, and some room: a file that makes the library ask
    # for more than that is found at once instead of after gigabytes
    GUARD.start(max(LOAD_ROOM_MB, 8 * plain_peak // MiB))
    try:
        out = call(where, fn, path)
    finally:
        events, _events = _events, None
    events = [e for e in events if e[0] not in plain_events and not _pickle_own_error(e)]
    new = set(sys.modules) - before
    if new:
        raise Finding(f"{where} imported {sorted(new)}")
    if events:
        raise Finding(f"{where} raised audit events {events[:3]}")
    if os.listdir(MARKERS):
        raise Finding(f"{where} left a marker file {os.listdir(MARKERS)}")
    if GUARD.trips() and not plain_trips:
        raise Finding(f"{where} of a {size}-byte file tried to allocate past the guard")
    peak = GUARD.peak()
    if peak > 256 * MiB and peak > 200 * size and peak > 4 * plain_peak:
        raise Finding(f"{where} of a {size}-byte file used {peak // MiB} MiB")
    return out


# ---------------------------------------------------------------- index files

QUERIES = [["a"], ["b", "a", "zz"], ["é", "日本", ""], []]  # for models that load
HEADER = struct.Struct("<8sII16sQQQQ")
ENTRY = struct.Struct("<IIQQQ")


def checksum(data):
    return struct.unpack("<Q", tallyrank.index._index.checksum(bytes(data)))[0]


CHUNK = 1 << 16  # bytes of a version 3 to 5 file's segments under one chunk sum
SEGMENTS, CHUNK_SUMS = 7, 8  # their places in a version 3 to 5 section table
HEAD, GENERATION = 960, 928  # from version 4: a head's size, and its generation's place in it
HEADED = (4, 5)  # the versions with two heads
MAGIC = b"\x89TRIDX\r\n"


def sound_head(data, at):
    """Whether a head at `at` of a file of two heads is one a reader takes:
    magic, the file's version and checksum."""
    head = bytes(data[at : at + HEAD])
    return (
        len(head) == HEAD
        and head[:8] == MAGIC
        and struct.unpack_from("<I", head, 8)[0] == struct.unpack_from("<I", data, 8)[0]
        and struct.unpack_from("<I", head, 8)[0] in HEADED
        and checksum(head[:56] + bytes(8) + head[64:]) == struct.unpack_from("<Q", head, 56)[0]
    )


def newest_head(data, sound=True):
    """Where the head a reader uses starts: in a file of two heads the sound one
    of the two with the higher generation (the first where neither is).
    With `sound` false, of those with the magic number (a head to reseal)."""
    if len(data) < HEADER.size or HEADER.unpack_from(data)[1] not in HEADED:
        return 0

    def magic(d, at):
        return len(d) >= at + HEAD and bytes(d[at : at + 8]) == MAGIC

    usable = sound_head if sound else magic
    sound = [at for at in (0, HEAD) if usable(data, at)]
    if not sound:
        return 0
    return max(sound, key=lambda at: (struct.unpack_from("<Q", data, at + GENERATION)[0], -at))


def reseal(data):
    """The file with its checksums made right, where the table can be read
    at all: from version 3 the segments' chunk sums first, then
    every section's checksum, then the header's (of the head in use)."""
    data = bytearray(data)
    if len(data) < HEADER.size:
        return bytes(data)
    base = newest_head(data, sound=False)
    version = HEADER.unpack_from(data, base)[1]
    count = min(HEADER.unpack_from(data, base)[2], (len(data) - base - 64) // 32)
    table = base + 64
    if version in (3, *HEADED) and count > CHUNK_SUMS:
        _, _, at, length, _ = ENTRY.unpack_from(data, table + 32 * SEGMENTS)
        _, _, sums, room, _ = ENTRY.unpack_from(data, table + 32 * CHUNK_SUMS)
        length = max(0, min(length, len(data) - at, room // 8 * CHUNK))
        for c in range(0, length, CHUNK):
            if sums + c // CHUNK * 8 + 8 <= len(data):
                body = data[at + c : at + min(length, c + CHUNK)]
                struct.pack_into("<Q", data, sums + c // CHUNK * 8, checksum(body))
    for i in range(count):
        kind, item, offset, length, _ = ENTRY.unpack_from(data, table + 32 * i)
        if offset + length <= len(data):
            ENTRY.pack_into(
                data,
                table + 32 * i,
                kind,
                item,
                offset,
                length,
                checksum(data[offset : offset + length]),
            )
    head = list(HEADER.unpack_from(data, base))
    end = base + HEAD if version in HEADED and len(data) >= base + HEAD else table + 32 * count
    head[7] = checksum(bytes(data[base : base + 56]) + bytes(8) + bytes(data[table:end]))
    HEADER.pack_into(data, base, *head)
    return bytes(data)


# ---------------------------------------------------------------- findings


class Recorder:
    """Writes every distinct finding once, with the input that gave it."""

    def __init__(self, harness):
        self.dir = os.path.join(FINDINGS, harness)
        os.makedirs(self.dir, exist_ok=True)
        self.seen = set()
        self.new = 0
        self.runs = 0
        # The input being run, for the driver to keep when the process dies
        # or hangs; faulthandler prints the stack and exits on a hang.
        self.current = os.path.join(self.dir, "current-input")
        faulthandler.enable()

    def main(self, one_input, make_seeds):
        """A harness's entry point: `--make-seeds DIR` writes its seeds,
        anything else runs atheris over `one_input`, recorded here."""
        if len(sys.argv) == 3 and sys.argv[1] == "--make-seeds":
            make_seeds(sys.argv[2])
            return
        import atheris

        atheris.Setup(sys.argv, lambda data: self.run(one_input, data))
        atheris.Fuzz()

    def run(self, fn, data):
        self.runs += 1
        if self.runs % 32 == 0:  # for the driver: a hang or a crash loses libFuzzer's count
            with open(os.path.join(self.dir, f".runs-{os.getpid()}"), "w") as f:
                f.write(f"{self.runs}\n")
        with open(self.current, "wb") as f:
            f.write(data)
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        try:
            fn(data)
        except Finding as f:
            self.record(f, data)
        finally:
            faulthandler.cancel_dump_traceback_later()

    def record(self, finding, data):
        # One signature per kind of message: numbers and sizes vary.
        text = str(finding)
        kind = "".join(c for c in text if not c.isdigit())[:160]
        sig = hashlib.sha1(kind.encode()).hexdigest()[:12]
        name = f"finding-{sig}"
        if name + ".txt" in self.seen:
            return
        self.seen.add(name + ".txt")
        self.new += 1
        with open(os.path.join(self.dir, name + ".bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.dir, name + ".txt"), "w") as f:
            f.write(text + "\n\n" + "".join(traceback.format_exception(finding)))
        print(f"\n=== FINDING {name}: {text}", file=sys.stderr, flush=True)
        if os.environ.get("FUZZ_STOP_ON_FINDING"):
            raise finding
