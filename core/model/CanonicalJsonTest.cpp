/*
 * Pins down, byte for byte, what the canonical JSON writer puts out, which texts the reader
 * refuses and with which code, how the typed reads judge a parsed value, and how strict the Base64
 * decoder is. Most checks are tables: a row struct feeds a parameterized fixture, one TEST_P body
 * runs for each row, and the row's label becomes part of the test name. Boundaries, such as the
 * deepest nesting or the first value past a limit, are tested from both sides. Refusals are
 * compared by error code, not just by the fact that something was thrown. The tests share no
 * mutable state, so they can run in any order.
 */
#include "core/model/CanonicalJson.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"

namespace hushwarden {
namespace {

using Code = JsonDecodeError::Code;
using nlohmann::json;

// Names each case of a table after its label.
struct Label {
    // Works for any row struct that has a `label` member. GoogleTest takes the result as part of
    // the test name, so labels must be unique within a table and made of letters, digits and
    // underscores.
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& caseInfo) const {
        return caseInfo.param.label;
    }
};

// Arrays inside arrays around an empty one: nested(3) is "[[[]]]". The text has no white space, so
// it is also the canonical encoding of deepArray(depth).
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using hushwarden::testing::bytesOf;

// ---------------------------------------------------------------------------------
// Writing

struct EncodeCase {
    const char* label;
    json value;
    // The exact bytes, held as a std::string because they contain raw UTF-8.
    std::string expected;
    // Comes last with a default, so a row that leaves it out tests the form with a plain "/".
    bool escapeSlash = false;
};

class CanonicalEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(CanonicalEncode, WritesTheCanonicalForm) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(CanonicalJson::encode(c.value, {.escapeSlash = c.escapeSlash}), c.expected);
}

