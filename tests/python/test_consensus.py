"""ConsensusEngine: optional parameters, integer and float conversions, the fixed repr."""

import pytest

import vorl_daveda as hg

C = hg.ConsensusEngine


class Five:
    def __index__(self):
        return 5


class Quarter:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((5, 0.25), {}), ((), {"tolerance": 0.25, "required_sources": 5}), ((Five(), Quarter()), {}),
     ((0, float("nan")), {}), ((2**64 - 1, -float("inf")), {}), ((), {"tolerance": 1})],
)
def test_construction_forms_accepted(args, kwargs):
    engine = C(*args, **kwargs)
    assert repr(engine) == "ConsensusEngine(backend='local')"


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1, 0.1, 2), {}, TypeError, "ConsensusEngine.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        ((), {"sources": 1}, TypeError, "ConsensusEngine.__new__() got an unexpected keyword argument 'sources'"),
        ((3,), {"required_sources": 3}, TypeError,
         "ConsensusEngine.__new__() got multiple values for argument 'required_sources'"),
        ((), {"required_sources": -1}, OverflowError, "can't convert negative int to unsigned"),
        ((), {"required_sources": 2**64}, OverflowError, "int too big to convert"),
        ((), {"required_sources": 2.0}, TypeError,
         "argument 'required_sources': 'float' object cannot be interpreted as an integer"),
        ((), {"tolerance": "x"}, TypeError, "argument 'tolerance': must be real number, not str"),
        ((), {"tolerance": None}, TypeError, "argument 'tolerance': must be real number, not NoneType"),
    ],
)
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        C(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_class_surface():
    assert C.__text_signature__ == "(required_sources=3, tolerance=0.1)"
    assert C.__doc__ == "Python wrapper for ConsensusEngine"
    a, b = C(), C(9, 9.0)
    assert repr(a) == repr(b) == str(a)
    assert a != b and a == a  # identity comparison only
