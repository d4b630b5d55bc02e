/*
 * Checks the text, collation and calendar functions of hushwarden::unicode against fixed expected
 * results. The larger groups keep their inputs in a table: a case struct describes a row, a
 * parameterized test asserts on it, and the instantiation lists the rows and turns each label into
 * part of the test name. Non-ASCII text is mostly spelled as UTF-8 byte escapes, so both the exact
 * bytes and ill-formed input are under the table's control. Tests that depend on the process
 * environment change it through ScopedEnvironment before they build the object that reads it. The
 * collation and calendar groups also need ICU's locale and time zone data to be installed.
 */
#include "core/model/Unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace hushwarden::unicode {
namespace {

// --- Encoding --------------------------------------------------------------------------

struct Utf8Case {
    // Becomes the test's name suffix, so it must be unique in its table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char* label;
    // A std::string rather than a C string, so that a row can hold a NUL byte; such a row has to
    // pass the length itself, as EmbeddedNul does with 3.
    std::string bytes;
    bool valid;
    // Expected for ill-formed input too: one U+FFFD for each maximal subpart, not one for each bad
    // text.
    std::u32string scalars;
};

class Utf8Decoding : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, ValidatesAndReplacesIllFormedSequences) {
    EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid);
    EXPECT_EQ(scalars(GetParam().bytes), GetParam().scalars);
}

// How many replacements a row expects depends on which bytes can begin a sequence. ED allows only
// 80 to 9F as its second byte, so in ED A0 80 the ED stands alone and the two stray continuation
// bytes follow: three replacements. F4 allows only 80 to 8F, so F4 90 80 80 gives four. C0 can
// begin nothing, which gives two for C0 AF. E2 82 is a proper beginning of a three-byte sequence,
// so it gives just one.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Decoding,
    testing::Values(
        Utf8Case{"Empty", "", true, U""},
        Utf8Case{"Ascii", "AZ_9", true, U"AZ_9"},
        Utf8Case{"FourByte", "a\xF0\x9F\x98\x80", true, U"a\U0001F600"},
        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), true, std::u32string(U"a\0b", 3)},
        Utf8Case{"LoneContinuation", "a\x80z", false, U"a\uFFFDz"},
        Utf8Case{"OverlongSlash", "\xC0\xAF", false, U"\uFFFD\uFFFD"},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // A truncated sequence is one maximal subpart: one replacement, then resync.
        Utf8Case{"TruncatedThenAscii", "\xE2\x82z", false, U"\uFFFDz"},
        Utf8Case{"TruncatedAtEnd", "z\xF0\x9F\x98", false, U"z\uFFFD"}),
    [](const auto& test) { return std::string(test.param.label); });

// --- Normalization and order -----------------------------------------------------------

TEST(Normalization, ComposesAndReplacesIllFormedBytes) {
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");                // e + U+0301 -> U+00E9
    EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");             // Angstrom sign -> U+00C5
    EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");         // ligature fi: compatibility only
    // The literal is split because a hex escape takes every hex digit that follows: "\xFFe" would
    // be read as one oversized escape. The FF becomes EF BF BD, and the e and its accent after it
    // still compose.
    EXPECT_EQ(nfc("a\xFF" "e\xCC\x81"), "a\xEF\xBF\xBD\xC3\xA9");
}

struct OrderCase {
    const char* label;
    std::string a;
    std::string b;
    // Compared exactly, so the rows hold -1, 0 or 1 and no other magnitude.
    int expected;  // sign of compareNfcScalars(a, b)
};

class NfcScalarOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(NfcScalarOrder, OrdersAndAgreesWithEquivalence) {
    const auto& c = GetParam();
    // Stricter than the header, which promises only the sign: an implementation that returned,
    // say, a byte difference would fail here.
    EXPECT_EQ(compareNfcScalars(c.a, c.b), c.expected);
    EXPECT_EQ(compareNfcScalars(c.b, c.a), -c.expected);
    // Ties the two functions together: a pair may compare as 0 exactly when it is canonically
    // equivalent, so a change to one that is not made in the other shows up here.
    EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.expected == 0);
}