// The NUL row passes an explicit length, since a plain literal would end at the NUL. DEL (0x7f)
// stays raw because the writer escapes only controls below 0x20. "-1.5e-07" has two exponent
// digits because to_chars writes at least two. The parameterized suite is registered as
// "Values/CanonicalEncode", apart from the plain TESTs that use the name CanonicalEncode below.
INSTANTIATE_TEST_SUITE_P(
    Values, CanonicalEncode,
    ::testing::Values(
        // Byte order of UTF-8 is scalar order: U+FFFF sorts before U+1F600, although
        // UTF-16 order would put the surrogate pair first; upper case before lower.
        EncodeCase{"SortsMembersByUtf8Bytes",
                   json{{"b", 1}, {"a", json{{"z", true}, {"", false}}}, {"B", nullptr},
                        {"\xF0\x9F\x98\x80", 2}, {"\xEF\xBF\xBF", 3}, {"\xC3\xA9", 4}},
                   "{\"B\":null,\"a\":{\"\":false,\"z\":true},\"b\":1,\"\xC3\xA9\":4,\"\xEF\xBF\xBF\":3,"
                   "\"\xF0\x9F\x98\x80\":2}"},
        EncodeCase{"KeepsArrayOrder", json::array({3, json::array(), json::object(), "x", 1}),
                   "[3,[],{},\"x\",1]"},
        EncodeCase{"EscapesQuoteBackslashAndControls", json("q\"b\\\b\f\n\r\t\x01\x1f\x7f"),
                   "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        EncodeCase{"EscapesNulAsUnicode", json(std::string("a\0b", 3)), "\"a\\u0000b\""},
        EncodeCase{"WritesNonAsciiRaw", json("\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"),
                   "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
        EncodeCase{"LeavesSlashPlain", json{{"path", "/srv/app"}}, "{\"path\":\"/srv/app\"}"},
        EncodeCase{"EscapesSlashInAssociatedData", json{{"path", "/srv/app"}}, "{\"path\":\"\\/srv\\/app\"}",
                   true},
        EncodeCase{"EscapesSlashInKeys", json{{"a/b", 1}}, "{\"a\\/b\":1}", true},
        EncodeCase{"IntegralDoubleHasNoFraction", json(725846400.0), "725846400"},
        EncodeCase{"Fraction", json(0.5), "0.5"},
        EncodeCase{"ShortestRoundTrip", json(0.1), "0.1"},
        EncodeCase{"DateWithFraction", json(725846400.25), "725846400.25"},
        EncodeCase{"NegativeZeroIsZero", json(-0.0), "0"},
        EncodeCase{"LargeDoubleInExponentForm", json(1e300), "1e+300"},
        EncodeCase{"SmallestSubnormal", json(5e-324), "5e-324"},
        EncodeCase{"NegativeDouble", json(-1.5e-7), "-1.5e-07"},
        EncodeCase{"LargestUnsigned", json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        EncodeCase{"NegativeInteger", json(-42), "-42"},
        EncodeCase{"SmallestSigned", json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        EncodeCase{"Literals", json::array({nullptr, true, false}), "[null,true,false]"}),
    Label{});

struct RefusedEncodeCase {
    const char* label;
    // No expected text goes with it: the value has no canonical form in either slash variant.
    json value;
};

class CanonicalEncodeRefusal : public ::testing::TestWithParam<RefusedEncodeCase> {};

// Runs both variants because the slash option must change how a character is escaped and not what
// is refused.
TEST_P(CanonicalEncodeRefusal, ThrowsEncodeError) {
    EXPECT_THROW((void)CanonicalJson::encode(GetParam().value), JsonEncodeError);
    EXPECT_THROW((void)CanonicalJson::encode(GetParam().value, {.escapeSlash = true}), JsonEncodeError);
}

// Builds `depth` arrays around each other from the inside out. The loop starts at 1 because the
// empty array is already one level, so deepArray(1) is [] and deepArray(3) is [[[]]]. json::array
// keeps the one-element list an array instead of leaving its shape to brace initialization.
json deepArray(int depth) {
    json value = json::array();
    for (int i = 1; i < depth; ++i) value = json::array({value});
    return value;
}

// nlohmann stores strings without checking their UTF-8, so the bad bytes reach the writer. C0 is
// below the lowest lead byte, C2; ED allows a second byte up to 9F, so A0 is a surrogate; F4
// allows up to 8F, so 90 is past U+10FFFF. NaN and infinity sit inside containers and the bad key
// in an object, so a failure below the top level must also end the whole encode. In TooDeep the
// innermost array meets the writer with 64 containers around it.
INSTANTIATE_TEST_SUITE_P(
    Values, CanonicalEncodeRefusal,
    ::testing::Values(RefusedEncodeCase{"NaN", json{{"d", std::numeric_limits<double>::quiet_NaN()}}},
                    RefusedEncodeCase{"Infinity", json::array({std::numeric_limits<double>::infinity()})},
                    RefusedEncodeCase{"NegativeInfinity", json(-std::numeric_limits<double>::infinity())},
                    RefusedEncodeCase{"TruncatedSequence", json("ab\xC3")},
                    RefusedEncodeCase{"LoneContinuationByte", json("\x80")},
                    RefusedEncodeCase{"Overlong", json("\xC0\xAF")},
                    RefusedEncodeCase{"EncodedSurrogate", json("\xED\xA0\x80")},
                    RefusedEncodeCase{"PastLastScalar", json("\xF4\x90\x80\x80")},
                    RefusedEncodeCase{"InvalidKey", json{{"\xFF", 1}}},
                    RefusedEncodeCase{"Binary", json::binary({1, 2})},
                    RefusedEncodeCase{"TooDeep", deepArray(CanonicalJson::maximumDepth + 1)}),
    Label{});

// The accepted side of the depth limit: with 64 arrays the innermost has 63 around it. isCanonical
// then parses the text again, which shows that the reader's limit is no tighter than the writer's.
TEST(CanonicalEncode, WritesTheDeepestNestingItReads) {
    const std::string text = CanonicalJson::encode(deepArray(CanonicalJson::maximumDepth));
    EXPECT_EQ(text, nested(CanonicalJson::maximumDepth));
    EXPECT_TRUE(CanonicalJson::isCanonical(text));
}

// Every double must come back bit for bit after writing and reading: dates are doubles
// and a drifting last bit would break the canonical check of a signed catalog.
TEST(CanonicalEncode, DoublesReadBackExactly) {
    // Chosen at the edges of number handling. 2^53 and its next double are written as integers;
    // 2^63 comes back as an unsigned integer token; 2^64 no longer fits and comes back as a
    // double; the subnormal and the largest values test the ends of the exponent range.
    const double samples[] = {0.1,
                              1.0 / 3.0,
                              -2.5e-300,
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::epsilon(),
                              9007199254740992.0,
                              9007199254740994.0,
                              9223372036854775808.0,
                              18446744073709551616.0,
                              1e22,
                              -1e22,
                              725846400.123456,
                              Date::fromSecondsSince1970(1.7e9 + 0.001).secondsSince2001()};
    for (const double sample : samples) {
        SCOPED_TRACE(sample);
        const std::string text = CanonicalJson::encode(json(sample));
        // Compared with ==, not with a tolerance, since one changed bit is a failure. The read
        // goes through JsonRead::number because a text such as "9007199254740992" parses to an
        // integer and not to a double.
        EXPECT_EQ(JsonRead::number(CanonicalJson::parse(text)), sample);
        EXPECT_TRUE(CanonicalJson::isCanonical(text)) << text;
    }
}

// ---------------------------------------------------------------------------------
// Reading and the canonical check

struct CanonicalTextCase {
    const char* label;
    std::string text;
    // The answer for the plain form; the next field is the answer for the "\/" form. They differ
    // only when the text contains a slash, because each variant accepts one spelling of it.
    bool canonical;
    bool canonicalWithEscapedSlash;
};

class CanonicalCheck : public ::testing::TestWithParam<CanonicalTextCase> {};

TEST_P(CanonicalCheck, AcceptsOnlyTheExactEncoding) {
    const CanonicalTextCase& c = GetParam();
    EXPECT_EQ(CanonicalJson::isCanonical(c.text), c.canonical);
    EXPECT_EQ(CanonicalJson::isCanonical(c.text, {.escapeSlash = true}), c.canonicalWithEscapedSlash);
    if (c.canonical) {
        EXPECT_EQ(CanonicalJson::encode(CanonicalJson::parse(c.text)), c.text);
        // Repeats the round trip through the secret reader and writer, which are separate
        // instantiations of the same templates and must give the same bytes.
        EXPECT_EQ(CanonicalJson::encode(CanonicalJson::parseSecret(bytesOf(c.text))), WipingString(c.text));
    }
}

// The refused rows parse to a value that is written differently, or do not parse: "1e2" comes back
// as "100" and "-0" as "0". 18446744073709551616 is 2^64, which a double holds exactly, so it is
// canonical; 18446744073709551617 rounds to that same double and is written with a final 6. For
// DuplicateKeys and Malformed the parse throws, and isCanonical must turn that into false instead
// of letting it escape.
INSTANTIATE_TEST_SUITE_P(
    Values, CanonicalCheck,
    ::testing::Values(
        CanonicalTextCase{"Record",
                          R"({"a":[1,-2,0.5,725846400,true,false,null],"b":{"c":"/x\"\\\n\u0001"},"d":""})", true,
                          false},
        CanonicalTextCase{"EscapedSlashVariant", R"({"p":"\/srv"})", false, true},
        CanonicalTextCase{"NoSlash", R"({"p":"srv"})", true, true},
        CanonicalTextCase{"NonAscii", "[\"\xC3\xA9\xF0\x9F\x98\x80\"]", true, true},
        CanonicalTextCase{"LargestUnsigned", "18446744073709551615", true, true},
        CanonicalTextCase{"ReorderedKeys", R"({"b":1,"a":2})", false, false},
        CanonicalTextCase{"Whitespace", R"({"a": 1})", false, false},
        CanonicalTextCase{"TrailingNewline", "{}\n", false, false},
        CanonicalTextCase{"FractionOnInteger", "1.0", false, false},
        CanonicalTextCase{"ExponentOnInteger", "1e2", false, false},
        CanonicalTextCase{"TrailingZero", "0.50", false, false},
        CanonicalTextCase{"NegativeZero", "-0", false, false},
        CanonicalTextCase{"UpperExponent", "1E+300", false, false},
        CanonicalTextCase{"ExactDoubleBeyondSixtyFourBits", "18446744073709551616", true, true},
        CanonicalTextCase{"RoundedBeyondSixtyFourBits", "18446744073709551617", false, false},
        CanonicalTextCase{"NeedlessEscape", R"(["\u0041"])", false, false},
        CanonicalTextCase{"EscapedNonAscii", R"(["\u00e9"])", false, false},
        CanonicalTextCase{"UpperCaseHexEscape", R"(["\u001F"])", false, false},
        CanonicalTextCase{"DuplicateKeys", R"({"a":1,"a":1})", false, false},
        CanonicalTextCase{"Malformed", R"({"a":1)", false, false}),
    Label{});

