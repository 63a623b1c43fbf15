"""Error messages stay short whatever the input, keep their documented
beginnings, and name what was wrong: the argument, the file, the extra to
install."""

import os
import pickle
import re
import textwrap

import pytest

import tallyrank
import tallyrank.arrays
import tallyrank.counts
import tallyrank.distributed
import tallyrank.index

LIMIT = 4096

CORPUS = [["a", "b"] * 5] * 20_000  # its repr is a megabyte
TOKEN = "x" * 20_000_000
LONG_NAME = "n" * 100_000


@pytest.fixture
def model():
    m = tallyrank.BM25()
    m.set_model([["a", "b"], ["b", "c"], ["c"]])
    return m


def short_tf(m):
    m.tf = {TOKEN: [1.0]}
    m.get_scores([[TOKEN]])


def deep_path(tmp_path, name):
    folder = tmp_path
    for part in "abcdefgh":
        folder = folder / (part * 200)
    folder.mkdir(parents=True)
    return folder / name


def foreign_model_file(tmp_path):
    path = deep_path(tmp_path, "model.pkl")
    path.write_bytes(pickle.dumps({"k": "1.5", "b": 0.75}))
    return str(path)


def text_file(tmp_path):
    path = deep_path(tmp_path, "notes.txt")
    path.write_text("a text file\n" * 100)
    return str(path)


INCOMPATIBLE = "(): incompatible function arguments. The following argument types are supported:\n"

# (wrong call, error, documented beginning, what the message must name)
WRONG_CALLS = {
    "wrong keyword, huge corpus": (
        lambda m, tmp: m.set_model(CORPUS, k1=1.2),
        TypeError,
        "set_model" + INCOMPATIBLE,
        "unexpected keyword argument k1 (float)",
    ),
    "wrong keyword, huge queries": (
        lambda m, tmp: m.get_topk(CORPUS, k=3),
        TypeError,
        "get_topk" + INCOMPATIBLE,
        "unexpected keyword argument k (int)",
    ),
    "too many arguments": (
        lambda m, tmp: m.get_scores(CORPUS, CORPUS),
        TypeError,
        "get_scores" + INCOMPATIBLE,
        "takes at most 2 positional arguments, given 3",
    ),
    "many unknown keywords": (
        lambda m, tmp: m.get_scores(**{f"query{i}": i for i in range(10_000)}),
        TypeError,
        "get_scores" + INCOMPATIBLE,
        "unexpected keyword argument query11 (int); ... (9989 more)",
    ),
    "missing argument": (
        lambda m, tmp: m.get_topk(n=3),
        TypeError,
        "get_topk" + INCOMPATIBLE,
        "missing argument queries",
    ),
    "wrong self": (
        lambda m, tmp: tallyrank.BM25.get_scores(object(), CORPUS),
        TypeError,
        "get_scores" + INCOMPATIBLE,
        "argument types: self: object, queries: list",
    ),
    "wrong model for arrays": (
        lambda m, tmp: tallyrank.arrays.get_topk(object(), CORPUS),
        TypeError,
        "get_topk" + INCOMPATIBLE,
        "argument types: model: object, queries: list",
    ),
    "wrong constructor argument": (
        lambda m, tmp: tallyrank.BM25(CORPUS),
        TypeError,
        "__init__(): incompatible constructor arguments.",
        "takes at most 0 positional arguments, given 1",
    ),
    "wrong token deep in a huge corpus": (
        lambda m, tmp: m.set_model(CORPUS + [["a", None]]),
        TypeError,
        "incompatible function arguments: corpus[20000][1] is None",
        "not a str or bytes",
    ),
    "huge value of the wrong type": (
        lambda m, tmp: m.set_model(CORPUS, k=TOKEN),
        TypeError,
        "incompatible function arguments: k accepts a float",
        "a str of 20000000 characters",
    ),
    "huge token": (
        lambda m, tmp: short_tf(m),
        ValueError,
        "len(tf['xxx",
        "[... 19,999,802 characters left out ...]" + "x" * 39 + "']) is 1 but doc_n is 3",
    ),
    "path too long": (
        lambda m, tmp: m.load_model(LONG_NAME),
        OSError,
        "[Errno 36] File name too long: 'nnn",
        "[... 99,800 characters left out ...]",
    ),
    "index path too long": (
        lambda m, tmp: tallyrank.index.load(LONG_NAME),
        OSError,
        "[Errno 36] File name too long: 'nnn",
        "[... 99,800 characters left out ...]",
    ),
    "foreign model file": (
        lambda m, tmp: m.load_model(foreign_model_file(tmp)),
        RuntimeError,
        "Unable to cast Python instance of type <class 'str'> to float: key 'k' of model file '",
        "characters left out ...]" + "h" * 29 + "/model.pkl'",
    ),
    "text file": (
        lambda m, tmp: m.load_model(text_file(tmp)),
        pickle.UnpicklingError,
        "",
        "(reading model file '",
    ),
}


@pytest.mark.parametrize("call, error, beginning, names", WRONG_CALLS.values(), ids=WRONG_CALLS)
def test_wrong_calls_give_short_messages(model, tmp_path, call, error, beginning, names):
    with pytest.raises(error) as info:
        call(model, tmp_path)
    message = str(info.value)
    assert len(message) < LIMIT
    assert message.startswith(beginning)
    assert names in message


