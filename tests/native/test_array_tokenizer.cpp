// The array text tokenizer: server texts, the rejected forms, nesting limits, escapes.
#include <cstring>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "pure/array_tokenizer.hpp"

namespace {

using tessera::array_error_message;
using tessera::array_unescape;
using tessera::array_unescape_too_small;
using tessera::array_unescaped_bound;
using tessera::ArrayError;
using tessera::ArrayToken;
using tessera::ArrayTokenizer;
using tessera::ArrayTokenKind;
using tessera::CharScheme;
using tessera::native_tests::quoted;

// Unescapes into a buffer of exactly the documented size followed by guard bytes.
std::string unescaped(std::string_view raw, std::string_view context,
                      CharScheme scheme = CharScheme::SingleBytes) {
  constexpr char guard = '\x5a';
  constexpr std::size_t guard_len = 8;
  std::string buffer(array_unescaped_bound(raw) + guard_len, guard);
  const std::size_t n =
      array_unescape(raw, std::span<char>(buffer.data(), array_unescaped_bound(raw)), scheme);
  TESS_CHECK(n <= raw.size(), context);
  if (n > raw.size()) return "(overflow)";
  TESS_CHECK(buffer[n] == '\0', context);
  TESS_CHECK(buffer.find_first_not_of(guard, array_unescaped_bound(raw)) == std::string::npos,
             context);
  return buffer.substr(0, n);
}

// An element or NULL token as the streams below write it: "N" for NULL, u<...> and
// q<...> for unquoted and quoted elements (unescaped).
std::string element_text(const ArrayToken& token, std::string_view text, std::string_view context,
                         CharScheme scheme) {
  if (token.kind == ArrayTokenKind::Null) return "N";
  TESS_CHECK(token.kind == ArrayTokenKind::Element, context);
  TESS_CHECK(
      token.text.empty() || (token.text.data() >= text.data() &&
                             token.text.data() + token.text.size() <= text.data() + text.size()),
      context);
  std::string out = token.quoted ? "q<" : "u<";
  out += token.escaped ? unescaped(token.text, context, scheme) : std::string(token.text);
  out += '>';
  return out;
}

// What the one-pass walk of a one-level text gives, checked against the stream of
// next() (`stream`): the same stream when it finishes, a part of it from the start
// when it hands the text back. Returns how it ended.
tessera::ArrayFlatWalk check_flat_walk(std::string_view text, CharScheme scheme,
                                       const std::string& stream, std::string_view context) {
  const ArrayTokenizer tokenizer(text, scheme);
  std::string flat;
  const tessera::ArrayFlatWalk how = tokenizer.walk_flat([&](const ArrayToken& token) {
    flat += element_text(token, text, context, scheme);
    flat += ' ';
    return true;
  });
  if (how == tessera::ArrayFlatWalk::Done) {
    TESS_CHECK_EQ(flat + "$", stream, context);
  } else {
    TESS_CHECK(how == tessera::ArrayFlatWalk::Fallback, context);
    TESS_CHECK(stream.starts_with(flat), context);
    // Only a text next() walks into an inner level or an error hands back.
    TESS_CHECK(stream.find('{') != std::string::npos || stream.find('!') != std::string::npos,
               context);
  }
  return how;
}

// The token stream of `text` in one line: "{" and "}" for inner levels, "N" for NULL,
// u<...> and q<...> for unquoted and quoted elements (unescaped), "$" for the end and
// "!" with the message for an error. Checks on the way what every stream must keep:
// elements are slices of the text, the depth follows the braces, and the last token
// repeats once the walk is over; and the one-pass walk of one-level texts agrees.
std::string tokens(std::string_view text, CharScheme scheme = CharScheme::SingleBytes) {
  const std::string context = quoted(text);
  ArrayTokenizer tokenizer(text, scheme);
  std::string out;
  int depth = 0;
  for (std::size_t step = 0; step <= text.size() + 1; ++step) {
    const ArrayToken token = tokenizer.next();
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case ArrayTokenKind::Open:
        ++depth;
        out += '{';
        break;
      case ArrayTokenKind::Close:
        --depth;
        out += '}';
        break;
      case ArrayTokenKind::Null:
      case ArrayTokenKind::Element:
        out += element_text(token, text, context, scheme);
        break;
      case ArrayTokenKind::End:
      case ArrayTokenKind::Error: {
        out += token.kind == ArrayTokenKind::End ? "$" : "!";
        out += array_error_message(token.error);
        TESS_CHECK((token.kind == ArrayTokenKind::Error) == (token.error != ArrayError::None),
                   context);
        const ArrayToken again = tokenizer.next();
        TESS_CHECK(again.kind == token.kind && again.error == token.error, context);
        check_flat_walk(text, scheme, out, context);
        return out;
      }
    }
    TESS_CHECK(tokenizer.depth() == depth && depth >= 0 && depth <= ArrayTokenizer::max_depth,
               context);
  }
  // Every token but the last consumes at least one byte.
  TESS_CHECK(false, context);
  return out + " (no end)";
}

