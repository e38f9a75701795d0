"""What the link library's ctypes hosts share: the exports bound to their C
types, and a scratch folder with its own settings registry and data home
whose environment holds until it is closed."""
import os
import tempfile
from unittest import mock


def bind(lib, signatures):
    """Gives each named entry of `lib` its (argument types, result type)."""
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = result
    return lib


class Scratch:
    """A temporary folder; CORVEL_REGISTRY and XDG_DATA_HOME point into it,
    and `variables` are set, until close() restores the environment."""

    def __init__(self, **variables):
        self.tmp = tempfile.TemporaryDirectory()
        self.name = self.tmp.name
        self.env = mock.patch.dict(os.environ, {
            "CORVEL_REGISTRY": os.path.join(self.name, "registry.ini"),
            "XDG_DATA_HOME": os.path.join(self.name, "data"),
            **variables,
        })
        self.env.start()

    def close(self):
        self.env.stop()
        self.tmp.cleanup()