def test_short_arguments_are_shown_whole(model):
    with pytest.raises(TypeError) as info:
        model.get_topk([["fox"]], 2, b=1)
    assert re.search(
        r"\n\nInvoked with: <tallyrank\.BM25 object at 0x\w+>, \[\['fox'\]\], 2; kwargs: b=1\n"
        r"unexpected keyword argument b \(int\)$",
        str(info.value),
    )


def test_a_long_argument_keeps_its_start_and_end(model):
    queries = [["start"]] + [["q"]] * 10_000 + [["end"]]
    with pytest.raises(TypeError) as info:
        model.get_scores(queries, 1)
    shown = str(info.value).split("Invoked with: ")[1].split("\n")[0]
    left_out = len(repr(queries)) - 200
    assert re.fullmatch(
        r"<tallyrank\.BM25 object at 0x\w+>, \[\['start'\], \['q'\].*"
        rf"\[\.\.\. {left_out:,} characters left out \.\.\.\].*\['q'\], \['end'\]\], 1",
        shown,
    )


def test_the_failed_call_changes_nothing_and_the_module_still_works(model):
    before = model.get_scores([["a"]])
    with pytest.raises(TypeError):
        model.set_model(CORPUS, k1=1.2)
    assert model.get_scores([["a"]]) == before
    assert model.get_topk([["a"]], n=1) == ([before[0][:1]], [[0]])


@pytest.mark.parametrize(
    "blocked, call, extra, name",
    [
        ("numpy", "import tallyrank.arrays", "tallyrank.arrays needs NumPy", "arrays"),
        (
            "distributed",
            "from tallyrank.distributed import ShardedModel\n"
            "ShardedModel(tallyrank.BM25, [[['a']]])",
            "tallyrank.distributed needs Dask",
            "distributed",
        ),
        (
            "langchain_core",
            "import tallyrank.integrations.langchain",
            "tallyrank.integrations.langchain needs langchain-core",
            "langchain",
        ),
        (
            "llama_index",
            "import tallyrank.integrations.llama_index",
            "tallyrank.integrations.llama_index needs llama-index-core",
            "llama-index",
        ),
        (
            "haystack",
            "import tallyrank.integrations.haystack",
            "tallyrank.integrations.haystack needs haystack-ai",
            "haystack",
        ),
    ],
)
def test_a_missing_extra_is_named(isolated, blocked, call, extra, name):
    proc = isolated(
        f"import sys\nsys.modules[{blocked!r}] = None  # as if not installed\nimport tallyrank\n"
        f"try:\n{textwrap.indent(call, '    ')}\n"
        "except ModuleNotFoundError as e:\n    print(e.name, e, sep='|')\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"{blocked}|{extra}: pip install 'tallyrank[{name}]'"


def test_limit_holds_for_names_in_index_errors(tmp_path):
    path = deep_path(tmp_path, "bad.idx")
    path.write_bytes(b"not an index file at all" * 10)
    with pytest.raises(ValueError, match="is not a usable index file") as info:
        tallyrank.index.load(path)
    assert len(str(info.value)) < LIMIT
    assert "characters left out" in str(info.value) and os.fspath(path)[-20:] in str(info.value)


def _retriever(**kwargs):
    from tallyrank.integrations.langchain import TallyRankRetriever

    return TallyRankRetriever.from_texts(["a b", "b"], **kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda path: tallyrank.index.build(tallyrank.BM25, [["a"]], path, k1=1.2),
            "build() of BM25 got an unexpected keyword argument 'k1'; did you mean 'k'? "
            "(it takes: k, b)",
        ),
        (
            lambda path: tallyrank.index.build(tallyrank.BM25T, [["a"]], path, epsilon=0.1),
            "build() of BM25T got an unexpected keyword argument 'epsilon'; did you mean 'eps'? "
            "(it takes: k, b, eps, max_iter)",
        ),
        (
            lambda path: tallyrank.distributed.ShardedModel(
                tallyrank.counts.Okapi, [[["a"]]], tallyrank.distributed.InProcess(), eps=0.1
            ),
            "ShardedModel of counts.Okapi got an unexpected keyword argument 'eps'; "
            "did you mean 'epsilon'? (it takes: k, b, epsilon)",
        ),
        (
            lambda path: _retriever(model=tallyrank.TFIDF, model_params={"k": 1.2}),
            "TFIDF.set_model() got an unexpected keyword argument 'k' (it takes: none)",
        ),
        (
            lambda path: _retriever(model_params={"bb": 0.5}),
            "Lucene.set_model() got an unexpected keyword argument 'bb'; did you mean 'b'? "
            "(it takes: k, b)",
        ),
    ],
)
def test_an_unknown_parameter_names_the_nearest(tmp_path, call, message):
    """The modules' entry points that take a class's parameters as keywords
    name the one meant; nothing is written."""
    with pytest.raises(TypeError) as raised:
        call(tmp_path / "m.idx")
    assert str(raised.value) == message
    assert os.listdir(tmp_path) == []


def test_no_dask_client_points_at_in_process(isolated):
    pytest.importorskip("distributed")
    proc = isolated("""
        import tallyrank
        from tallyrank.distributed import ShardedModel
        try:
            ShardedModel(tallyrank.BM25, [[["a"]]])
        except ValueError as e:
            print(e, *e.__notes__, sep="\\n")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == "No global client found and no address provided"
    assert "client=tallyrank.distributed.InProcess() keeps every shard" in proc.stdout
