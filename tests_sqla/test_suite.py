"""SQLAlchemy's dialect compliance suite, run against postgresql+tessera2."""

from sqlalchemy.testing.suite import *  # noqa: F403
from sqlalchemy.testing.suite import ServerSideCursorsTest as _ServerSideCursorsTest


class ServerSideCursorsTest(_ServerSideCursorsTest):
    """The suite recognises server-side cursors by driver; tessera2's are named cursors."""

    def _is_server_side(self, cursor):
        return bool(cursor.name)