struct MalformedCase {
    const char* label;
    // A std::string and not a C string, so that the EmbeddedNul row keeps its third byte.
    std::string text;
};

class MalformedText : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedText, IsRefusedWithoutQuotingIt) {
    const std::string& text = GetParam().text;
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have two
    // different types and could not share one initializer list without it.
    for (const auto& parse : {+[](std::string_view t) { (void)CanonicalJson::parse(t); },
                              +[](std::string_view t) { (void)CanonicalJson::parseSecret(bytesOf(t)); }}) {
        // Caught by hand because EXPECT_THROW alone would check neither the code nor the message.
        // An exception of another type is not caught here and fails the test.
        try {
            parse(text);
            // A non-fatal failure, so the second reader is still tried after the first wrongly
            // accepts.
            ADD_FAILURE() << "accepted";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.code(), Code::malformed);
            // Equality with the fixed sentence proves that no part of the input was added to the
            // message.
            EXPECT_STREQ(e.what(), "The data is malformed.");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, MalformedText,
    ::testing::Values(
        MalformedCase{"Empty", ""}, MalformedCase{"OnlyWhitespace", " \n"}, MalformedCase{"Unclosed", "{"},
        MalformedCase{"TrailingCommaInArray", "[1,]"}, MalformedCase{"TrailingCommaInObject", R"({"a":1,})"},
        MalformedCase{"SingleQuotes", "{'a':1}"}, MalformedCase{"BareKey", "{a:1}"},
        MalformedCase{"MissingColon", R"({"a" 1})"}, MalformedCase{"TruncatedLiteral", "tru"},
        MalformedCase{"CapitalLiteral", "True"}, MalformedCase{"LeadingZero", "01"},
        MalformedCase{"BareFraction", ".5"}, MalformedCase{"EmptyFraction", "1."}, MalformedCase{"LoneMinus", "-"},
        MalformedCase{"PlusSign", "+1"}, MalformedCase{"EmptyExponent", "1e"}, MalformedCase{"NaN", "NaN"},
        MalformedCase{"Infinity", "-Infinity"}, MalformedCase{"OverflowsDouble", "1e400"},
        MalformedCase{"UnderflowsToZero", "1e-400"}, MalformedCase{"RawControl", "\"a\tb\""},
        MalformedCase{"TruncatedSequence", "\"\xC3\""}, MalformedCase{"Overlong", "\"\xC0\xAF\""},
        MalformedCase{"EncodedSurrogate", "\"\xED\xA0\x80\""}, MalformedCase{"PastLastScalar", "\"\xF4\x90\x80\x80\""},
        MalformedCase{"InvalidByteOutsideString", "[1,\xFF]"}, MalformedCase{"LoneHighSurrogate", R"(["\ud800"])"},
        MalformedCase{"LoneLowSurrogate", R"(["\udc00"])"},
        MalformedCase{"HighSurrogateThenLetter", R"(["\ud800\u0041"])"},
        MalformedCase{"UnknownEscape", R"(["\x41"])"}, MalformedCase{"BadHex", R"(["\u12G4"])"},
        MalformedCase{"ShortHex", R"(["\u12"])"}, MalformedCase{"UnterminatedString", "\"abc"},
        MalformedCase{"DuplicateKey", R"({"a":1,"b":2,"a":1})"},
        MalformedCase{"DuplicateKeyByEscape", R"({"a":1,"\u0061":2})"},
        MalformedCase{"DuplicateKeyInNestedObject", R"([{"x":{"k":1,"k":2}}])"},
        MalformedCase{"TrailingGarbage", "{} x"}, MalformedCase{"TwoValues", "1 2"},
        MalformedCase{"ByteOrderMark", "\xEF\xBB\xBF{}"}, MalformedCase{"EmbeddedNul", std::string("{}\0", 3)},
        MalformedCase{"Comment", "/*x*/1"}, MalformedCase{"TooDeep", nested(CanonicalJson::maximumDepth + 1)},
        MalformedCase{"TooDeepObjects", std::string(CanonicalJson::maximumDepth, '[') + R"({"a":1})" +
                                            std::string(CanonicalJson::maximumDepth, ']')}),
    Label{});

TEST(CanonicalParse, ReadsEscapesAndNumberKinds) {
    // A raw literal, so the reader and not the C++ compiler decodes the escapes. The pair d83d,
    // de00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const json value = CanonicalJson::parse(
        R"( [ "\ud83d\ude00\u00e9\/\u0000" , 18446744073709551615 , -9223372036854775808 , 18446744073709551616 , 7 ] )");
    // Eight bytes: four for the emoji, two for the accented letter, one for the slash and one for
    // the NUL. The length is explicit because of that NUL.
    EXPECT_EQ(value[0].get<std::string>(), std::string("\xF0\x9F\x98\x80\xC3\xA9/\0", 8));
    EXPECT_TRUE(value[1].is_number_unsigned());
    // In nlohmann this is true for signed and unsigned integers alike; what it rules out here is a
    // fall back to double for the smallest signed value.
    EXPECT_TRUE(value[2].is_number_integer());
    EXPECT_TRUE(value[3].is_number_float());
    EXPECT_TRUE(value[4].is_number_unsigned());
    EXPECT_EQ(CanonicalJson::encode(value[0]), "\"\xF0\x9F\x98\x80\xC3\xA9/\\u0000\"");
}

