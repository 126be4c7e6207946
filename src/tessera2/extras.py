"""Richer helpers built on the core: cursor subclasses, row factories and batch helpers.

Nothing lives here yet; each helper arrives together with the core features
it builds on, rather than as a placeholder that would pretend to work.
"""

from __future__ import annotations

__all__: list[str] = []