struct Row {
  std::string_view text;
  std::string_view expected;
};

constexpr std::string_view no_brace = "!array does not start with '{'";
constexpr std::string_view only_brace = "!malformed array: '{'";
constexpr std::string_view too_deep = "!excessive array dimensions";
constexpr std::string_view unbalanced = "!unbalanced braces in array";
constexpr std::string_view no_end = "!array does not end with '}'";
constexpr std::string_view unterminated = "!unterminated quoted element in array";
constexpr std::string_view unexpected = "!unexpected character in array";
constexpr std::string_view missing = "!missing element in array";
constexpr std::string_view uneven = "!array levels of different shapes";
constexpr std::string_view bad_bounds = "!malformed array bounds";

// Array texts as the server writes them (psql -At output of the query in the comment).
// clang-format off
const Row server_texts[] = {
    // SELECT ARRAY[['a b','c"d'],[NULL,'\\']]
    {R"({{"a b","c\"d"},{NULL,"\\\\"}})", R"({ q<a b> q<c"d> } { N q<\\> } $)"},
    // SELECT '{{1,2},{3,4}}'::int[]
    {"{{1,2},{3,4}}", "{ u<1> u<2> } { u<3> u<4> } $"},
    // SELECT '{}'::text[], ARRAY[]::int[], ARRAY['{}'::int[]]
    {"{}", "$"},
    // SELECT '[0:1]={1,2}'::int[]
    {"[0:1]={1,2}", "u<1> u<2> $"},
    // SELECT '[-2:-1]={7,8}'::int[]
    {"[-2:-1]={7,8}", "u<7> u<8> $"},
    // SELECT '[0:1][1:2]={{1,2},{3,4}}'::int[]: a bracket group per dimension
    {"[0:1][1:2]={{1,2},{3,4}}", "{ u<1> u<2> } { u<3> u<4> } $"},
    // SELECT '[0:0][-1:0][2:2]={{{1},{2}}}'::int[]
    {"[0:0][-1:0][2:2]={{{1},{2}}}", "{ { u<1> } { u<2> } } $"},
    // SELECT ARRAY['a,b', 'q"uote', 'back\\slash', '', 'NULL', 'null', ' sp ', '{br}']
    {R"({"a,b","q\"uote","back\\\\slash","","NULL","null"," sp ","{br}"})",
     R"(q<a,b> q<q"uote> q<back\\slash> q<> q<NULL> q<null> q< sp > q<{br}> $)"},
    // SELECT '{NULL,null,"NULL"}'::text[]
    {R"({NULL,NULL,"NULL"})", "N N q<NULL> $"},
    // SELECT ARRAY['\x0041'::bytea, '\x'::bytea, NULL]
    {R"({"\\x0041","\\x",NULL})", R"(q<\x0041> q<\x> N $)"},
    // SET bytea_output TO escape; SELECT ARRAY['\x0041ff5c'::bytea]
    {R"({"\\000A\\377\\\\"})", R"(q<\000A\377\\> $)"},
    // SELECT ARRAY['\'::text]
    {R"({"\\"})", R"(q<\> $)"},
    // SELECT ARRAY['a\\"b']
    {R"({"a\\\\\"b"})", R"(q<a\\"b> $)"},
    // SELECT ARRAY[1.5, NULL, -2]::float8[]
    {"{1.5,NULL,-2}", "u<1.5> N u<-2> $"},
    // SELECT ARRAY['infinity'::date,'-infinity','2024-02-29']
    {"{infinity,-infinity,2024-02-29}", "u<infinity> u<-infinity> u<2024-02-29> $"},
    // SELECT ARRAY['2024-01-02 03:04:05+00'::timestamptz]
    {R"({"2024-01-02 03:04:05+00"})", "q<2024-01-02 03:04:05+00> $"},
    // SELECT ARRAY['12:34:56'::time, NULL]
    {"{12:34:56,NULL}", "u<12:34:56> N $"},
    // SELECT ARRAY['1 day 02:00'::interval]
    {R"({"1 day 02:00:00"})", "q<1 day 02:00:00> $"},
    // SELECT ARRAY[true,false]
    {"{t,f}", "u<t> u<f> $"},
    // SELECT ARRAY['é', 'ü x']
    {"{\xc3\xa9,\"\xc3\xbc x\"}", "u<\xc3\xa9> q<\xc3\xbc x> $"},
    // SELECT ARRAY[E'tab\there', E'nl\nx']
    {"{\"tab\there\",\"nl\nx\"}", "q<tab\there> q<nl\nx> $"},
    // SELECT ARRAY[point(1,2), point(3,4)]
    {R"~({"(1,2)","(3,4)"})~", "q<(1,2)> q<(3,4)> $"},
    // SELECT ARRAY[ROW(1,'a b')::record]
    {R"~({"(1,\"a b\")"})~", R"~(q<(1,"a b")> $)~"},
    // SELECT ARRAY[['a','b']]::text[]
    {"{{a,b}}", "{ u<a> u<b> } $"},
    // SELECT '{""}'::text[], ARRAY[' ','']
    {R"({""})", "q<> $"},
    {R"({" ",""})", "q< > q<> $"},
};
// clang-format on

