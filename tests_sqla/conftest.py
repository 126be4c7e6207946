"""Load SQLAlchemy's testing plugin with the tessera2 dialect registered."""

import pytest
from sqlalchemy.dialects import registry

# The installed package registers the dialect through its entry point; registering it
# here too keeps the suite runnable against a source checkout on sys.path.
registry.register("postgresql.tessera2", "tessera2.sqlalchemy", "TesseraDialect")

pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

# Provisioning of PostgreSQL test databases and schemas (no driver code in it).
import sqlalchemy.dialects.postgresql.provision  # noqa: E402, F401
from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: E402, F403