// Two rows turn on the tie-break for ill-formed text. FF and EF BF BD both read as U+FFFD, so
// their normalized forms are equal and the well-formed text goes first, giving 1 for FF against EF
// BF BD. FE and FF also read alike and are both ill-formed, so their raw bytes decide and give -1.
// The ligature U+FB01 has no canonical decomposition, so it stays above "f" (U+0066) and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Pairs, NfcScalarOrder,
    testing::Values(
        OrderCase{"Identical", "TOKEN", "TOKEN", 0},
        OrderCase{"ComposedVersusDecomposed", "caf\xC3\xA9", "cafe\xCC\x81", 0},
        // Canonical reordering: the two marks attach in either order.
        OrderCase{"MarkOrder", "a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", 0},
        OrderCase{"CaseIsNotIgnored", "A", "a", -1},
        OrderCase{"ByteOrderForAscii", "Z", "a", -1},
        OrderCase{"PrefixFirst", "ab", "abc", -1},
        // Scalar order, not UTF-16 order: U+FF61 sorts before U+1F600 even though its
        // UTF-16 unit is above the surrogates.
        OrderCase{"AstralAfterBmp", "\xEF\xBD\xA1", "\xF0\x9F\x98\x80", -1},
        // Decomposed e+U+0301 is "e..." but its NFC U+00E9 is above "f".
        OrderCase{"ComparesNormalizedForm", "e\xCC\x81", "f", 1},
        OrderCase{"CompatibilityFormsDiffer", "\xEF\xAC\x81", "fi", 1},
        OrderCase{"IllFormedIsNotItsReplacement", "\xFF", "\xEF\xBF\xBD", 1},
        OrderCase{"IllFormedTextsDifferByBytes", "\xFE", "\xFF", -1}),
    [](const auto& test) { return std::string(test.param.label); });

// The name is shared with the parameterized suite without a clash, because GoogleTest puts the
// instantiation's prefix before that one (Pairs/NfcScalarOrder).
TEST(NfcScalarOrder, IsAStrictWeakOrderOverMixedTexts) {
    // Two equivalent well-formed spellings and an ill-formed text that reads the same
    // as both: a sort must still see one consistent order.
    std::vector<std::string> texts = {"\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD", "e\xCC\x81\xEF\xBF\xBD", "\xC3\xA9\xFE"};
    // Goes through all 64 ordered triples, repeats included, since transitivity is a property of
    // three texts and the pair table cannot show it.
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            for (const auto& c : texts) {
                // Equivalence must be transitive as well as "less": if a ties with b and b with c
                // while a and c differ, the comparison is no strict weak order.
                if (compareNfcScalars(a, b) == 0 && compareNfcScalars(b, c) == 0) {
                    EXPECT_EQ(compareNfcScalars(a, c), 0);
                }
                if (compareNfcScalars(a, b) < 0 && compareNfcScalars(b, c) < 0) {
                    EXPECT_LT(compareNfcScalars(a, c), 0);
                }
            }
        }
    }
    // std::sort has undefined behaviour when its comparison is not a strict weak order, so the
    // triples are checked before it runs.
    std::sort(texts.begin(), texts.end(), [](const auto& x, const auto& y) { return compareNfcScalars(x, y) < 0; });
    // The two well-formed spellings compare as equal and std::sort is not stable, so either may
    // come first. Only their being ahead of the ill-formed texts is checked; the last two places
    // are fixed by the raw bytes, FE before FF.
    EXPECT_TRUE(isValidUtf8(texts[0]) && isValidUtf8(texts[1]));
    EXPECT_EQ(texts[2], "\xC3\xA9\xFE");
    EXPECT_EQ(texts[3], "\xC3\xA9\xFF");
}

// --- Terminal columns --------------------------------------------------------------------

