"""Provisioning for SQLAlchemy's and Alembic's own test suites run against these dialects.

Their test plugins import ``<package of the dialect>.provision`` to learn how to create
and drop the databases of parallel runs and how to clean a database between tests. The
routines are those of every PostgreSQL dialect: importing SQLAlchemy's registers them,
so the suites run with nothing more than ``--dburi``.
"""

from __future__ import annotations

from sqlalchemy.dialects.postgresql import provision as _postgresql_provision  # noqa: F401
