"""Load SQLAlchemy's testing plugin with the tessera2 dialects registered."""

import pytest
from sqlalchemy.dialects import registry

# The installed package registers the dialect through its entry point; registering it
# here too keeps the suite runnable against a source checkout on sys.path.
registry.register("postgresql.tessera2", "tessera2.sqlalchemy", "TesseraDialect")
registry.register("postgresql.tessera2_async", "tessera2.sqlalchemy", "TesseraAsyncDialect")

pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: E402, F403

# Provisioning of the test databases and schemas: the dialects' own module.
import tessera2.sqlalchemy.provision  # noqa: E402, F401