// What a terminal gives each character: the tool lines up its list by these counts.
TEST(TerminalColumns, CountsWhatTheTerminalShows) {
    // Columns are added up per scalar. "cafe" with U+0301 is 4 + 0, the same 4 as the precomposed
    // spelling. The three jamo are 2 for the leading consonant and 0 each for the vowel and the
    // final, which matches the single precomposed syllable.
    const struct {
        const char* label;
        std::string text;
        std::size_t columns;
    } cases[] = {
        {"ascii", "~/shop", 6},
        {"precomposed accent", "caf\xC3\xA9", 4},
        {"combining accent", "cafe\xCC\x81", 4},
        {"wide ideographs", "\xE6\x97\xA5\xE6\x9C\xAC", 4},           // two CJK characters
        {"full-width letter", "\xEF\xBC\xA1", 2},                        // FULLWIDTH A
        {"hangul syllable", "\xED\x95\x9C", 2},                          // precomposed
        {"hangul jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},  // leading, vowel, final
        {"emoji", "\xF0\x9F\x94\x91", 2},                               // key
        {"format character", "a\xE2\x80\x8D" "b", 2},                      // zero-width joiner
    };
    // The label is streamed because these rows share one test and have no names of their own;
    // EXPECT_EQ goes on after a failure, so one run reports each wrong row.
    for (const auto& c : cases) EXPECT_EQ(terminalColumns(c.text), c.columns) << c.label;
}

// --- Grapheme clusters -----------------------------------------------------------------

struct GraphemeCase {
    const char* label;
    std::string text;
    // Clusters, not scalars or bytes: the family row has seven scalars and 25 bytes but counts as
    // 1.
    std::size_t count;
};

class Graphemes : public testing::TestWithParam<GraphemeCase> {};

TEST_P(Graphemes, CountsUserPerceivedCharacters) { EXPECT_EQ(graphemeCount(GetParam().text), GetParam().count); }

// Regional indicators are paired from the left, so five of them make 2 + 2 + 1, which is 3
// clusters. In "e", U+0301, U+0323, "x" both marks stay with the e, giving 2. Each ill-formed byte
// reads as its own U+FFFD and does not join its neighbour, so "a", FF, FE gives 3.
INSTANTIATE_TEST_SUITE_P(
    Texts, Graphemes,
    testing::Values(
        GraphemeCase{"Empty", "", 0},
        GraphemeCase{"Ascii", "abc", 3},
        GraphemeCase{"CrLfIsOne", "a\r\nb", 3},
        GraphemeCase{"StackedCombiningMarks", "e\xCC\x81\xCC\xA3x", 2},
        GraphemeCase{"HangulJamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
        // woman + ZWJ + laptop: one emoji ZWJ sequence.
        GraphemeCase{"EmojiZwjSequence", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},
        // family of four: three joiners.
        GraphemeCase{"FamilyZwjSequence",
                     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6", 1},
        GraphemeCase{"SkinToneModifier", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
        // Regional indicators pair up: DE, FR, then a lone J.
        GraphemeCase{"FlagsPairUp",
                     "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAF", 3},
        GraphemeCase{"IllFormedBytesCountAsReplacements", "a\xFF\xFE", 3}),
    [](const auto& test) { return std::string(test.param.label); });

// --- Character classes -----------------------------------------------------------------

struct ClassCase {
    const char* label;
    char32_t scalar;
    bool controlOrFormat;
    bool whiteSpace;
    bool spaceSeparator;
};

class CharacterClasses : public testing::TestWithParam<ClassCase> {};

TEST_P(CharacterClasses, Classify) {
    const auto& c = GetParam();
    EXPECT_EQ(isControlOrFormat(c.scalar), c.controlOrFormat);
    EXPECT_EQ(isWhiteSpace(c.scalar), c.whiteSpace);
    // Shares the whiteSpace expectation: the White_Space property already includes the line
    // breaks, so the two functions must agree on each row.
    EXPECT_EQ(isWhiteSpaceOrNewline(c.scalar), c.whiteSpace);
    EXPECT_EQ(isSpaceSeparator(c.scalar), c.spaceSeparator);
}

// The classes overlap without containing one another. Tab is a control and white space but no
// space separator; U+2028 is white space, yet its category is Zl, so it is neither of the others;
// U+200B is a format character and, despite its name, not white space. 0x110000 lies just past the
// last code point, 0x10FFFF, and must fall in no class; it is written as a cast because no
// character literal can express it.
INSTANTIATE_TEST_SUITE_P(
    Scalars, CharacterClasses,
    testing::Values(
        ClassCase{"Letter", U'a', false, false, false},
        ClassCase{"Space", U' ', false, true, true},
        ClassCase{"Tab", U'\t', true, true, false},
        ClassCase{"LineFeed", U'\n', true, true, false},
        ClassCase{"Delete", U'\x7F', true, false, false},
        ClassCase{"NextLine", U'\u0085', true, true, false},
        ClassCase{"NoBreakSpace", U'\u00A0', false, true, true},
        ClassCase{"SoftHyphen", U'\u00AD', true, false, false},
        ClassCase{"OghamSpace", U'\u1680', false, true, true},
        ClassCase{"ZeroWidthSpace", U'\u200B', true, false, false},
        ClassCase{"ZeroWidthJoiner", U'\u200D', true, false, false},
        ClassCase{"RightToLeftOverride", U'\u202E', true, false, false},
        ClassCase{"LineSeparator", U'\u2028', false, true, false},
        ClassCase{"ParagraphSeparator", U'\u2029', false, true, false},
        ClassCase{"IdeographicSpace", U'\u3000', false, true, true},
        ClassCase{"ByteOrderMark", U'\uFEFF', true, false, false},
        ClassCase{"TagCharacter", U'\U000E0041', true, false, false},
        ClassCase{"BeyondUnicode", static_cast<char32_t>(0x110000), false, false, false}),
    [](const auto& test) { return std::string(test.param.label); });

// --- Collation -------------------------------------------------------------------------

// Restores an environment variable at the end of a test.
class ScopedEnvironment {
public:
    // A null value removes the variable, which is not the same as setting it to an empty text. The
    // environment belongs to the whole process, so no other thread may be using it while one of
    // these objects is made or destroyed.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // Copied before the change, because setenv and unsetenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        // An empty optional means the variable did not exist before, so it is removed again
        // instead of being left behind with some value.
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly after a later change.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

struct CollationCase {
    const char* label;
    const char* locale;
    std::string a;
    std::string b;
    int expected;
};

class Collation : public testing::TestWithParam<CollationCase> {};

TEST_P(Collation, OrdersLikeAFileManager) {
    const auto& c = GetParam();
    const LocalizedCollator collator(c.locale);
    EXPECT_EQ(collator.compare(c.a, c.b), c.expected);
    // Swapping the texts must flip the sign exactly, which also makes the equal row demand 0 in
    // both directions.
    EXPECT_EQ(collator.compare(c.b, c.a), -c.expected);
}

// Digit runs compare by value: 2 is below 10, and 007 is 7, again below 10. TOKEN and token tie in
// the collator, so the scalar order decides: T is U+0054 and t is U+0074, hence -1. The Swedish
// and German rows compare the same two texts and differ only in the locale, so they show that the
// name given really selects the rules.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Collation,
    testing::Values(
        CollationCase{"DigitsAsNumbers", "", "file2", "file10", -1},
        CollationCase{"LeadingZeros", "en_US.UTF-8", "v007", "v10", -1},
        CollationCase{"CaseInsensitive", "", "a", "B", -1},
        CollationCase{"CaseInsensitiveLonger", "", "apple", "Banana", -1},
        // Equal to the collator: ordered by scalars, upper case first.
        CollationCase{"CaseTieBrokenByScalars", "", "TOKEN", "token", -1},
        CollationCase{"AccentsCount", "", "resume", "r\xC3\xA9sum\xC3\xA9", -1},
        CollationCase{"EquivalentSpellingsEqual", "", "r\xC3\xA9sum\xC3\xA9", "re\xCC\x81sume\xCC\x81", 0},
        // Swedish puts o-umlaut after z; German sorts it with o.
        CollationCase{"SwedishUmlautAfterZ", "sv_SE.UTF-8", "\xC3\xB6", "z", 1},
        CollationCase{"GermanUmlautWithO", "de", "\xC3\xB6", "z", -1},
        CollationCase{"UnknownLocaleIsRoot", "xx_YY.UTF-8", "\xC3\xB6", "z", -1}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(Collation, OrderIsTotalAndDeterministic) {
    const LocalizedCollator collator("en_US");
    std::vector<std::string> names = {"token", "file10", "TOKEN", "Token", "file2", "File2", "\xFF", "\xEF\xBF\xBD"};
    // The same names from the opposite starting order. If some pair of different names compared as
    // 0, the two sorts could leave it in different orders.
    std::vector<std::string> reversed(names.rbegin(), names.rend());
    const auto less = [&](const std::string& a, const std::string& b) { return collator.compare(a, b) < 0; };
    std::sort(names.begin(), names.end(), less);
    std::sort(reversed.begin(), reversed.end(), less);
    EXPECT_EQ(names, reversed);
    // Numbers outrank the case tie-break: File2 and file2 tie in the collator and are split by F
    // before f, while file10 follows both because 10 is above 2. The ill-formed FF comes after the
    // U+FFFD it is read as.
    const std::vector<std::string> expected = {"File2", "file2", "file10", "TOKEN", "Token", "token", "\xEF\xBF\xBD", "\xFF"};
    EXPECT_EQ(names, expected);
}

TEST(Collation, DefaultFollowsTheCollationLocaleOfTheEnvironment) {
    struct EnvCase {
        // In all three variables null stands for "not set".
        const char* lcAll;
        const char* lcCollate;
        const char* lang;
        int oUmlautVersusZ;
    };
    // The rows walk through the precedence. With LC_ALL unset, a Swedish LC_COLLATE beats a German
    // LANG and gives 1. A German LC_ALL beats a Swedish LC_COLLATE and gives -1. C.UTF-8 in LC_ALL
    // also wins over the Swedish LC_COLLATE, and the root order it selects gives -1.
    for (const EnvCase& c : {EnvCase{nullptr, "sv_SE.UTF-8", "de_DE.UTF-8", 1},
                             EnvCase{"de_DE.UTF-8", "sv_SE.UTF-8", nullptr, -1},
                             EnvCase{nullptr, nullptr, "sv_SE.UTF-8", 1},
                             EnvCase{"", "", "sv_SE", 1},
                             EnvCase{"C.UTF-8", "sv_SE.UTF-8", nullptr, -1},
                             EnvCase{nullptr, nullptr, nullptr, -1}}) {
        // The three guards must stand before the collator, whose default constructor reads these
        // variables. They are destroyed at the end of each pass, so every row starts from the
        // environment the process came with.
        const ScopedEnvironment all("LC_ALL", c.lcAll);
        const ScopedEnvironment collate("LC_COLLATE", c.lcCollate);
        const ScopedEnvironment lang("LANG", c.lang);
        const LocalizedCollator collator;
        EXPECT_EQ(collator.compare("\xC3\xB6", "z"), c.oUmlautVersusZ)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCollate ? c.lcCollate : "-") << " " << (c.lang ? c.lang : "-");
        // Whatever the locale, "C" must not fall back to upper case before lower case.
        EXPECT_LT(collator.compare("a", "B"), 0);
    }
}

// --- Calendar --------------------------------------------------------------------------

Date utc(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the process's own zone and make the
    // expected instants depend on the machine.
    return Date::fromSecondsSince1970(static_cast<double>(::timegm(&tm)));
}

// Throws when the zone is missing, so that a gap in the ICU data is reported as a failed test with
// a clear message instead of an access to an empty optional.
Calendar zone(const char* id) {
    std::optional<Calendar> calendar = Calendar::inTimeZone(id);
    if (!calendar) throw std::runtime_error("time zone missing from ICU data");
    return std::move(*calendar);
}

TEST(Calendar, UnknownZoneGivesNothing) {
    // ICU answers an unknown name with a substitute zone rather than an error, so a wrapper that
    // passed the result on would hand out a calendar with the wrong days.
    EXPECT_FALSE(Calendar::inTimeZone("Europe/Atlantis").has_value());
    EXPECT_FALSE(Calendar::inTimeZone("").has_value());
    EXPECT_EQ(zone("Europe/Berlin").timeZoneId(), "Europe/Berlin");
}

TEST(Calendar, CurrentFollowsTheProcessTimeZone) {
    // Set before current() is called, which therefore has to see the new TZ and not a default zone
    // remembered from earlier in the process.
    const ScopedEnvironment tz("TZ", "America/New_York");
    EXPECT_EQ(Calendar::current().timeZoneId(), "America/New_York");
}

struct DayCountCase {
    const char* label;
    const char* zone;
    Date from;
    Date to;
    std::int64_t days;
};

class DayCount : public testing::TestWithParam<DayCountCase> {};

TEST_P(DayCount, CountsCalendarDaysInTheZone) {
    const auto& c = GetParam();
    EXPECT_EQ(zone(c.zone).daysBetweenStartsOfDays(c.from, c.to), c.days);
    // Swapping the dates must give the exact negative. A count that divided the elapsed time and
    // rounded one way could pass in one direction and fail in the other when a day has 23 or 25
    // hours.
    EXPECT_EQ(zone(c.zone).daysBetweenStartsOfDays(c.to, c.from), -c.days);
}

// The New York rows in local time: 23:59 EST on 9 March to 23:59 EDT on 10 March is only 23 hours
// but one day, and 00:00 EDT to 23:59 EST on 3 November is 24 hours 59 minutes but no day.
// AcrossYears is 1 day to New Year 2024 plus the 366 days of that leap year, which is 367.
INSTANTIATE_TEST_SUITE_P(
    Dates, DayCount,
    testing::Values(
        DayCountCase{"SameInstant", "UTC", utc(2024, 5, 1, 12, 0), utc(2024, 5, 1, 12, 0), 0},
        DayCountCase{"MinuteOverMidnight", "UTC", utc(2024, 5, 1, 23, 59), utc(2024, 5, 2, 0, 1), 1},
        DayCountCase{"LeapDay", "UTC", utc(2024, 2, 28, 12, 0), utc(2024, 3, 1, 12, 0), 2},
        // 23:30 in Berlin is already the next day there, though not in UTC.
        DayCountCase{"ZoneDecidesTheDay", "Europe/Berlin", utc(2024, 5, 1, 12, 0), utc(2024, 5, 1, 22, 30), 1},
        DayCountCase{"ZoneDecidesTheDayUtc", "UTC", utc(2024, 5, 1, 12, 0), utc(2024, 5, 1, 22, 30), 0},
        // Berlin springs forward on 31 March 2024: 23:30 CET to 00:30 CEST two days on is
        // exactly 24 hours, yet two calendar days.
        DayCountCase{"BerlinSpringForward", "Europe/Berlin", utc(2024, 3, 30, 22, 30), utc(2024, 3, 31, 22, 30), 2},
        // Berlin falls back on 27 October 2024: 00:30 CEST on the 26th to 23:30 CET on the
        // 27th is 48 hours, yet one calendar day; 00:30 to 23:59 on the 27th is more than
        // 24 hours, yet the same day.
        DayCountCase{"BerlinFallBack", "Europe/Berlin", utc(2024, 10, 25, 22, 30), utc(2024, 10, 27, 22, 30), 1},
        DayCountCase{"BerlinFallBackLongDay", "Europe/Berlin", utc(2024, 10, 26, 22, 30), utc(2024, 10, 27, 22, 59), 0},
        // New York springs forward on 10 March 2024 and falls back on 3 November 2024.
        DayCountCase{"NewYorkSpringForward", "America/New_York", utc(2024, 3, 10, 4, 59), utc(2024, 3, 11, 3, 59), 1},
        DayCountCase{"NewYorkFallBack", "America/New_York", utc(2024, 11, 3, 4, 0), utc(2024, 11, 4, 4, 59), 0},
        DayCountCase{"AcrossYears", "America/New_York", utc(2023, 12, 31, 12, 0), utc(2025, 1, 1, 12, 0), 367}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(Calendar, RefusesDatesItCannotPlace) {
    const Calendar calendar = zone("UTC");
    const Date fine = utc(2024, 1, 1, 0, 0);
    // Covers values that are not numbers of any size (NaN and the infinities) and finite ones far
    // beyond any calendar.
    for (const Date bad : {Date(std::numeric_limits<double>::quiet_NaN()), Date(std::numeric_limits<double>::infinity()),
                           Date(-std::numeric_limits<double>::infinity()), Date(1e300), Date(-1e300)}) {
        // Each bad date is tried on both sides, since the two arguments could be checked
        // separately.
        EXPECT_EQ(calendar.daysBetweenStartsOfDays(fine, bad), std::nullopt);
        EXPECT_EQ(calendar.daysBetweenStartsOfDays(bad, fine), std::nullopt);
        EXPECT_EQ(calendar.addingDays(bad, 1), std::nullopt);
    }
    // Far out, but ICU can still place it; adding what remains to the limit cannot.
    EXPECT_EQ(calendar.addingDays(Date(1.7e14), std::numeric_limits<int>::max()), std::nullopt);
}

struct AddDaysCase {
    const char* label;
    const char* zone;
    Date date;
    int days;
    Date expected;
};

class AddDays : public testing::TestWithParam<AddDaysCase> {};

TEST_P(AddDays, KeepsTheWallTime) {
    const auto& c = GetParam();
    // An exact comparison of instants; the 0.25 second row can rely on it because that fraction
    // has an exact binary form.
    EXPECT_EQ(zone(c.zone).addingDays(c.date, c.days), c.expected);
}

// Worked in local time, BerlinWeekBeforeChange is 09:15 CEST on 3 April, and 09:15 CET a week
// earlier is 08:15 UTC. The skipped time in New York starts as 02:30 EST on 9 March; 02:30 is
// missing on the 10th, so the result is 03:30 EDT, which is 07:30 UTC, the same UTC time of day as
// the start.
INSTANTIATE_TEST_SUITE_P(
    Dates, AddDays,
    testing::Values(
        AddDaysCase{"Zero", "UTC", utc(2024, 5, 1, 12, 0), 0, utc(2024, 5, 1, 12, 0)},
        AddDaysCase{"AcrossMonthEnd", "UTC", utc(2024, 1, 31, 8, 0), 1, utc(2024, 2, 1, 8, 0)},
        AddDaysCase{"BackAcrossLeapDay", "UTC", utc(2024, 3, 1, 8, 0), -2, utc(2024, 2, 28, 8, 0)},
        // 12:00 CET plus one day is 12:00 CEST: 23 hours later.
        AddDaysCase{"BerlinSpringForward", "Europe/Berlin", utc(2024, 3, 30, 11, 0), 1, utc(2024, 3, 31, 10, 0)},
        AddDaysCase{"BerlinSpringForwardBack", "Europe/Berlin", utc(2024, 3, 31, 10, 0), -1, utc(2024, 3, 30, 11, 0)},
        AddDaysCase{"BerlinWeekBeforeChange", "Europe/Berlin", utc(2024, 4, 3, 7, 15), -7, utc(2024, 3, 27, 8, 15)},
        // 09:00 EDT plus one day is 09:00 EST: 25 hours later.
        AddDaysCase{"NewYorkFallBack", "America/New_York", utc(2024, 11, 2, 13, 0), 1, utc(2024, 11, 3, 14, 0)},
        // 02:30 on 10 March 2024 does not exist in New York; it moves on by the skipped hour.
        AddDaysCase{"NewYorkSkippedWallTime", "America/New_York", utc(2024, 3, 9, 7, 30), 1, utc(2024, 3, 10, 7, 30)},
        AddDaysCase{"KeepsFractionOfSecond", "UTC", utc(2024, 5, 1, 12, 0).addingSeconds(0.25), 1,
                    utc(2024, 5, 2, 12, 0).addingSeconds(0.25)}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(Calendar, CopiesAreIndependentAndShareable) {
    Calendar berlin = zone("Europe/Berlin");
    const Calendar copy = berlin;
    // Replaces the source after the copy was taken; if both shared one implementation object that
    // was changed in place, the copy would now name UTC.
    berlin = zone("UTC");
    EXPECT_EQ(copy.timeZoneId(), "Europe/Berlin");
    EXPECT_EQ(berlin.timeZoneId(), "UTC");
}

}  // namespace
}  // namespace hushwarden::unicode
