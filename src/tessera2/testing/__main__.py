"""``python -m tessera2.testing start --dir DIR`` starts a throwaway server kept in DIR and
prints a connection string for it; ``stop --dir DIR`` stops it."""

from __future__ import annotations

import sys

from tessera2.testing._cluster import main

if __name__ == "__main__":
    sys.exit(main())
