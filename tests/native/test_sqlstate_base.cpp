// The SQLSTATE base rule: which DB-API class a code falls under.
#include <string>
#include <string_view>

#include "harness.hpp"
#include "pure/sqlstate_base.hpp"

namespace {

using tessera::DbapiClass;
using tessera::sqlstate_base_class;
using tessera::native_tests::quoted;

std::string_view class_name(DbapiClass c) {
  switch (c) {
    case DbapiClass::DatabaseError:
      return "DatabaseError";
    case DbapiClass::OperationalError:
      return "OperationalError";
    case DbapiClass::NotSupportedError:
      return "NotSupportedError";
    case DbapiClass::ProgrammingError:
      return "ProgrammingError";
    case DbapiClass::DataError:
      return "DataError";
    case DbapiClass::IntegrityError:
      return "IntegrityError";
    case DbapiClass::InternalError:
      return "InternalError";
    case DbapiClass::TransactionRollbackError:
      return "TransactionRollbackError";
    case DbapiClass::QueryCanceledError:
      return "QueryCanceledError";
  }
  return "(not a DbapiClass)";
}

struct Row {
  std::string_view code;
  DbapiClass expected;
};

constexpr auto Database = DbapiClass::DatabaseError;
constexpr auto Operational = DbapiClass::OperationalError;
constexpr auto NotSupported = DbapiClass::NotSupportedError;
constexpr auto Programming = DbapiClass::ProgrammingError;
constexpr auto Data = DbapiClass::DataError;
constexpr auto Integrity = DbapiClass::IntegrityError;
constexpr auto Internal = DbapiClass::InternalError;
constexpr auto Rollback = DbapiClass::TransactionRollbackError;
constexpr auto Canceled = DbapiClass::QueryCanceledError;

// Conditions the server reports, one or more per branch of the rule, and codes not
// assigned to any condition that fall in the same classes.
// clang-format off
constexpr Row server_codes[] = {
    {"00000", Database},      // successful_completion
    {"01000", Database},      // warning
    {"02000", Database},      // no_data
    {"03000", Database},      // sql_statement_not_yet_complete
    {"08000", Operational},   // connection_exception
    {"08006", Operational},   // connection_failure
    {"09000", Database},      // triggered_action_exception
    {"0A000", NotSupported},  // feature_not_supported
    {"0B000", Database},      // invalid_transaction_initiation
    {"0F000", Database},      // locator_exception
    {"0L000", Database},      // invalid_grantor
    {"0Z002", Database},      // stacked_diagnostics_accessed_without_active_handler
    {"20000", Programming},   // case_not_found
    {"21000", Programming},   // cardinality_violation
    {"22012", Data},          // division_by_zero
    {"22P02", Data},          // invalid_text_representation
    {"23505", Integrity},     // unique_violation
    {"23999", Integrity},
    {"24000", Internal},      // invalid_cursor_state
    {"25001", Internal},      // active_sql_transaction
    {"25P02", Internal},      // in_failed_sql_transaction
    {"26000", Operational},   // invalid_sql_statement_name
    {"27000", Operational},   // triggered_data_change_violation
    {"28000", Operational},   // class 28, authorization
    {"28P01", Operational},   // invalid_password
    {"2B000", Internal},      // dependent_privilege_descriptors_still_exist
    {"2B999", Internal},
    {"2BP01", Internal},      // dependent_objects_still_exist
    {"2D000", Internal},      // invalid_transaction_termination
    {"2F000", Internal},      // sql_routine_exception
    {"2F005", Internal},      // function_executed_no_return_statement
    {"29000", Database},
    {"2C000", Database},
    {"2E000", Database},
    {"2Z000", Database},
    {"34000", Operational},   // invalid_cursor_name
    {"38000", Internal},      // external_routine_exception
    {"39000", Internal},      // external_routine_invocation_exception
    {"39P01", Internal},      // trigger_protocol_violated
    {"3B000", Internal},      // savepoint_exception
    {"3D000", Programming},   // invalid_catalog_name
    {"3F000", Programming},   // invalid_schema_name
    {"30000", Database},
    {"35000", Database},
    {"3A000", Database},
    {"3C000", Database},
    {"40000", Rollback},      // transaction_rollback
    {"40001", Rollback},      // serialization_failure
    {"40P01", Rollback},      // deadlock_detected
    {"42000", Programming},   // syntax_error_or_access_rule_violation
    {"42601", Programming},   // syntax_error
    {"42P01", Programming},   // undefined_table
    {"44000", Programming},   // with_check_option_violation
    {"41000", Database},
    {"43000", Database},
    {"45000", Database},
    {"4Z000", Database},
    {"53000", Operational},   // insufficient_resources
    {"53100", Operational},   // disk_full
    {"54000", Operational},   // program_limit_exceeded
    {"55P03", Operational},   // lock_not_available
    {"57000", Operational},   // operator_intervention
    {"57014", Canceled},      // query_canceled
    {"57P01", Operational},   // admin_shutdown
    {"57999", Operational},
    {"58030", Operational},   // io_error
    {"F0000", Internal},      // config_file_error
    {"F0001", Internal},      // lock_file_exists
    {"HV000", Operational},   // fdw_error
    {"HV999", Operational},
    {"P0000", Internal},      // plpgsql_error
    {"P0001", Internal},      // raise_exception
    {"XX000", Internal},      // internal_error
    {"XX001", Internal},      // data_corrupted
    {"10000", Database},
    {"60000", Database},
    {"72999", Database},
    {"99999", Database},
    {"ZZ000", Database},
    {"G0000", Database},
};
// clang-format on

TESS_NATIVE_TEST(sqlstate_server_codes) {
  for (const Row& row : server_codes) {
    TESS_CHECK_EQ(class_name(sqlstate_base_class(row.code)), class_name(row.expected),
                  quoted(row.code));
  }
}

// Codes that are not five characters, lower case, NUL bytes and near misses of 57014:
// the rule looks at one or two characters, and at the whole text only for 57014.
// clang-format off
constexpr Row odd_codes[] = {
    {"", Database},
    {"0", Database},
    {"08", Operational},
    {"0A", NotSupported},
    {"0a000", Database},
    {"0a", Database},
    {"2", Database},
    {"2b000", Database},
    {"2d000", Database},
    {"2f000", Database},
    {"3", Database},
    {"3d000", Database},
    {"3b000", Database},
    {"4", Database},
    {"40", Rollback},
    {"5", Operational},
    {"57", Operational},
    {"5701", Operational},
    {"570140", Operational},
    {"57014 ", Operational},
    {" 57014", Database},
    {std::string_view("57014\0", 6), Operational},
    {"57O14", Operational},
    {"F", Internal},
    {"P", Internal},
    {"X", Internal},
    {"H", Operational},
    {"f0000", Database},
    {"p0001", Database},
    {"xx000", Database},
    {"hv000", Database},
    {std::string_view("\0" "8000", 5), Database},
    {std::string_view("0\0", 2), Database},
    {std::string_view("2\0", 2), Database},
    {std::string_view("08\0", 3), Operational},
    {"\x80" "8000", Database},
    {"0\xb8" "000", Database},
    {"\xff", Database},
    {"E0000", Database},
    {"Q0000", Database},
    {"W0000", Database},
    {"Y0000", Database},
};
// clang-format on

TESS_NATIVE_TEST(sqlstate_odd_codes) {
  for (const Row& row : odd_codes) {
    TESS_CHECK_EQ(class_name(sqlstate_base_class(row.code)), class_name(row.expected),
                  quoted(row.code));
  }
}

// The rule again, written as prefixes tried in order; used to sweep every code of one
// and two bytes (and, with a third byte, that nothing past the second counts).
struct Prefix {
  std::string_view prefix;
  DbapiClass cls;
};

constexpr Prefix prefix_rule[] = {
    {"08", Operational}, {"0A", NotSupported}, {"0", Database},     {"20", Programming},
    {"21", Programming}, {"22", Data},         {"23", Integrity},   {"24", Internal},
    {"25", Internal},    {"26", Operational},  {"27", Operational}, {"28", Operational},
    {"2B", Internal},    {"2D", Internal},     {"2F", Internal},    {"2", Database},
    {"34", Operational}, {"38", Internal},     {"39", Internal},    {"3B", Internal},
    {"3D", Programming}, {"3F", Programming},  {"3", Database},     {"40", Rollback},
    {"42", Programming}, {"44", Programming},  {"4", Database},     {"5", Operational},
    {"F", Internal},     {"P", Internal},      {"X", Internal},     {"H", Operational},
};

DbapiClass by_prefix(std::string_view code) {
  if (code == "57014") return Canceled;
  for (const Prefix& p : prefix_rule) {
    if (code.substr(0, p.prefix.size()) == p.prefix) return p.cls;
  }
  return Database;
}

TESS_NATIVE_TEST(sqlstate_every_two_byte_prefix) {
  std::string wrong;
  std::size_t count = 0;
  auto probe = [&](std::string_view code) {
    const DbapiClass got = sqlstate_base_class(code);
    const DbapiClass expected = by_prefix(code);
    if (got == expected) return;
    // The first few are enough to see which branch is wrong.
    if (count++ < 8) {
      wrong += quoted(code) + " gave " + std::string(class_name(got)) + " instead of " +
               std::string(class_name(expected)) + "; ";
    }
  };
  for (int a = 0; a < 256; ++a) {
    const char one[] = {static_cast<char>(a)};
    probe(std::string_view(one, 1));
    for (int b = 0; b < 256; ++b) {
      const char code[] = {static_cast<char>(a), static_cast<char>(b), '0', '1', '4'};
      probe(std::string_view(code, 2));
      probe(std::string_view(code, 3));
      probe(std::string_view(code, 5));
    }
  }
  TESS_CHECK(count == 0, std::to_string(count) + " codes classed wrongly: " + wrong);
}

}  // namespace