// A caller's limits end the parse at the first value past them, as "too large"; the
// reader's own depth limit stays a malformed text.
TEST(CanonicalParse, CallersLimitsRefuseAsTooLarge) {
    // Returns the refusal code, or nothing when the text is accepted. The small default limits
    // keep the count easy to follow by hand in the cases below.
    const auto refusal = [](const std::string& text, CanonicalJson::ParseLimits limits = {.maximumValues = 4,
                                                                                         .maximumDepth = 2})
        -> std::optional<JsonDecodeError::Code> {
        try {
            (void)CanonicalJson::parse(text, limits);
        } catch (const JsonDecodeError& error) {
            return error.code();
        }
        return std::nullopt;
    };
    // Exactly four values: the object, the array, 1 and 2. The name "a" is not counted. The array
    // is the second level, so both limits are met but not passed.
    EXPECT_EQ(refusal(R"({"a":[1,2]})"), std::nullopt);
    // The 3 is the fifth value.
    EXPECT_EQ(refusal(R"({"a":[1,2,3]})"), JsonDecodeError::Code::tooLarge);
    // Only three values, so it is the depth that refuses: the inner array already has two
    // containers around it.
    EXPECT_EQ(refusal(R"({"a":[[]]})"), JsonDecodeError::Code::tooLarge);
    // The four values use up the count without passing it, so the missing brackets are what is
    // reported.
    EXPECT_EQ(refusal(R"({"a":[1,2)"), JsonDecodeError::Code::malformed);
    // The reader looks for a first byte before it counts a value, so an empty text is malformed
    // under any limit.
    EXPECT_EQ(refusal(""), JsonDecodeError::Code::malformed);
    // A caller cannot raise the depth: the reader takes the smaller of the two limits, here 64 and
    // not 69. The count is large enough to play no part.
    const CanonicalJson::ParseLimits deep{.maximumValues = 1'000, .maximumDepth = CanonicalJson::maximumDepth + 5};
    EXPECT_EQ(CanonicalJson::parse(nested(CanonicalJson::maximumDepth), deep),
              CanonicalJson::parse(nested(CanonicalJson::maximumDepth)));
    // The limit that was hit is the reader's own, so the code is malformed and not tooLarge.
    EXPECT_EQ(refusal(nested(CanonicalJson::maximumDepth + 1), deep), JsonDecodeError::Code::malformed);
}

// Limits left out are the reader's own: no value count, and its depth refused as malformed.
TEST(CanonicalParse, LimitsLeftOutAreTheReadersOwn) {
    // Makes 100,001 values, the array and its zeros. The loop starts at 1 because the first zero
    // is already in the text.
    std::string many = "[0";
    for (int i = 1; i < 100'000; ++i) many += ",0";
    many += "]";
    EXPECT_EQ(CanonicalJson::parse(many, {}), CanonicalJson::parse(many));
    EXPECT_EQ(CanonicalJson::parse(nested(CanonicalJson::maximumDepth), {}),
              CanonicalJson::parse(nested(CanonicalJson::maximumDepth)));
    // Default limits carry the same depth as the reader's. Only a strictly smaller one counts as
    // the caller's, so this stays malformed.
    EXPECT_EQ(hushwarden::testing::requireThrownCode<JsonDecodeError>(
                  [] { (void)CanonicalJson::parse(nested(CanonicalJson::maximumDepth + 1), {}); }),
              JsonDecodeError::Code::malformed);
}

TEST(CanonicalParse, AcceptsTheDeepestNesting) {
    EXPECT_NO_THROW((void)CanonicalJson::parse(nested(CanonicalJson::maximumDepth)));
}

// ---------------------------------------------------------------------------------
// Strict typed reads

template <class Read>
std::optional<Code> refusalOf(Read read) {
    // Fixes the error type, so the callers below pass just the read and compare the code.
    return hushwarden::testing::requireThrownCode<JsonDecodeError>(read);
}

struct UnsignedCase {
    const char* label;
    const char* text;
    // Empty when the read must refuse; `refusal` then tells how. Accepted rows leave that field at
    // its default, and it is not looked at.
    std::optional<std::uint64_t> value;
    Code refusal = Code::malformed;
};

class UnsignedRead : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(UnsignedRead, AcceptsOnlyIntegerTokensInRange) {
    const UnsignedCase& c = GetParam();
    // Parsed outside the expectations: the texts are all well-formed JSON, so a refusal must come
    // from the typed read and not from the reader.
    const json parsed = CanonicalJson::parse(c.text);
    const SecretJson parsedSecret = CanonicalJson::parseSecret(bytesOf(c.text));
    if (c.value) {
        EXPECT_EQ(JsonRead::unsignedInteger(parsed), *c.value);
        EXPECT_EQ(JsonRead::unsignedInteger(parsedSecret), *c.value);
        return;
    }
    // The captured value is checked in both JSON types, as the typed reads are templates
    // instantiated for each.
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::unsignedInteger(parsed); }), c.refusal);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::unsignedInteger(parsedSecret); }), c.refusal);
}

