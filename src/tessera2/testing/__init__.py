"""A throwaway PostgreSQL server for tests: the cluster helper and a pytest plugin.

Enable the plugin with ``-p tessera2.testing`` on the command line or
``pytest_plugins = ["tessera2.testing"]`` in a top-level ``conftest.py``. It gives:

- ``tessera_dsn`` (session): the libpq connection string of a private cluster started
  from the server programs on the machine (``initdb``/``pg_ctl``) on a free port, with its
  own socket directory, run as the ``postgres`` account when the tests run as root. The
  cluster is removed at the end of the session, or kept (and its path shown) when a test
  failed. Setting ``TESSERA_TEST_DSN`` uses that server instead.
- ``tessera_conn`` (per test): a connection whose work is undone when the test ends.
- ``tessera_cluster`` (session): the :class:`Cluster` itself, or None with
  ``TESSERA_TEST_DSN``.

:class:`Cluster` is usable on its own, without pytest::

    from tessera2.testing import Cluster

    with Cluster() as cluster:
        print(cluster.dsn())
"""

from __future__ import annotations

from tessera2.testing._cluster import Cluster, ClusterError, find_bindir, free_port

__all__ = ["DSN_ENV", "Cluster", "ClusterError", "find_bindir", "free_port"]

#: Environment variable naming an existing server to use instead of a throwaway cluster.
DSN_ENV = "TESSERA_TEST_DSN"

try:
    import pytest  # noqa: F401
except ImportError:  # the cluster helper works without pytest
    pass
else:
    from tessera2.testing._plugin import (  # noqa: F401
        pytest_addoption,
        pytest_configure,
        pytest_sessionfinish,
        pytest_terminal_summary,
        tessera_cluster,
        tessera_conn,
        tessera_dsn,
    )
