// A small test harness for the pure cores: registered tests, checks that keep going.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessera::native_tests {

using TestFunction = void (*)();

// Adds a test to the run; used through TESS_NATIVE_TEST at namespace scope.
struct Registrar {
  Registrar(const char* name, TestFunction function);
};

// Records one check. A failed check prints where it was made, what was expected and
// the context (usually the table row), and the run goes on with the next check.
void record(bool ok, const char* file, int line, std::string_view what, std::string_view detail);

// The bytes of `text` in double quotes, with everything outside printable ASCII
// written as \xNN, so table rows read the same in the code and in a failure report.
// Texts longer than `limit` bytes are cut, with the full length noted.
std::string quoted(std::string_view text, std::size_t limit = 64);

// Compares and records; `context` names the case (the table row) in the report.
void check_equal(std::string_view actual, std::string_view expected, std::string_view context,
                 const char* file, int line);
void check_equal(std::size_t actual, std::size_t expected, std::string_view context,
                 const char* file, int line);

}  // namespace tessera::native_tests

#define TESS_NATIVE_TEST(name)                                                   \
  static void name();                                                            \
  static const ::tessera::native_tests::Registrar name##_registrar(#name, name); \
  static void name()

// A boolean check; the expression's text is the report.
#define TESS_CHECK(cond, context) \
  ::tessera::native_tests::record(static_cast<bool>(cond), __FILE__, __LINE__, #cond, context)

// An equality check of strings or sizes, showing both values on failure.
#define TESS_CHECK_EQ(actual, expected, context) \
  ::tessera::native_tests::check_equal(actual, expected, context, __FILE__, __LINE__)