// The parsed value does not keep the token's spelling, so "1.0", "1e2", "1e300" and 2^64 all reach
// the read as doubles. Small ones must be reported as wrongType and those past 64 bits as
// outOfRange. 4503599627370495.5 is the largest double that still has a fraction. "-0" is stored
// as a signed 0 and must be accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, UnsignedRead,
    ::testing::Values(UnsignedCase{"Zero", "0", 0}, UnsignedCase{"Largest", "18446744073709551615", UINT64_MAX},
                    UnsignedCase{"Negative", "-1", std::nullopt, Code::outOfRange},
                    UnsignedCase{"NegativeZero", "-0", 0},
                    UnsignedCase{"PastSixtyFourBits", "18446744073709551616", std::nullopt, Code::outOfRange},
                    UnsignedCase{"IntegralFraction", "1.0", std::nullopt, Code::wrongType},
                    UnsignedCase{"Fraction", "0.5", std::nullopt, Code::wrongType},
                    UnsignedCase{"Exponent", "1e2", std::nullopt, Code::wrongType},
                    UnsignedCase{"HugeExponent", "1e300", std::nullopt, Code::outOfRange},
                    UnsignedCase{"FractionBelowTwoToThe52", "4503599627370495.5", std::nullopt, Code::wrongType},
                    UnsignedCase{"String", "\"1\"", std::nullopt, Code::wrongType},
                    UnsignedCase{"Null", "null", std::nullopt, Code::wrongType},
                    UnsignedCase{"Boolean", "true", std::nullopt, Code::wrongType}),
    Label{});

