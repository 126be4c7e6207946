// The runner of the native tests: runs every registered test and prints the tally.
#include "harness.hpp"

#include <cstdio>
#include <exception>
#include <vector>

namespace tessera::native_tests {

namespace {

// Gathers tests during static initialisation, then runs the selected ones in registration order
// and tallies their checks. Each Registrar adds a row to the table before main starts reading it.
// While a test runs, current_test holds its name, which record prints with a failure. A failed
// check only raises a counter, so the test goes on, and the exit status comes from that counter.
struct Test {
  const char* name;
  TestFunction function;
};

// A function-local table, so registration from other units' static initialisers
// never runs before the table exists.
std::vector<Test>& registered() {
  static std::vector<Test> tests;
  return tests;
}

const char* current_test = "(none)";
std::size_t passed = 0;
std::size_t failed = 0;

}  // namespace

Registrar::Registrar(const char* name, TestFunction function) {
  // Only the pointer is kept, so the name must outlive the run; TESS_NATIVE_TEST passes a string
  // literal.
  registered().push_back({name, function});
}

void record(bool ok, const char* file, int line, std::string_view what, std::string_view detail) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  // The precision bounds the output because a string_view need not end in a NUL.
  std::printf("FAIL %s (%s:%d): %.*s", current_test, file, line, static_cast<int>(what.size()),
              what.data());
  if (!detail.empty()) std::printf(" [%.*s]", static_cast<int>(detail.size()), detail.data());
  std::printf("\n");
}

std::string quoted(std::string_view text, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text.substr(0, limit)) {
    // Plain char may be signed, and a negative value would index `hex` out of range. Byte 0xe9
    // gives indexes 14 and 9, written \xe9.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  out += '"';
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

void check_equal(std::string_view actual, std::string_view expected, std::string_view context,
                 const char* file, int line) {
  const std::string what = "got " + quoted(actual) + ", expected " + quoted(expected);
  record(actual == expected, file, line, what, context);
}

void check_equal(std::size_t actual, std::size_t expected, std::string_view context,
                 const char* file, int line) {
  const std::string what =
      "got " + std::to_string(actual) + ", expected " + std::to_string(expected);
  record(actual == expected, file, line, what, context);
}

}  // namespace tessera::native_tests

int main(int argc, char** argv) {
  using namespace tessera::native_tests;
  // Arguments, when given, select the tests whose names contain one of them.
  for (const Test& test : registered()) {
    bool selected = argc < 2;
    for (int i = 1; i < argc && !selected; ++i) {
      // A case-sensitive substring match: "array_unescape" selects both array_unescape_table and
      // array_unescape_refuses_a_short_buffer.
      selected = std::string_view(test.name).find(argv[i]) != std::string_view::npos;
    }
    if (!selected) continue;
    current_test = test.name;
    try {
      test.function();
    } catch (const std::exception& e) {
      // An escaped exception ends its test and counts as one failed check; the next test still
      // runs.
      record(false, __FILE__, __LINE__, "exception escaped the test", e.what());
    } catch (...) {
      record(false, __FILE__, __LINE__, "exception escaped the test", "");
    }
  }
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
