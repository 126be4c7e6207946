"""SQLAlchemy's dialect compliance suite, run against postgresql+tessera2 or +tessera2_async."""

from sqlalchemy.testing.suite import *  # noqa: F403
from sqlalchemy.testing.suite import ServerSideCursorsTest as _ServerSideCursorsTest


class ServerSideCursorsTest(_ServerSideCursorsTest):
    """The suite recognises server-side cursors by driver; tessera2's are named cursors."""

    def _is_server_side(self, cursor):
        # The asyncio dialect's cursors wrap the asynchronous cursor, which has the name.
        return bool(getattr(getattr(cursor, "_cursor", cursor), "name", None))