struct SignedCase {
    const char* label;
    const char* text;
    std::optional<std::int64_t> value;
    Code refusal = Code::malformed;
};

class SignedRead : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedRead, AcceptsOnlyIntegerTokensInRange) {
    const SignedCase& c = GetParam();
    const json parsed = CanonicalJson::parse(c.text);
    if (c.value) {
        EXPECT_EQ(JsonRead::signedInteger(parsed), *c.value);
        return;
    }
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::signedInteger(parsed); }), c.refusal);
}

// 9223372036854775808 fits an unsigned integer, so the parse keeps it exactly and the signed read
// has to refuse it. -9223372036854775809 fits neither type and becomes a double that rounds to
// -2^63, the same number as INT64_MIN; it must still be refused, or a changed value would pass as
// exact.
INSTANTIATE_TEST_SUITE_P(
    Values, SignedRead,
    ::testing::Values(SignedCase{"Smallest", "-9223372036854775808", INT64_MIN},
                    SignedCase{"Largest", "9223372036854775807", INT64_MAX},
                    SignedCase{"PastLargest", "9223372036854775808", std::nullopt, Code::outOfRange},
                    SignedCase{"PastSmallest", "-9223372036854775809", std::nullopt, Code::outOfRange},
                    SignedCase{"Fraction", "-1.5", std::nullopt, Code::wrongType},
                    SignedCase{"HugeNegativeExponent", "-1e300", std::nullopt, Code::outOfRange},
                    SignedCase{"String", "\"-1\"", std::nullopt, Code::wrongType}),
    Label{});

