"""What postgresql+tessera2 supports, for SQLAlchemy's compliance suite.

SQLAlchemy's defaults leave every optional capability closed; this opens the ones
PostgreSQL and the dialect have. What stays closed is listed in
docs/guide/sqlalchemy-and-pandas.md with the reason.
"""

from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements


def _server_at_least(*version: int) -> exclusions.compound:
    return exclusions.skip_if(
        lambda config: config.db.dialect.server_version_info < version,
        f"needs PostgreSQL {'.'.join(map(str, version))} or later",
    )


# A new exclusion object per use: SQLAlchemy's decorators merge into the object they
# are given, so one shared object would carry one test's skips to the next.
_supported = property(lambda self: exclusions.open(), doc="Supported.")


class Requirements(SuiteRequirements):
    # -- DDL ---------------------------------------------------------------------
    create_table_as = _supported
    create_temp_table_as = _supported
    table_ddl_if_exists = _supported
    index_ddl_if_exists = _supported
    deferrable_fks = _supported
    schema_create_delete = _supported
    views = _supported
    create_or_replace_view = _supported
    temporary_views = _supported
    materialized_views = _supported
    server_defaults = _supported
    expression_server_defaults = _supported

    @property
    def computed_columns(self) -> exclusions.compound:
        # The suite's computed columns leave the persistence out, which SQLAlchemy
        # accepts silently only where VIRTUAL exists; before that it warns.
        return _server_at_least(18)

    computed_columns_stored = _supported
    computed_columns_reflect_persisted = _supported

    @property
    def computed_columns_virtual(self) -> exclusions.compound:
        return _server_at_least(18)

    identity_columns = _supported
    identity_columns_standard = _supported
    unicode_ddl = _supported
    comment_reflection = _supported
    comment_reflection_full_unicode = _supported
    constraint_comment_reflection = _supported
    temp_table_comment_reflection = _supported

    # -- reflection ----------------------------------------------------------------
    cross_schema_fk_reflection = _supported
    foreign_key_constraint_name_reflection = _supported
    implicit_default_schema = _supported
    default_schema_name_switch = _supported
    reflects_pk_names = _supported
    reflect_tables_no_columns = _supported
    column_collation_reflection = _supported
    foreign_key_constraint_option_reflection_ondelete = _supported
    fk_constraint_option_reflection_ondelete_restrict = _supported
    fk_constraint_option_reflection_ondelete_noaction = _supported
    foreign_key_constraint_option_reflection_onupdate = _supported
    fk_constraint_option_reflection_onupdate_restrict = _supported
    temp_table_names = _supported
    has_temp_table = _supported
    index_reflects_included_columns = _supported
    indexes_check_column_order = _supported
    indexes_with_expressions = _supported
    reflect_indexes_with_expressions = _supported
    inline_check_constraint_reflection = _supported
    check_constraint_reflection = _supported
    reflect_table_options = _supported
    unique_constraints_reflect_as_index = _supported
    repeated_column_foreign_keys = _supported

    def get_order_by_collation(self, config):
        return "POSIX"

    # -- SQL -------------------------------------------------------------------------
    table_value_constructor = _supported
    boolean_col_expressions = _supported
    nullsordering = _supported
    intersect = _supported
    except_ = _supported
    window_functions = _supported
    window_range = _supported
    window_range_numeric = _supported
    window_range_non_numeric = _supported
    ctes = _supported
    ctes_with_update_delete = _supported
    ctes_with_values = _supported
    ctes_on_dml = _supported
    tuple_in = _supported
    update_from = _supported
    delete_from = _supported
    mod_operator_as_percent_sign = _supported
    percent_schema_names = _supported
    order_by_label_with_expression = _supported
    supports_distinct_on = _supported
    regexp_match = _supported
    regexp_replace = _supported
    fetch_first = _supported
    fetch_ties = _supported
    fetch_no_order_by = _supported
    fetch_offset_with_options = _supported
    fetch_expression = _supported
    aggregate_order_by = _supported
    supports_bitwise_or = _supported
    supports_bitwise_and = _supported
    supports_bitwise_not = _supported
    supports_bitwise_xor = _supported
    supports_bitwise_shift = _supported

    # -- types -----------------------------------------------------------------------
    uuid_data_type = _supported
    array_type = _supported
    json_type = _supported
    datetime_interval = _supported
    datetime_literals = _supported
    datetime_timezone = _supported
    time_timezone = _supported
    timestamp_microseconds = _supported
    datetime_historic = _supported
    datetime_timezone_historic = _supported
    date_historic = _supported
    infinity_floats = _supported
    precision_numerics_enotation_small = _supported
    precision_numerics_many_significant_digits = _supported
    precision_numerics_retains_significant_digits = _supported
    float_or_double_precision_behaves_generically = _supported

    # -- transactions ------------------------------------------------------------------
    autocommit = _supported
    skip_autocommit_rollback = _supported
    isolation_level = _supported
    savepoints = _supported
    two_phase_transactions = _supported

    def get_isolation_levels(self, config):
        return {
            "default": "READ COMMITTED",
            "supported": [
                "AUTOCOMMIT",
                "SERIALIZABLE",
                "READ UNCOMMITTED",
                "READ COMMITTED",
                "REPEATABLE READ",
            ],
        }
