"""The engine's model format as Python reads it: what a file's head declares (its size, version and
kind), for the files of every earlier build and for today's, and what the head refuses."""

import pytest

from tessal import _tessal_ext

# Model files written by earlier builds (versions 1 to 4, regressors and classifiers of 2 and 3
# classes), recorded in the identity fixture.
RECORDED_FILES = [
    "model_file",
    "saved/regressor-nan",
    "saved/classifier-2-stopped",
    "saved/classifier-3",
    "saved/regressor-nan-v3",
    "saved/classifier-3-stopped-v3",
    "saved/regressor-nan-chosen-v4",
    "saved/classifier-3-chosen-subsample-v4",
]


@pytest.mark.parametrize("name", RECORDED_FILES)
def test_head_declares_what_the_whole_file_holds(recorded_file, name):
    blob = recorded_file(name)
    info = _tessal_ext.model_file_info(blob[: _tessal_ext.MODEL_HEAD_SIZE])
    kind = _tessal_ext.loads(blob)[0]
    assert info == {
        "version": _tessal_ext.peek_version(blob),
        "kind": kind,
        "kind_code": ["regressor", "classifier", "softmax_classifier"].index(kind) + 1,
        "declared_size": len(blob),
        "head_size": _tessal_ext.MODEL_HEAD_SIZE,
    }
    assert _tessal_ext.model_file_info(blob) == info  # bytes past the head are not read


def test_head_is_read_as_stored(recorded_file):
    # A newer version, an unknown kind and a bad checksum are for loads to refuse; the head says
    # what it holds, and a length no file can have is not wrapped round.
    head = bytearray(recorded_file("saved/regressor-nan-chosen-v4")[:24])
    head[8:12] = (_tessal_ext.FORMAT_VERSION + 1).to_bytes(4, "little")
    head[12:16] = (9).to_bytes(4, "little")
    head[16:24] = b"\xff" * 8
    info = _tessal_ext.model_file_info(bytes(head))
    assert (info["version"], info["kind"], info["kind_code"]) == (_tessal_ext.FORMAT_VERSION + 1, None, 9)
    assert info["declared_size"] == 2**64 - 1


@pytest.mark.parametrize(
    "data",
    [b"", b"PK\x03\x04 not a model at all", b"\x89TSL\r\n\x1a\n", b"\x89TSL\r\n\x1a\n" + bytes(15)],
    ids=["empty", "foreign", "signature only", "one byte short"],
)
def test_head_refuses_what_loads_refuses_with_its_text(data):
    with pytest.raises(ValueError) as from_loads:
        _tessal_ext.loads(data)
    with pytest.raises(ValueError) as from_head:
        _tessal_ext.model_file_info(data)
    assert str(from_head.value) == str(from_loads.value)