TEST(JsonRead, MembersTellMissingFromNullFromWrongContainer) {
    const json object = CanonicalJson::parse(R"({"a":1,"n":null})");
    EXPECT_EQ(JsonRead::unsignedInteger(JsonRead::member(object, "a")), 1U);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::member(object, "b"); }), Code::missingKey);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::member(json::array({1}), "a"); }), Code::wrongType);
    // Optional refers to the member and not to its container: a null in place of the object is an
    // error, not an absent member.
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::optionalMember(json(nullptr), "a"); }), Code::wrongType);

    EXPECT_EQ(JsonRead::optionalMember(object, "b"), nullptr);
    // A null member is found, so the pointer is set and the typed read is what refuses it.
    // presentMember below treats the same member as absent.
    const json* null = JsonRead::optionalMember(object, "n");
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(null, nullptr);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::string(*null); }), Code::wrongType);
    EXPECT_EQ(JsonRead::presentMember(object, "n"), nullptr);
    EXPECT_NE(JsonRead::presentMember(object, "a"), nullptr);
}

TEST(JsonRead, TypedValues) {
    const json object = CanonicalJson::parse(
        R"({"b":false,"d":725846400.5,"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","n":-2.5,"s":"x","x":"Zm9v"})");
    EXPECT_FALSE(JsonRead::boolean(JsonRead::member(object, "b")));
    EXPECT_EQ(JsonRead::date(JsonRead::member(object, "d")), Date(725846400.5));
    EXPECT_EQ(JsonRead::number(JsonRead::member(object, "n")), -2.5);
    EXPECT_EQ(JsonRead::string(JsonRead::member(object, "s")), "x");
    // Lower case goes in and upper case comes out, so the letter case of the input is not kept.
    EXPECT_EQ(JsonRead::uuid(JsonRead::member(object, "id")).uuidString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(JsonRead::base64(JsonRead::member(object, "x")), (std::vector<unsigned char>{'f', 'o', 'o'}));
    EXPECT_EQ(JsonRead::base64Secret(JsonRead::member(object, "x")), SecretBytes::copyOf("foo"));

    EXPECT_EQ(refusalOf([&] { (void)JsonRead::boolean(json(0)); }), Code::wrongType);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::number(json("1")); }), Code::wrongType);
    // Built in code, since the reader cannot produce NaN. Its type is right, so the refusal is
    // about range.
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::number(json(std::nan(""))); }), Code::outOfRange);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::date(json(nullptr)); }), Code::wrongType);
    // Text without hyphens is still a string, hence malformed; the number on the next line is not
    // one, hence wrongType.
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::uuid(json("0f1e2d3c4b5a69788796a5b4c3d2e1f0")); }), Code::malformed);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::uuid(json(1)); }), Code::wrongType);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::base64(json("Zm9v\n")); }), Code::malformed);
    // "h" stands for 33, binary 100001, and one byte uses just its top two bits. The low four are
    // not zero, so this would be a second spelling of "Zg==".
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::base64Secret(json("Zh==")); }), Code::malformed);
    EXPECT_EQ(refusalOf([&] { (void)JsonRead::string(json::array()); }), Code::wrongType);
}

TEST(JsonRead, ValuesBuiltInCodeReadLikeParsedOnes) {
    // json(5) holds a signed integer; a record written and read in memory must not be
    // refused for that.
    EXPECT_EQ(JsonRead::unsignedInteger(json(5)), 5U);
    // The reverse direction: 5U is held as unsigned and must be readable as signed while it fits.
    EXPECT_EQ(JsonRead::signedInteger(json(5U)), 5);
    EXPECT_EQ(JsonRead::date(JsonWrite::date(Date(12.25))), Date(12.25));
    const Uuid id = Uuid::random();
    EXPECT_EQ(JsonRead::uuid(JsonWrite::uuid(id)), id);
}

// ---------------------------------------------------------------------------------
// Secret JSON

