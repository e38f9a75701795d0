"""What the link library's ctypes hosts share: the exports bound to their C
types, and the scratch folder of every host test."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python"))
from corvel_test_support import Scratch  # noqa: E402

__all__ = ["Scratch", "bind"]


def bind(lib, signatures):
    """Gives each named entry of `lib` its (argument types, result type)."""
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = result
    return lib