TESS_NATIVE_TEST(array_server_texts) {
  for (const Row& row : server_texts) {
    TESS_CHECK_EQ(tokens(row.text), row.expected, quoted(row.text));
  }
}

// The forms the caster rejects, and the edges around each rejection.
// clang-format off
const Row rejected[] = {
    {"", no_brace},
    {"1,2", no_brace},
    {" {1}", no_brace},
    {"}", no_brace},
    {"[1:2][1:2]", bad_bounds},
    {"[1:2][1:2]x{1}", bad_bounds},
    {"[1:2]x[1:2]={1}", bad_bounds},
    {"[", bad_bounds},
    {"[1:2]", bad_bounds},
    {"[1:2]=", no_brace},
    {"[1:2]x{1}", bad_bounds},
    {"[1:2={1}", bad_bounds},
    {"[1:2] ={1}", bad_bounds},
    {"{", only_brace},
    {"[1:2]={", only_brace},
    {std::string_view("{\0}", 3), only_brace},
    {std::string_view("{\0", 2), only_brace},
    {"{1}}", "u<1> !unbalanced braces in array"},
    {"{}}", unbalanced},
    {"{a}b}", "u<a> !unbalanced braces in array"},
    {"{{1}}}}", "{ u<1> } !unbalanced braces in array"},
    // What a lying server may send: the text cut short, quotes left open, stray bytes,
    // levels that do not nest.
    {"{1,2", no_end},
    {"{1,2)", no_end},
    {"{{1},", no_end},
    {"{1,2}x", no_end},
    {"{{1}", "{ u<1> !unbalanced braces in array"},
    {"{{1},{2}", "{ u<1> } { u<2> !unbalanced braces in array"},
    {R"({"a})", unterminated},
    {R"({"a,b})", unterminated},
    {R"({"})", unterminated},
    {R"({"a\"})", unterminated},
    {R"({x,"})", "u<x> !unterminated quoted element in array"},
    {R"({"a"b,c})", "q<a> !unexpected character in array"},
    {R"({"a""b"})", "q<a> !unexpected character in array"},
    {R"({a"b"})", unexpected},
    {"{a{b}}", unexpected},
    {R"({a\})", unexpected},
    {"{{1}2}", "{ u<1> } !unexpected character in array"},
    {"{{1}{2}}", "{ u<1> } !unexpected character in array"},
    {"{,}", missing},
    {"{1,,2}", "u<1> !missing element in array"},
    {"{1,2,}", "u<1> u<2> !missing element in array"},
    {"{{1},}", "{ u<1> } !missing element in array"},
    {"{{1,}}", "{ u<1> !missing element in array"},
    {"{{1},2}}}", "{ u<1> } !array levels of different shapes"},
    {"{1,{2}}", "u<1> !array levels of different shapes"},
    {"{{1},2}", "{ u<1> } !array levels of different shapes"},
    {"{{1,2},{3}}", "{ u<1> u<2> } { u<3> !array levels of different shapes"},
    {"{{1},{2,3}}", "{ u<1> } { u<2> u<3> !array levels of different shapes"},
    {"{{{1}},{2}}", "{ { u<1> } } { !array levels of different shapes"},
    {"{{1},{{2}}}", "{ u<1> } { !array levels of different shapes"},
    {"{{},{1}}", "{ } { u<1> !array levels of different shapes"},
    {"{{1},{}}", "{ u<1> } { !array levels of different shapes"},
    {"{{},1}", "{ } !array levels of different shapes"},
    {"{{{}},{1}}", "{ { } } { !array levels of different shapes"},
};
// clang-format on