TEST(SecretJson, RoundTripsAndReads) {
    const std::string text = R"({"formatVersion":1,"value":"p\u0000ss/w\u00f6rd"})";
    const SecretJson value = CanonicalJson::parseSecret(bytesOf(text));
    // A reference into `value`, which must outlive it; no copy of the secret is made here.
    const WipingString& secret = JsonRead::string(JsonRead::member(value, "value"));
    // Ten bytes, with an embedded NUL and a two-byte letter. The explicit length keeps the part
    // after the NUL.
    EXPECT_EQ(secret, WipingString("p\0ss/w\xC3\xB6rd", 10));
    EXPECT_EQ(JsonRead::unsignedInteger(JsonRead::member(value, "formatVersion")), 1U);
    // Joined from three literals because a raw literal cannot hold the \x escapes. The NUL goes
    // out escaped again, the letter as raw UTF-8.
    EXPECT_EQ(CanonicalJson::encode(value), WipingString(R"({"formatVersion":1,"value":"p\u0000ss/w)"
                                                         "\xC3\xB6"
                                                         R"(rd"})"));
    EXPECT_NE(CanonicalJson::encode(value, {.escapeSlash = true}).find("ss\\/w"), WipingString::npos);
}

TEST(SecretJson, RefusalNeverCarriesTheValue) {
    const std::string canary = "c4n4ry-53cr37";
    // The three texts fail at different points after the marker has been read: at a control
    // character inside the string, at the end of an unclosed object, and at a repeated name.
    for (const std::string& text : {R"({"value":")" + canary + "\x01\"}", R"({"value":")" + canary + "\"",
                                     R"({"value":")" + canary + R"(","value":"x"})"}) {
        try {
            (void)CanonicalJson::parseSecret(bytesOf(text));
            ADD_FAILURE() << "accepted";
        } catch (const JsonDecodeError& e) {
            EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr(canary)));
        }
    }
}

// ---------------------------------------------------------------------------------
// Base64

struct Base64Vector {
    const char* bytes;
    const char* text;
};

TEST(Base64, Rfc4648Vectors) {
    // The lengths 0 to 6 cover each remainder modulo 3, so no padding, one "=" and two "=" all
    // occur, both alone and after a full group.
    const Base64Vector vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
                                    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.text);
        const std::span<const unsigned char> bytes = bytesOf(v.bytes);
        EXPECT_EQ(Base64::encode(bytes), v.text);
        EXPECT_EQ(Base64::decode(v.text), std::vector<unsigned char>(bytes.begin(), bytes.end()));
        const std::optional<SecretBytes> secret = Base64::decodeSecret(v.text);
        // Stops here when decoding failed, since the next line dereferences the result.
        ASSERT_TRUE(secret);
        EXPECT_EQ(*secret, SecretBytes::copyOf(bytes));
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<unsigned char> all(256);
    // Counts down from 255, so the shorter spans lose the smallest values at the end.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(255 - i);
    // Lengths 256 down to 252 leave remainders 1, 0, 2, 1 and 0 modulo 3, so the long input ends
    // in each padding form.
    for (std::size_t length = 0; length <= 4; ++length) {
        const std::span<const unsigned char> bytes(all.data(), all.size() - length);
        EXPECT_EQ(Base64::decode(Base64::encode(bytes)), std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
}

class Base64Refusal : public ::testing::TestWithParam<const char*> {};

// The two decoders share their decoding step but store into different types, so both are checked
// for an empty result.
TEST_P(Base64Refusal, DecodesNothing) {
    EXPECT_FALSE(Base64::decode(GetParam()));
    EXPECT_FALSE(Base64::decodeSecret(GetParam()));
}

// No Label here: the texts hold characters that test names may not, so the rows are numbered.
// "Zm9=" is refused because "9" stands for 61, whose low two bits are 01 and should be unused.
// "Zg==Zg==" has padding before the last group. The final row has a valid length, so its bytes
// above 0x7F must be refused by the table lookup, which needs them as unsigned indexes.
INSTANTIATE_TEST_SUITE_P(Texts, Base64Refusal,
                         ::testing::Values("Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zg=a",
                                         "Zm9v====", "Zm9v\n", " Zm9v", "Zm9v\r\n", "Zm-_", "Zm9v-_8=", "Zm9v YmFy",
                                         "Zm9v\x80\x80\x80\x80"));

}  // namespace
}  // namespace hushwarden
