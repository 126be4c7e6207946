// The percent scanner in both dialects: placeholders, keys, conversions and the errors.
#include <string>
#include <string_view>

#include "harness.hpp"
#include "pure/percent_format.hpp"

namespace {

using tessera::PercentDialect;
using tessera::PercentError;
using tessera::PercentScanner;
using tessera::PercentToken;
using tessera::PercentTokenKind;
using tessera::native_tests::quoted;
using namespace std::string_view_literals;

std::string error_name(PercentError error) {
  switch (error) {
    case PercentError::None:
      return "none";
    case PercentError::IncompletePlaceholder:
      return "placeholder";
    case PercentError::IncompleteKey:
      return "key";
    case PercentError::IncompleteFormat:
      return "format";
    case PercentError::UnsupportedConversion:
      return "conversion";
  }
  return "?";
}

// The token stream of `text` in one line: L<run> for literal text, %% for a percent
// sign ((key)%% when keyed), $ and $(key) for placeholders, "." for the end and
// !kind@offset for an error (the conversion's offset, or the token's start for keys
// and placeholders), an unsupported byte shown as !conversion'c'@offset. Checks what
// every stream keeps on the way: tokens follow each other without gaps, slices lie in
// the text, the walk ends within size + 1 calls and its last token repeats.
std::string tokens(std::string_view text, PercentDialect dialect) {
  const std::string context = quoted(text);
  PercentScanner scanner(text, dialect);
  std::string out;
  std::size_t expected_start = 0;
  for (std::size_t step = 0; step <= text.size() + 1; ++step) {
    const PercentToken token = scanner.next();
    if (!out.empty()) out += ' ';
    TESS_CHECK(token.start == expected_start || token.kind == PercentTokenKind::Error, context);
    TESS_CHECK(
        token.key.empty() || (token.key.data() >= text.data() &&
                              token.key.data() + token.key.size() <= text.data() + text.size()),
        context);
    expected_start = scanner.position();
    const std::string key = token.named ? "(" + std::string(token.key) + ")" : "";
    switch (token.kind) {
      case PercentTokenKind::Literal:
        TESS_CHECK(!token.text.empty() && token.text.find('%') == std::string_view::npos, context);
        out += "L<" + std::string(token.text) + ">";
        break;
      case PercentTokenKind::Percent:
        out += key + "%%";
        break;
      case PercentTokenKind::Placeholder:
        out += "$" + key;
        break;
      case PercentTokenKind::End:
      case PercentTokenKind::Error: {
        if (token.kind == PercentTokenKind::End) {
          TESS_CHECK(token.error == PercentError::None && scanner.position() == text.size(),
                     context);
          out += ".";
        } else {
          out += "!" + error_name(token.error);
          if (token.error == PercentError::UnsupportedConversion) {
            out += "'" + std::string(1, token.conversion) + "'";
          }
          const bool at_conversion = token.error == PercentError::UnsupportedConversion ||
                                     token.error == PercentError::IncompleteFormat;
          out += "@" + std::to_string(at_conversion ? token.conversion_index : token.start);
        }
        const PercentToken again = scanner.next();
        TESS_CHECK(again.kind == token.kind && again.error == token.error, context);
        return out;
      }
    }
  }
  TESS_CHECK(false, context);
  return out + " (no end)";
}

struct Row {
  std::string_view text;
  std::string_view placeholders;  // the parameter walk
  std::string_view format;        // the formatter
};

// Each text read by both dialects, side by side, so where they part is plain.
// clang-format off
const Row rows[] = {
    {"", ".", "."},
    {"SELECT 1", "L<SELECT 1> .", "L<SELECT 1> ."},
    {"SELECT %s, %s", "L<SELECT > $ L<s, > $ L<s> .", "L<SELECT > $ L<, > $ ."},
    {"%s", "$ L<s> .", "$ ."},
    {"%%", "%% .", "%% ."},
    {"100%% of %s", "L<100> %% L< of > $ L<s> .", "L<100> %% L< of > $ ."},
    {"%%%s", "%% $ L<s> .", "%% $ ."},
    {"%%%%", "%% %% .", "%% %% ."},
    {"%(a)s = %(b)s", "$(a) L<s = > $(b) L<s> .", "$(a) L< = > $(b) ."},
    {"%()s", "$() L<s> .", "$() ."},
    // A bare "%" at the end: a placeholder to the walk, an unfinished format here.
    {"SELECT %", "L<SELECT > $ .", "L<SELECT > !format@8"},
    {"%", "$ .", "!format@1"},
    {"%(a)", "$(a) .", "!format@4"},
    // Conversion letters: the walk does not look at them.
    {"SELECT %d", "L<SELECT > $ L<d> .", "L<SELECT > !conversion'd'@8"},
    {"%(a)d", "$(a) L<d> .", "!conversion'd'@4"},
    {"%5s", "$ L<5s> .", "!conversion'5'@1"},
    {"% s", "$ L< s> .", "!conversion' '@1"},
    {"%\0"sv, "$ L<\0> ."sv, "!conversion'\0'@1"sv},
    {"a%\xe9", "L<a> $ L<\xe9> .", "L<a> !conversion'\xe9'@2"},
    // Keys: the walk stops at the first ")", the formatter balances the parentheses.
    {"%((a)s)s", "$((a) L<s)s> .", "$((a)s) ."},
    {"%(a(b)c)s", "$(a(b) L<c)s> .", "$(a(b)c) ."},
    {"%(a))s", "$(a) L<)s> .", "!conversion')'@4"},
    {"%(a", "!placeholder@0", "!key@0"},
    {"x %(a%s)s", "L<x > !placeholder@2", "L<x > $(a%s) ."},
    {"%(a)%s", "$(a) $ L<s> .", "(a)%% L<s> ."},
    {"%(a\0)s"sv, "!placeholder@0", "$(a\0) ."sv},
    {"%((a)", "$((a) .", "!key@0"},
    {"SELECT %(a", "L<SELECT > !placeholder@7", "L<SELECT > !key@7"},
    // Text after an error is never read.
    {"%d %(", "$ L<d > !placeholder@3", "!conversion'd'@1"},
};
// clang-format on

TESS_NATIVE_TEST(percent_both_dialects) {
  for (const Row& row : rows) {
    TESS_CHECK_EQ(tokens(row.text, PercentDialect::Placeholders), row.placeholders,
                  "walk " + quoted(row.text));
    TESS_CHECK_EQ(tokens(row.text, PercentDialect::Format), row.format,
                  "format " + quoted(row.text));
  }
}

// The walk continues right after ")" and right after a bare "%", so the letter that
// follows is ordinary text there; conversion_index says where the walk resumes.
TESS_NATIVE_TEST(percent_walk_resumes_after_placeholder) {
  const std::string_view text = "%s,%(k)s";
  PercentScanner scanner(text, PercentDialect::Placeholders);
  const PercentToken first = scanner.next();
  TESS_CHECK(first.kind == PercentTokenKind::Placeholder && !first.named, quoted(text));
  TESS_CHECK_EQ(first.conversion_index, std::size_t{1}, quoted(text));
  scanner.next();  // "s,"
  const PercentToken named = scanner.next();
  TESS_CHECK(named.kind == PercentTokenKind::Placeholder && named.named, quoted(text));
  TESS_CHECK_EQ(named.key, "k", quoted(text));
  TESS_CHECK_EQ(named.start, std::size_t{3}, quoted(text));
  TESS_CHECK_EQ(named.conversion_index, std::size_t{7}, quoted(text));
}

// Long texts: runs of ordinary bytes come as one literal, keys of any length are kept
// whole, and deep nesting in the formatter costs no more than its length.
TESS_NATIVE_TEST(percent_long_texts) {
  const std::string run(100000, 'x');
  TESS_CHECK_EQ(tokens(run, PercentDialect::Format), "L<" + run + "> .", "long run");

  const std::string long_key(5000, 'k');
  const std::string named = "%(" + long_key + ")s";
  TESS_CHECK_EQ(tokens(named, PercentDialect::Placeholders), "$(" + long_key + ") L<s> .",
                "long key walk");
  TESS_CHECK_EQ(tokens(named, PercentDialect::Format), "$(" + long_key + ") .", "long key format");

  const std::string deep = "%(" + std::string(3000, '(') + std::string(3000, ')') + ")s";
  TESS_CHECK_EQ(tokens(deep, PercentDialect::Format),
                "$(" + std::string(3000, '(') + std::string(3000, ')') + ") .", "deep key");
  const std::string unbalanced = "%(" + std::string(3000, '(') + std::string(2999, ')') + ")s";
  TESS_CHECK_EQ(tokens(unbalanced, PercentDialect::Format), "!key@0", "unbalanced deep key");
}

}  // namespace
