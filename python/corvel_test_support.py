"""What the Python host tests share: a scratch folder whose settings
registry and data home hold until it is closed, and a call run on a thread
of its own."""
import os
import tempfile
import threading
from unittest import mock


class Scratch:
    """A temporary folder; CORVEL_REGISTRY and XDG_DATA_HOME point into it,
    and `variables` are set, until close() restores the environment (also
    what was set in between)."""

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


def on_own_thread(body):
    """Runs body on a thread of its own, so that it starts from a fresh
    per-thread state record of the library, and hands its failure to the
    caller."""
    failures = []

    def run():
        try:
            body()
        except BaseException as e:  # noqa: B902 - handed to the caller's thread
            failures.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if failures:
        raise failures[0]