TESS_NATIVE_TEST(array_rejected_texts) {
  for (const Row& row : rejected) {
    TESS_CHECK_EQ(tokens(row.text), row.expected, quoted(row.text));
  }
}

// Bounds decoration: one bracket group of two signed numbers per dimension, then '=';
// the lengths must be those of the levels, and the bounds are not kept.
// clang-format off
const Row decorated[] = {
    {"[1:3]={1,2,3}", "u<1> u<2> u<3> $"},
    {"[0:2]={1,2,3}", "u<1> u<2> u<3> $"},
    {"[+0:-1]={}", bad_bounds},
    {"[0:0]={{1}}", "{ u<1> } !malformed array bounds"},
    {"[0:0][0:0]={{1}}", "{ u<1> } $"},
    {"[0:0][1:2]={{1}}", "{ u<1> } !malformed array bounds"},
    {"[0:1]={1,2,3}", "u<1> u<2> u<3> !malformed array bounds"},
    {"[0:1][0:0]={1,2}", "u<1> u<2> !malformed array bounds"},
    {"[]={1}", bad_bounds},
    {"[[1]]={1}", bad_bounds},
    {"[x]={\"a\"}", bad_bounds},
    {"[1]={1}", bad_bounds},
    {"[1:]={1}", bad_bounds},
    {"[1:1:1]={1}", bad_bounds},
    {"[0:1]={}", bad_bounds},
    {"[1234567890123456789:1]={1}", bad_bounds},
    {"[9709068475021589709068475021", bad_bounds},  // found by the fuzz target
    {"[-999999999999999999:999999999999999999]={1}", "u<1> !malformed array bounds"},
};
// clang-format on

TESS_NATIVE_TEST(array_bounds_decoration) {
  for (const Row& row : decorated) {
    TESS_CHECK_EQ(tokens(row.text), row.expected, quoted(row.text));
  }
}

// Elements: quoting, escapes, NULL spellings, and the readings the server's input
// gives texts the server never writes.
// clang-format off
const Row elements[] = {
    {"{a b,c}", "u<a b> u<c> $"},
    {"{1,2,3}", "u<1> u<2> u<3> $"},
    {"{null,Null,nULL,NULL}", "N N N N $"},
    {R"({"NULL","null"})", "q<NULL> q<null> $"},
    {R"({NULLS,NUL, NULL,NULL ,NU\LL})", R"(u<NULLS> u<NUL> u< NULL> u<NULL > u<NULL> $)"},
    {R"({\NULL})", "u<NULL> $"},
    {R"({"a,b","x\"y","p\\\\q"})", R"(q<a,b> q<x"y> q<p\\q> $)"},
    {R"({"a}b","{c}"})", "q<a}b> q<{c}> $"},
    {R"({a\,b,c})", "u<a,b> u<c> $"},
    {R"({a\}b})", "u<a}b> $"},
    {R"({a\"b})", R"(u<a"b> $)"},
    {R"({a\{b})", "u<a{b> $"},
    {R"({"\\",x})", R"(q<\> u<x> $)"},
    {"{\xff,\x80\x01}", "u<\xff> u<\x80\x01> $"},
    // An escaped delimiter is the element's; the next one separates again.
    {R"({a\,,b})", "u<a,> u<b> $"},
    {R"({"a\\",b})", R"(q<a\> u<b> $)"},
    // Empty inner levels, all of one length.
    {"{{},{}}", "{ } { } $"},
    {"{{}}", "{ } $"},
    {"{{{}},{{}}}", "{ { } } { { } } $"},
};
// clang-format on

