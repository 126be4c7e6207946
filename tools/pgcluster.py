"""Command-line entry point and import name for the throwaway cluster.

The code lives in ``tessera2.testing._cluster`` (installed with the package); this file
keeps ``python tools/pgcluster.py start|stop --dir DIR`` and ``import pgcluster`` (with
``tools/`` on ``sys.path``) working for scripts and benchmarks. Without an installed
tessera2 the module is loaded straight from the source tree.
"""

from __future__ import annotations

import sys

try:
    from tessera2.testing import _cluster
except ImportError:
    import importlib.util
    from pathlib import Path

    _path = Path(__file__).resolve().parent.parent / "src" / "tessera2" / "testing" / "_cluster.py"
    _spec = importlib.util.spec_from_file_location("_tessera_cluster", _path)
    assert _spec is not None and _spec.loader is not None
    _cluster = importlib.util.module_from_spec(_spec)
    sys.modules[_spec.name] = _cluster
    _spec.loader.exec_module(_cluster)

Cluster = _cluster.Cluster
ClusterError = _cluster.ClusterError
find_bindir = _cluster.find_bindir
free_port = _cluster.free_port
quote_conninfo_value = _cluster.quote_conninfo_value
scram_verifier = _cluster.scram_verifier
# The PgBouncer fixture runs it as the cluster's account, in the cluster's environment.
_server_account = _cluster._server_account
_clean_env = _cluster._clean_env
main = _cluster.main

__all__ = ["Cluster", "ClusterError", "find_bindir", "free_port", "main"]

if __name__ == "__main__":
    sys.exit(main())
