/*
 * Checks how a string list finds and changes "Name: value" lines, both in insertion order and
 * sorted. Two tables drive most of it: each row builds a list through Make, performs one lookup or
 * one change, and compares the index or the whole contents. The remaining tests cover what a table
 * row cannot show, namely which lines the sorted search visits, that refused input leaves the list
 * as it was, the text produced, and an index error from the base list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/ExtStrings.h"

namespace {

using Lines = std::vector<std::string>;

// Sorting is switched on before the first Add, so each line goes to its sorted place as it
// arrives; otherwise the order of L is kept.
TExStringList Make(const Lines& L, bool Sorted = false) {
    TExStringList List;
    if (Sorted) List.SetSorted(true);
    for (const auto& S : L) List.Add(S);
    return List;
}

Lines Contents(const TExStringList& List) {
    Lines L;
    for (int I = 0; I < List.Count(); ++I) L.push_back(List.Get(I));
    return L;
}

// Records the names the search compares, to show which lines it probes.
class TProbingList : public TExStringList {
public:
    // Notes only the first argument, which is where the search passes the name taken from a list
    // line. The method is const, so Probes has to be mutable.
    int CompareStrings(const std::string& A, const std::string& B) const override {
        Probes.push_back(A);
        return TExStringList::CompareStrings(A, B);
    }
    mutable Lines Probes;
};

struct IndexCase {
    const char* What;
    Lines List;
    bool Sorted;
    std::string Name;
    // Zero-based position in the list after any sorting, or -1 when no line has the name.
    int Expected;
};

class IndexOfHeaderTest : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexOfHeaderTest, FindsTheLineByName) {
    const IndexCase& C = GetParam();
    const TExStringList List = Make(C.List, C.Sorted);
    EXPECT_EQ(List.IndexOfHeader(C.Name), C.Expected) << C.What;
}

// The first line has no colon, as in a real request, so lookups must pass over it.
const Lines RequestLines = {"GET / HTTP/1.0", "Host: a"};
// Already in sorted order, so Make gives the same contents with and without sorting, and one
// expected value serves both modes.
const Lines SortedLines = {"Accept: x", "Host: y", "Referer: z"};

// The two searches differ on a line without a colon. Unsorted, it has no name, so looking up ""
// gives -1 unless a line such as ": v" really starts with the colon. Sorted, it counts as having
// the empty name: {"Host: y", "abc"} is ordered as "abc", "Host: y", and looking up "" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexOfHeaderTest,
    testing::Values(
        IndexCase{"name in other case", RequestLines, false, "HOST", 1},
        IndexCase{"a line without a colon has no name", RequestLines, false, "GET / HTTP/1.0", -1},
        IndexCase{"empty name does not match a colon-less line", RequestLines, false, "", -1},
        IndexCase{"empty name matches a line starting with a colon", {"x", ": v"}, false, "", 1},
        IndexCase{"blank before the colon belongs to the name", {"Host : b"}, false, "Host", -1},
        IndexCase{"the name with its blank is found", {"Host : b"}, false, "Host ", 0},
        IndexCase{"only the text before the first colon", {"Host: a:b"}, false, "Host: a", -1},
        IndexCase{"first of two equal names", {"A: 1", "Cookie: 1", "cookie: 2"}, false, "COOKIE", 1},
        IndexCase{"a prefix is not the name", {"Hostname: a"}, false, "Host", -1},
        IndexCase{"empty unsorted list", {}, false, "Host", -1},
        IndexCase{"empty sorted list", {}, true, "Host", -1},
        IndexCase{"sorted: last line", SortedLines, true, "Referer", 2},
        IndexCase{"sorted: first line", SortedLines, true, "accept", 0},
        IndexCase{"sorted: middle line", SortedLines, true, "HOST", 1},
        IndexCase{"sorted: after the last", SortedLines, true, "Zeta", -1},
        IndexCase{"sorted: before the first", SortedLines, true, "Aaa", -1},
        IndexCase{"sorted: between two lines", SortedLines, true, "Int", -1},
        IndexCase{"sorted: a colon-less line has the empty name", {"Host: y", "abc"}, true, "", 0},
        IndexCase{"sorted: one line", {"Host: y"}, true, "host", 0}));

TEST(IndexOfHeader, SortedSearchProbesMiddleThenUpperHalf) {
    TProbingList List;
    List.SetSorted(true);
    for (const auto& S : SortedLines) List.Add(S);
    // Adding to a sorted list may compare names too; only the probes of the lookup should remain.
    List.Probes.clear();
    EXPECT_EQ(List.IndexOfHeader("Referer"), 2);
    // Three lines span indexes 0 to 2, so the middle is 1, "Host". "Referer" sorts after it, which
    // leaves index 2 alone, and the match there ends the search.
    EXPECT_EQ(List.Probes, (Lines{"Host", "Referer"}));
}

struct SetCase {
    const char* What;
    Lines Before;
    bool Sorted;
    std::string Name;
    // An empty value asks for the line to be removed.
    std::string Value;
    Lines After;
};

class SetHeaderValueTest : public testing::TestWithParam<SetCase> {};

TEST_P(SetHeaderValueTest, ChangesOneLine) {
    const SetCase& C = GetParam();
    TExStringList List = Make(C.Before, C.Sorted);
    List.SetHeaderValue(C.Name, C.Value);
    EXPECT_EQ(Contents(List), C.After) << C.What;
    // A change must not switch the list's sorting on or off as a side effect.
    EXPECT_EQ(List.Sorted(), C.Sorted) << C.What;
}

// A replaced line is rebuilt from the caller's spelling, so setting "host" over "Host: b" gives
// "host: new". With two equal names only the first is touched: {"A: 1", "A: 2"} with "a" set to
// "3" becomes {"a: 3", "A: 2"}. In a sorted list a new line goes to its place, "Cookie: c" between
// Accept and Host, and not to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetHeaderValueTest,
    testing::Values(
        SetCase{"replace in place", RequestLines, false, "Host", "b", {"GET / HTTP/1.0", "Host: b"}},
        SetCase{"append when absent",
                RequestLines,
                false,
                "Cookie",
                "x=1",
                {"GET / HTTP/1.0", "Host: a", "Cookie: x=1"}},
        SetCase{"remove by name in other case",
                {"GET / HTTP/1.0", "Host: a", "Cookie: x=1"},
                false,
                "cookie",
                "",
                RequestLines},
        SetCase{"remove an absent line changes nothing", RequestLines, false, "Referer", "", RequestLines},
        SetCase{"caller's letter case wins", {"Host: b"}, false, "host", "new", {"host: new"}},
        SetCase{"blank before the colon is another name",
                {"Host : b"},
                false,
                "Host",
                "c",
                {"Host : b", "Host: c"}},
        SetCase{"only the first of two lines", {"A: 1", "A: 2"}, false, "a", "3", {"a: 3", "A: 2"}},
        SetCase{"remove only the first of two", {"A: 1", "A: 2"}, false, "A", "", {"A: 2"}},
        SetCase{"into an empty list", {}, false, "Host", "h", {"Host: h"}},
        SetCase{"a value with a colon is kept whole", {}, false, "Host", "h:81", {"Host: h:81"}},
        SetCase{"sorted: replace re-inserts at its place",
                SortedLines,
                true,
                "host",
                "a",
                {"Accept: x", "host: a", "Referer: z"}},
        SetCase{"sorted: add at the sorted place, no empty line",
                SortedLines,
                true,
                "Cookie",
                "c",
                {"Accept: x", "Cookie: c", "Host: y", "Referer: z"}},
        SetCase{"sorted: remove", SortedLines, true, "Host", "", {"Accept: x", "Referer: z"}},
        SetCase{"sorted: remove an absent line", SortedLines, true, "Cookie", "", SortedLines}));

TEST(SetHeaderValue, RefusesLineBreaksAndNulAndLeavesTheListAlone) {
    // The last entry is given its length of 3, since a plain literal would end at the NUL and look
    // harmless.
    const std::string Bad[] = {"a\r\nEvil: 1", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const bool Sorted : {false, true}) {
        for (const auto& S : Bad) {
            TExStringList List = Make(SortedLines, Sorted);
            // The three calls take different ways in: a bad value for a line that exists, one for
            // a line that would be added, and a bad name. All act on the same list, so the check
            // after them catches a removal or insertion made before any of the refusals.
            EXPECT_THROW(List.SetHeaderValue("Host", S), Exception);
            EXPECT_THROW(List.SetHeaderValue("Cookie", S), Exception);
            EXPECT_THROW(List.SetHeaderValue(S, "v"), Exception);
            EXPECT_EQ(Contents(List), SortedLines);
        }
    }
}

TEST(SetHeaderValue, TextIsWhatGoesOnTheWire) {
    TExStringList List;
    List.Add("GET / HTTP/1.0");
    List.SetHeaderValue("Host", "example");
    List.SetHeaderValue("Host", "example2");
    // The second call replaced the first Host line instead of adding another. Every line ends in
    // CR LF, the last one included, and the empty line that closes a request head is not part of
    // the text.
    EXPECT_EQ(List.Text(), "GET / HTTP/1.0\r\nHost: example2\r\n");
}

TEST(TExStringList, BaseErrorsPassThrough) {
    TExStringList List;
    List.Add("Host: a");
    try {
        // With one line in the list, 1 is the first index out of range. A try block is used so
        // that the message can be compared as well as the type.
        List.Get(1);
        FAIL() << "no error";
    } catch (const EStringListError& E) {
        EXPECT_EQ(E.Message(), "List index out of bounds (1)");
    }
}

}  // namespace