TESS_NATIVE_TEST(array_elements) {
  for (const Row& row : elements) {
    TESS_CHECK_EQ(tokens(row.text), row.expected, quoted(row.text));
  }
}

std::string nested(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '{') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), '}');
}

TESS_NATIVE_TEST(array_nesting_limit) {
  // The outermost level and sixteen inside it parse; one more is refused at its brace.
  std::string deepest;
  for (int i = 0; i < 16; ++i) deepest += "{ ";
  deepest += "u<1>";
  for (int i = 0; i < 16; ++i) deepest += " }";
  deepest += " $";
  TESS_CHECK_EQ(tokens(nested(17, "1")), deepest, "17 levels");

  std::string refused;
  for (int i = 0; i < 16; ++i) refused += "{ ";
  refused += too_deep;
  TESS_CHECK_EQ(tokens(nested(18, "1")), refused, "18 levels");
  TESS_CHECK_EQ(tokens(nested(18, "")), refused, "18 empty levels");

  // The limit is on the levels open at once, not on the braces seen: a second branch
  // as deep as the first parses, and one level more in it is refused.
  const std::string deep_pair = "{" + nested(16, "1") + "," + nested(16, "2") + "}";
  const std::string stream = tokens(deep_pair);
  TESS_CHECK(stream.ends_with("} $"), quoted(deep_pair));
  TESS_CHECK(stream.find('!') == std::string::npos, quoted(deep_pair));
  const std::string deeper_second = "{" + nested(16, "1") + "," + nested(17, "2") + "}";
  TESS_CHECK(tokens(deeper_second).ends_with(too_deep), quoted(deeper_second));
}

// Which texts the one-pass walk takes whole (its tokens are checked against next()'s
// for every text of this file, through tokens()).
TESS_NATIVE_TEST(array_flat_walk_takes_one_level_texts) {
  using tessera::ArrayFlatWalk;
  struct FlatRow {
    std::string_view text;
    ArrayFlatWalk how;
  };
  const FlatRow rows[] = {
      {"{}", ArrayFlatWalk::Done},
      {"{1,2,NULL,-3}", ArrayFlatWalk::Done},
      {R"({a1,"b,c","q\"uote","{br}",""})", ArrayFlatWalk::Done},
      {"[0:1]={7,8}", ArrayFlatWalk::Done},
      {"{{1,2},{3,4}}", ArrayFlatWalk::Fallback},
      {"{1,{2}}", ArrayFlatWalk::Fallback},
      {"{1,}2}", ArrayFlatWalk::Fallback},
      {"{}}", ArrayFlatWalk::Fallback},
      {"1,2", ArrayFlatWalk::Fallback},
      {"{", ArrayFlatWalk::Fallback},
      {"[0:1][1:2]={{1,2},{3,4}}", ArrayFlatWalk::Fallback},
  };
  for (const FlatRow& row : rows) {
    const std::string context = quoted(row.text);
    TESS_CHECK(
        check_flat_walk(row.text, CharScheme::SingleBytes, tokens(row.text), context) == row.how,
        context);
  }
  // A visitor that refuses stops the walk at once.
  std::size_t visited = 0;
  const ArrayTokenizer tokenizer("{1,2,3}");
  TESS_CHECK(tokenizer.walk_flat([&](const ArrayToken&) { return ++visited < 2; }) ==
                 ArrayFlatWalk::Stopped,
             "stopped");
  TESS_CHECK_EQ(visited, std::size_t{2}, "stopped");
  // A tokenizer already walked into is handed back.
  ArrayTokenizer nested("{{1}}");
  nested.next();
  TESS_CHECK(nested.walk_flat([](const ArrayToken&) { return true; }) == ArrayFlatWalk::Fallback,
             "walked into");
}

TESS_NATIVE_TEST(array_elements_are_slices_until_unescaped) {
  const std::string_view text = R"({"a\"b",c,"d e",f\\g})";
  ArrayTokenizer tokenizer(text);

  const ArrayToken first = tokenizer.next();
  TESS_CHECK(first.kind == ArrayTokenKind::Element && first.quoted && first.escaped, "first");
  TESS_CHECK_EQ(first.text, R"(a\"b)", "first raw");
  TESS_CHECK(first.text.data() == text.data() + 2, "first points into the text");

  const ArrayToken second = tokenizer.next();
  TESS_CHECK(second.kind == ArrayTokenKind::Element && !second.quoted && !second.escaped, "second");
  TESS_CHECK_EQ(second.text, "c", "second raw");
  TESS_CHECK(second.text.data() == text.data() + 8, "second points into the text");

  const ArrayToken third = tokenizer.next();
  TESS_CHECK(third.kind == ArrayTokenKind::Element && third.quoted && !third.escaped, "third");
  TESS_CHECK_EQ(third.text, "d e", "third raw");

  const ArrayToken fourth = tokenizer.next();
  TESS_CHECK(fourth.kind == ArrayTokenKind::Element && !fourth.quoted && fourth.escaped, "fourth");
  TESS_CHECK_EQ(fourth.text, R"(f\\g)", "fourth raw");

  TESS_CHECK(tokenizer.next().kind == ArrayTokenKind::End, "end");
}

// Texts cut out of a larger buffer: nothing past the given length is read, whatever
// follows it.
TESS_NATIVE_TEST(array_text_need_not_end_at_a_nul) {
  const std::string_view buffer = "{1,\"x\"}{2}[0:0]={7},";
  TESS_CHECK_EQ(tokens(buffer.substr(0, 7)), "u<1> q<x> $", "first");
  TESS_CHECK_EQ(tokens(buffer.substr(7, 3)), "u<2> $", "second");
  TESS_CHECK_EQ(tokens(buffer.substr(10, 9)), "u<7> $", "third");
  TESS_CHECK_EQ(tokens(buffer.substr(0, 1)), only_brace, "brace cut off");
  TESS_CHECK_EQ(tokens(buffer.substr(10, 5)), bad_bounds, "decoration cut off");
}

struct UnescapeRow {
  std::string_view raw;
  std::string_view expected;
};

// clang-format off
constexpr UnescapeRow unescapes[] = {
    {"", ""},
    {"abc", "abc"},
    {R"(a\"b)", R"(a"b)"},
    {R"(\\)", R"(\)"},
    {R"(\\\\)", R"(\\)"},
    {R"(\a\b)", "ab"},
    {R"(\x41)", "x41"},
    {R"(\000)", "000"},
    {R"(\)", ""},
    {R"(ab\)", "ab"},
    {R"(\\\)", R"(\)"},
    {std::string_view("\\\0z", 3), std::string_view("\0z", 2)},
    {"\\\xff\xfe", "\xff\xfe"},
};
// clang-format on

TESS_NATIVE_TEST(array_unescape_table) {
  for (const UnescapeRow& row : unescapes) {
    TESS_CHECK_EQ(unescaped(row.raw, quoted(row.raw)), row.expected, quoted(row.raw));
  }
}

TESS_NATIVE_TEST(array_unescape_refuses_a_short_buffer) {
  char buffer[4] = {'#', '#', '#', '#'};
  TESS_CHECK(array_unescape("abcd", std::span<char>(buffer, 4)) == array_unescape_too_small,
             "no room for the NUL");
  TESS_CHECK(std::string_view(buffer, 4) == "####", "nothing written");
  TESS_CHECK(array_unescape("", std::span<char>()) == array_unescape_too_small, "no room at all");
  TESS_CHECK(array_unescape("abc", std::span<char>(buffer, 4)) == 3, "exact fit");
  TESS_CHECK_EQ(std::string_view(buffer, 4), std::string_view("abc\0", 4), "exact fit text");
}

TESS_NATIVE_TEST(array_error_messages) {
  TESS_CHECK_EQ(array_error_message(ArrayError::None), "", "None");
  TESS_CHECK_EQ(array_error_message(ArrayError::NoOpeningBrace), "array does not start with '{'",
                "NoOpeningBrace");
  TESS_CHECK_EQ(array_error_message(ArrayError::OnlyOpeningBrace), "malformed array: '{'",
                "OnlyOpeningBrace");
  TESS_CHECK_EQ(array_error_message(ArrayError::TooManyDimensions), "excessive array dimensions",
                "TooManyDimensions");
  TESS_CHECK_EQ(array_error_message(ArrayError::UnbalancedBraces), "unbalanced braces in array",
                "UnbalancedBraces");
}

}  // namespace

// Texts in client encodings whose second byte of a character can be '\\', '"', '{', '}'
// or ',', as the server writes them: SJIS 0x955C (U+8868), 0x837D (U+30BD), 0x837B;
// BIG5 0xB35C (U+8A31), 0xA55C (U+529F), 0xA47D; GBK 0x8122, 0x812C; GB18030 0x81308130.
struct SchemeRow {
  CharScheme scheme;
  std::string_view text;
  std::string_view expected;
};
// clang-format off
const SchemeRow multibyte_texts[] = {
    {CharScheme::ShiftJis, "{\x95\x5c,x}", "u<\x95\x5c> u<x> $"},
    {CharScheme::ShiftJis, "{\x83\x7d,\x83\x7b}", "u<\x83}> u<\x83{> $"},
    {CharScheme::ShiftJis, "{\"\x95\x5c\\\\\",\"\\\"\x95\x5c\"}", "q<\x95\x5c\\> q<\"\x95\x5c> $"},
    // A backslash escapes the whole character after it.
    {CharScheme::ShiftJis, "{\"\\\x95\x5c\"}", "q<\x95\x5c> $"},
    // Half-width katakana are one byte: the backslash after one is a real escape.
    {CharScheme::ShiftJis, "{\"\xb1\\\"\"}", "q<\xb1\"> $"},
    {CharScheme::HighLeadPair, "{{\xb3\x5c,\"\xa5\x5c,\"},{\xa4\x7d,\xa4\x7b}}", "{ u<\xb3\x5c> q<\xa5\x5c,> } { u<\xa4}> u<\xa4{> } $"},
    // An escaped character or a quote that ends with the second byte of one.
    {CharScheme::ShiftJis, "{\"\x95\x5c\"}", "q<\x95\x5c> $"},
    {CharScheme::ShiftJis, "{\"\x95\x5c}", "!unterminated quoted element in array"},
    {CharScheme::HighLeadPair, "{\x81\x22,\x81\x2c}", "u<\x81\"> u<\x81,> $"},
    {CharScheme::Gb18030, "{\x81\x30\x81\x30,\x81\x5c}", "u<\x81\x30\x81\x30> u<\x81\x5c> $"},
    // A character that takes in the last byte leaves the text without its closing brace.
    {CharScheme::Gb18030, "{a,\x81\x30}", "u<a> !array does not end with '}'"},
    {CharScheme::Gb18030, "{a,\x81\x30\x81}", "u<a> !array does not end with '}'"},
    {CharScheme::Gb18030, "{a,\x81\x30\x81\x30}", "u<a> u<\x81\x30\x81\x30> $"},
    {CharScheme::ShiftJis, "{\x95}", "!array does not end with '}'"},
    {CharScheme::ShiftJis, "{\"\x95}", "!unterminated quoted element in array"},
    // Byte by byte the same text splits the character: what the schemes are for.
    {CharScheme::SingleBytes, "{\x83\x7d,x}", "u<\x83> !unbalanced braces in array"},
};
// clang-format on

TESS_NATIVE_TEST(array_multibyte_client_encodings) {
  for (const SchemeRow& row : multibyte_texts) {
    TESS_CHECK_EQ(tokens(row.text, row.scheme), row.expected, quoted(row.text));
  }
}
