/*
 * Pins down the behaviour of the framework's vectors, maps, search and sort helpers, including the
 * calls they must refuse. Most tests run on a fixture that captures the system log, so a refused
 * call can be checked by its result, by the unchanged contents and by the assertion line it
 * leaves. Tracked elements share one live count, which the fixture expects to be back at zero when
 * a test ends. valuesOf flattens a vector into a std::vector for comparison, and the parameter
 * structs feed the table-driven suites.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/CVQByteStream.h"
#include "framework/CVQRamwatcher.h"
#include "framework/CVQString.h"
#include "framework/TVQMap.h"
#include "framework/TVQPtrVector.h"
#include "framework/TVQSortedVector.h"
#include "framework/TVQVector.h"
#include "framework/VQAlgorithm.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// An element that counts its live instances, so leaks and double
// destruction show up as a wrong count.
struct Tracked {
    // Shared by all tests of the process, so an imbalance left by one test would also show in the
    // next. Assignment leaves it alone because it neither creates nor ends an instance.
    static int live;
    int value = 0;
    Tracked() { ++live; }
    Tracked(int v) : value(v) { ++live; } // NOLINT: implicit for brevity in tables
    // Declaring the copy constructor suppresses the implicit move constructor, so moves come
    // through here as well and are counted. An uncounted copy would drive the count below zero on
    // destruction.
    Tracked(const Tracked& o) : value(o.value) { ++live; }
    Tracked& operator=(const Tracked& o) = default;
    ~Tracked() { --live; }
    bool operator==(const Tracked& o) const { return value == o.value; }
};
int Tracked::live = 0;

template <class T>
std::vector<int> valuesOf(const TVQVector<T>& v)
{
    std::vector<int> out;
    for (int i = 0; i < v.getSize(); ++i) {
        out.push_back(static_cast<int>(*v.get(i)));
    }
    return out;
}

// Tracked has no conversion to int, so the static_cast in the template would not compile for it;
// overload resolution prefers this plain function.
std::vector<int> valuesOf(const TVQVector<Tracked>& v)
{
    std::vector<int> out;
    for (int i = 0; i < v.getSize(); ++i) {
        out.push_back(v.get(i)->value);
    }
    return out;
}

TVQVector<Tracked> trackedRange(int n)
{
    TVQVector<Tracked> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(Tracked(i));
    }
    return v;
}

class ContainersTest : public FrameworkTest {
protected:
    // Runs after the locals of the test body are gone, so any remaining count is a leak and a
    // negative one a double destruction. It has to be EXPECT, since gtest's fatal ASSERT macros
    // cannot be used in a destructor.
    ~ContainersTest() override { EXPECT_EQ(Tracked::live, 0); }

    // The message of each container assertion, in order.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const std::string& text : assertionTexts()) {
            size_t unit = text.find("TVQVector:");
            size_t open = text.find('"');
            size_t close = text.rfind('"');
            // Lines of other units are skipped. With a single quote character find and rfind give
            // the same position, which close > open rejects.
            if (unit != std::string::npos && open != std::string::npos && close > open) {
                // Takes the text between the outer quotes: for "Invalid parameter" the closing
                // quote stands 18 places after the opening one, so 17 characters are copied.
                out.push_back(text.substr(open + 1, close - open - 1));
            }
        }
        return out;
    }
};

struct GrowthCase {
    int reserved;
    int elements;
    int capacity;
};

void PrintTo(const GrowthCase& c, std::ostream* os)
{
    *os << "reserved " << c.reserved << " elements " << c.elements;
}

class VectorGrowth : public ContainersTest, public ::testing::WithParamInterface<GrowthCase> {};

// A vector without a block starts with four slots on the first push_back and doubles when full. A
// reserved capacity is taken exactly and doubled from there: 5 reserved and 11 elements go 5, 10,
// 20.
TEST_P(VectorGrowth, FourThenDoubling)
{
    const GrowthCase& c = GetParam();
    TVQVector<int> v(c.reserved);
    EXPECT_EQ(v.getCapacity(), c.reserved);
    for (int i = 0; i < c.elements; ++i) {
        v.push_back(i);
    }
    EXPECT_EQ(v.getCapacity(), c.capacity);
    EXPECT_EQ(v.getSize(), c.elements);
}

INSTANTIATE_TEST_SUITE_P(Table, VectorGrowth,
                         ::testing::Values(GrowthCase{0, 0, 0}, GrowthCase{0, 1, 4}, GrowthCase{0, 4, 4},
                                           GrowthCase{0, 5, 8}, GrowthCase{0, 9, 16}, GrowthCase{0, 17, 32},
                                           GrowthCase{5, 5, 5}, GrowthCase{5, 6, 10}, GrowthCase{5, 11, 20},
                                           GrowthCase{2, 3, 4}));

// Both bounds belong to the erased range: erase(1, 3) on 0 to 6 takes out 1, 2 and 3. The final
// live count of 3 shows that erased elements are destroyed at once, although their slots stay
// allocated.
TEST_F(ContainersTest, EraseIsInclusiveAndKeepsTheCapacity)
{
    TVQVector<Tracked> v = trackedRange(7);
    const int capacity = v.getCapacity();
    EXPECT_TRUE(v.erase(1, 3));
    EXPECT_EQ(valuesOf(v), (std::vector<int>{0, 4, 5, 6}));
    EXPECT_EQ(v.getCapacity(), capacity);
    EXPECT_TRUE(v.erase(3));
    EXPECT_EQ(valuesOf(v), (std::vector<int>{0, 4, 5}));
    EXPECT_EQ(Tracked::live, 3);
}

// One call that the vector must refuse. The call yields false for a refusal, so the get cases turn
// their pointer into a bool by comparing it with nullptr.
struct BadCall {
    const char* name;
    std::function<bool(TVQVector<Tracked>&)> call;
    const char* message;
};

void PrintTo(const BadCall& c, std::ostream* os)
{
    *os << c.name;
}

class VectorAssertions : public ContainersTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(VectorAssertions, ReportAndDoNothing)
{
    TVQVector<Tracked> v = trackedRange(7);
    const int capacity = v.getCapacity();
    EXPECT_FALSE(GetParam().call(v));
    EXPECT_EQ(valuesOf(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(v.getCapacity(), capacity);
    // Comparing with a list of one demands exactly one report; a call that asserted twice would
    // fail here as well.
    EXPECT_EQ(messages(), std::vector<std::string>{GetParam().message});
}

// Seven elements make 6 the last valid index. A reversed range such as erase(3, 2) counts as an
// invalid parameter even though both indexes exist, while erase(0, 7) is out of range. For insert,
// the index equal to the size is still allowed as an append, so the first refused one is 8.
INSTANTIATE_TEST_SUITE_P(
    Table, VectorAssertions,
    ::testing::Values(
        BadCall{"erase32", [](TVQVector<Tracked>& v) { return v.erase(3, 2); }, "Invalid parameter"},
        BadCall{"erase07", [](TVQVector<Tracked>& v) { return v.erase(0, 7); }, "Index our of range"},
        BadCall{"eraseNeg", [](TVQVector<Tracked>& v) { return v.erase(-1, 2); }, "Index our of range"},
        BadCall{"erase7", [](TVQVector<Tracked>& v) { return v.erase(7); }, "Index our of range"},
        BadCall{"getNeg", [](TVQVector<Tracked>& v) { return v.get(-1) != nullptr; }, "Invalid parameter"},
        BadCall{"getSize", [](TVQVector<Tracked>& v) { return v.get(7) != nullptr; }, "Invalid parameter"},
        BadCall{"getConst",
                [](TVQVector<Tracked>& v) { return static_cast<const TVQVector<Tracked>&>(v).get(9) != nullptr; },
                "Invalid parameter"},
        BadCall{"insertBeyond", [](TVQVector<Tracked>& v) { return v.insert(8, Tracked(9)); }, "Index our of range"},
        BadCall{"insertNeg", [](TVQVector<Tracked>& v) { return v.insert(-1, Tracked(9)); }, "Index our of range"},
        BadCall{"resizeNeg", [](TVQVector<Tracked>& v) { return v.resize(-1); }, "Invalid parameter"}),
    [](const ::testing::TestParamInfo<BadCall>& info) { return std::string(info.param.name); });

TEST_F(ContainersTest, AssertionLinesNameTheVectorUnit)
{
    TVQVector<int> v;
    EXPECT_EQ(v.get(0), nullptr);
    auto texts = assertionTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(": TVQVector:"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(": ASSERTION \"Invalid parameter\" failed"), std::string::npos) << texts[0];
}

// With 5, 7, 5 the search gives index 2, not 0. remove takes out just that one match and leaves 5,
// 7; removing an absent value changes nothing.
TEST_F(ContainersTest, FindReturnsTheLastMatch)
{
    TVQVector<int> v;
    for (int x : {5, 7, 5}) {
        v.push_back(x);
    }
    EXPECT_EQ(v.find(5), 2);
    EXPECT_EQ(v.find(9), -1);
    v.remove(5);
    EXPECT_EQ(valuesOf(v), (std::vector<int>{5, 7}));
    v.remove(9);
    EXPECT_EQ(v.getSize(), 2);
}

struct SelfInsertCase {
    int reserved; // 0: full vector of four, so the insert moves the block
    int index;    // where to insert
    int source;   // which element to insert
};

void PrintTo(const SelfInsertCase& c, std::ostream* os)
{
    *os << "reserved " << c.reserved << " at " << c.index << " from " << c.source;
}

class VectorSelfInsert : public ContainersTest, public ::testing::WithParamInterface<SelfInsertCase> {};

// The inserted value is named by a reference into the vector itself. Growing moves the block away
// from under that reference, and shifting within a large enough block puts another element in its
// place, so the value must be secured before either happens.
TEST_P(VectorSelfInsert, InsertsTheValueTheReferenceNamed)
{
    const SelfInsertCase& c = GetParam();
    TVQVector<CVQString> v(c.reserved);
    std::vector<std::string> expected = {"zero", "one", "two", "three"};
    for (const auto& s : expected) {
        v.push_back(CVQString(s.c_str()));
    }
    ASSERT_TRUE(v.insert(c.index, *v.get(c.source)));
    // std::vector has to accept a reference to its own element here, which makes it a fitting
    // model for the result.
    expected.insert(expected.begin() + c.index, expected[static_cast<size_t>(c.source)]);
    ASSERT_EQ(v.getSize(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(v.get(i)->c_str(), expected[static_cast<size_t>(i)].c_str()) << i;
    }
}

// In {8, 0, 3} the shift moves "three" from index 3 to 4, so reading index 3 afterwards would give
// "two". {8, 0, 0} inserts an element in front of itself, and {8, 4, 3} appends, so nothing
// shifts.
INSTANTIATE_TEST_SUITE_P(Table, VectorSelfInsert,
                         ::testing::Values(SelfInsertCase{0, 0, 3}, SelfInsertCase{0, 4, 0}, SelfInsertCase{0, 1, 2},
                                           SelfInsertCase{8, 0, 3}, SelfInsertCase{8, 0, 0}, SelfInsertCase{8, 2, 1},
                                           SelfInsertCase{8, 1, 2}, SelfInsertCase{8, 4, 3}));

TEST_F(ContainersTest, ResizeFillsAndShrinks)
{
    TVQVector<Tracked> v;
    EXPECT_TRUE(v.resize(3, Tracked(7)));
    EXPECT_EQ(valuesOf(v), (std::vector<int>{7, 7, 7}));
    EXPECT_EQ(v.getCapacity(), 4);
    // The fill value lies in the vector that has to grow for this call, so it must outlive the old
    // block. Room for nine elements is reached by doubling: 4, 8, 16.
    EXPECT_TRUE(v.resize(9, *v.get(0)));
    EXPECT_EQ(v.getSize(), 9);
    EXPECT_EQ(v.getCapacity(), 16);
    EXPECT_TRUE(v.resize(1));
    EXPECT_EQ(valuesOf(v), (std::vector<int>{7}));
    EXPECT_EQ(Tracked::live, 1);
}

TEST_F(ContainersTest, CopyKeepsTheCapacityAndOwnsItsElements)
{
    TVQVector<Tracked> v(16);
    for (int i = 0; i < 3; ++i) {
        v.push_back(Tracked(i));
    }
    TVQVector<Tracked> copy(v);
    EXPECT_EQ(copy.getCapacity(), 16);
    EXPECT_EQ(copy, v);
    copy.get(0)->value = 99;
    EXPECT_EQ(v.get(0)->value, 0);
    EXPECT_NE(copy, v);
    TVQVector<Tracked> assigned;
    assigned = v;
    TVQVector<Tracked>& same = assigned;
    // Self-assignment must not destroy the elements before they are copied. The live count of 9
    // below is three each for v, copy and assigned.
    assigned = same;
    EXPECT_EQ(assigned, v);
    EXPECT_EQ(Tracked::live, 9);
    // Equality looks at the elements only, so two empty vectors are equal whatever their capacity.
    EXPECT_TRUE(TVQVector<int>() == TVQVector<int>(8));
}

// reserve only ever raises the capacity, so reserve(2) leaves it at 8. trim cuts it to the size,
// which for an empty vector means 0.
TEST_F(ContainersTest, TrimAndReserve)
{
    TVQVector<Tracked> v(8);
    v.trim();
    EXPECT_EQ(v.getCapacity(), 0);
    for (int i = 0; i < 3; ++i) {
        v.push_back(Tracked(i));
    }
    v.reserve(8);
    EXPECT_EQ(v.getCapacity(), 8);
    v.reserve(2);
    EXPECT_EQ(v.getCapacity(), 8);
    v.trim();
    EXPECT_EQ(v.getCapacity(), 3);
    EXPECT_EQ(valuesOf(v), (std::vector<int>{0, 1, 2}));
}

TEST_F(ContainersTest, StreamRoundTrip)
{
    TVQVector<unsigned int> numbers;
    for (unsigned int x : {1U, 0x01020304U, 0xFFFFFFFFU}) {
        numbers.push_back(x);
    }
    TVQVector<CVQString> texts;
    texts.push_back("a");
    texts.push_back("\xC3\xA4\xC3\xB6");
    CVQByteStream s;
    numbers.toStream(s);
    texts.toStream(s);
    // The count comes first as four bytes, lowest byte first, followed by the elements in the same
    // order: 0x01020304 is stored as 4, 3, 2, 1.
    const unsigned char head[] = {3, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1};
    ASSERT_GE(s.getLength(), sizeof(head));
    EXPECT_EQ(std::memcmp(s.getData(), head, sizeof(head)), 0);
    TVQVector<unsigned int> numbersBack;
    // Already holds an element, to show that fromStream replaces the contents instead of
    // appending. Both lists share one stream and must be read back in the order they were written.
    numbersBack.push_back(42);
    TVQVector<CVQString> textsBack;
    numbersBack.fromStream(s);
    textsBack.fromStream(s);
    EXPECT_EQ(numbersBack, numbers);
    EXPECT_EQ(textsBack, texts);
    EXPECT_FALSE(s.hasReadError());
}

struct BadListCase {
    std::vector<unsigned char> bytes;
    std::vector<int> kept;
};

void PrintTo(const BadListCase& c, std::ostream* os)
{
    *os << c.bytes.size() << " bytes";
}

class VectorBadCount : public ContainersTest, public ::testing::WithParamInterface<BadListCase> {};

// A count larger than the data must end in a read error, keeping just the elements that were read
// completely. With count 3 and the bytes 5, 0, 0, 0, 6, 0 only 5 is kept. The earlier 77 is gone
// even when the count itself is cut short, and the capacity limit shows that no block of the
// claimed size was allocated.
TEST_P(VectorBadCount, FailsWithoutTrustingTheCount)
{
    CVQByteStream s;
    s.write(GetParam().bytes.data(), static_cast<unsigned int>(GetParam().bytes.size()));
    TVQVector<unsigned int> v;
    v.push_back(77);
    v.fromStream(s);
    EXPECT_TRUE(s.hasReadError());
    EXPECT_EQ(valuesOf(v), GetParam().kept);
    EXPECT_LE(v.getCapacity(), 512);
}

INSTANTIATE_TEST_SUITE_P(Table, VectorBadCount,
                         ::testing::Values(BadListCase{{0xFF, 0xFF, 0xFF, 0xFF}, {}},
                                           BadListCase{{0xFF, 0xFF, 0xFF, 0x7F, 5, 0, 0, 0, 6, 0, 0, 0}, {5, 6}},
                                           BadListCase{{3, 0, 0, 0, 5, 0, 0, 0, 6, 0}, {5}}, BadListCase{{3, 0}, {}}));

// The loop has to end at the first failed read rather than run through four billion rounds, and
// the string that failed is not added.
TEST_F(ContainersTest, StringListWithAHugeCountEnds)
{
    CVQByteStream s;
    s << 0xFFFFFFFFU << CVQString("one");
    TVQVector<CVQString> v;
    v.fromStream(s);
    EXPECT_EQ(v.getSize(), 1);
    EXPECT_TRUE(s.hasReadError());
}

// For an absent value the bounds still give a position: 4 would go to index 2, before 5. In the
// vector that allows duplicates, lower_bound 1 and upper_bound 3 enclose the two equal elements as
// a half-open range.
TEST_F(ContainersTest, SortedVectorSearchesAndRefusesDuplicates)
{
    TVQSortedVector<int> unique;
    for (int x : {5, 1, 3, 3, 9}) {
        unique.insert(x);
    }
    EXPECT_EQ(valuesOf(unique), (std::vector<int>{1, 3, 5, 9}));
    EXPECT_FALSE(unique.insert(5));
    EXPECT_EQ(unique.find(3), 1);
    EXPECT_EQ(unique.find(4), -1);
    EXPECT_EQ(unique.find(10), -1);
    EXPECT_EQ(unique.lower_bound(4), 2);
    EXPECT_EQ(unique.upper_bound(3), 2);
    TVQSortedVector<int> multi(true);
    for (int x : {3, 3, 1}) {
        EXPECT_TRUE(multi.insert(x));
    }
    EXPECT_EQ(valuesOf(multi), (std::vector<int>{1, 3, 3}));
    EXPECT_EQ(multi.lower_bound(3), 1);
    EXPECT_EQ(multi.upper_bound(3), 3);
}

TEST_F(ContainersTest, MapNeverOverwritesOnInsertButSetDoes)
{
    TVQMap<int, CVQString> map;
    EXPECT_TRUE(map.insert(2, "two"));
    EXPECT_TRUE(map.insert(1, "one"));
    EXPECT_FALSE(map.insert(2, "again"));
    EXPECT_STREQ(map.get(map.find(2))->second.c_str(), "two");
    map.set(2, "TWO");
    map.set(3, "three");
    EXPECT_EQ(map.getSize(), 3);
    EXPECT_STREQ(map.get(map.find(2))->second.c_str(), "TWO");
    EXPECT_EQ(map.get(0)->first, 1);
    EXPECT_EQ(map.get(2)->first, 3);
    EXPECT_EQ(map.find(7), -1);
    EXPECT_TRUE(map.erase(map.find(1)));
    EXPECT_EQ(map.find(1), -1);
}

// String keys run from high to low, unlike the int keys above, and bytes compare as unsigned, so
// 0xC3 stands before b. Among equal keys the latest insert comes first; find gives that one and
// set changes it alone, leaving the older value 1 in place.
TEST_F(ContainersTest, StringKeysStandInDescendingByteOrderNewestFirst)
{
    TVQMultiMap<CVQString, int> multi;
    multi.insert("a", 1);
    multi.insert("b", 2);
    multi.insert("\xC3\xA4", 3);
    multi.insert("a", 4);
    std::vector<std::pair<std::string, int>> order;
    for (int i = 0; i < multi.getSize(); ++i) {
        order.emplace_back(multi.get(i)->first.c_str(), multi.get(i)->second);
    }
    EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"\xC3\xA4", 3}, {"b", 2}, {"a", 4}, {"a", 1}}));
    EXPECT_EQ(multi.find("a"), 2);
    multi.set("a", 5);
    EXPECT_EQ(multi.get(2)->second, 5);
    EXPECT_EQ(multi.get(3)->second, 1);

    TVQMap<CVQString, int> map;
    map.insert("alpha", 1);
    map.insert("beta", 2);
    EXPECT_STREQ(map.get(0)->first.c_str(), "beta");
    EXPECT_FALSE(map.insert("alpha", 3));
}

// The pointers refer to local variables, so the vector must not delete them. remove drops the last
// entry equal to &a, at index 2, and the first one stays.
TEST_F(ContainersTest, PointerVectorHoldsWithoutOwning)
{
    int a = 1;
    int b = 2;
    TVQPtrVector<int> v;
    v.push_back(&a);
    v.push_back(&b);
    v.push_back(&a);
    v.remove(&a);
    ASSERT_EQ(v.getSize(), 2);
    EXPECT_EQ(*v.get(0), &a);
    EXPECT_EQ(*v.get(1), &b);
}

// The two bounds enclose the run of threes as indexes 1 to 4, end excluded. A value above all
// elements gives the count, and a zero or negative count gives 0.
TEST(VQAlgorithm, BinarySearchOnPlainArrays)
{
    const int values[] = {1, 3, 3, 3, 7};
    auto less = [](int x, int y) { return x < y; };
    EXPECT_EQ(VQAlgorithm::lowerBound(values, 5, 3, less), 1);
    EXPECT_EQ(VQAlgorithm::upperBound(values, 5, 3, less), 4);
    EXPECT_EQ(VQAlgorithm::lowerBound(values, 5, 8, less), 5);
    EXPECT_EQ(VQAlgorithm::lowerBound(values, 0, 3, less), 0);
    EXPECT_EQ(VQAlgorithm::upperBound(values, -2, 3, less), 0);
}

class Quicksort : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(Quicksort, SortsAndEndsOnEqualRuns)
{
    TVQVector<int> v;
    for (int x : GetParam()) {
        v.push_back(x);
    }
    // The upper bound is inclusive, so an empty vector is passed as 0 to -1 and must be left
    // alone.
    VQAlgorithm::quicksort(v, 0, v.getSize() - 1, TVQLess<int>());
    std::vector<int> expected = GetParam();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(valuesOf(v), expected);
}

// Gives a repeatable scrambled sequence. Modulo 3 it runs 0, 2, 1, 0 and yields long runs of equal
// values; modulo 997 it starts 0, 940, 883 and hardly repeats. The largest product, 999 * 7919,
// fits an int.
std::vector<int> pattern(int n, int modulo)
{
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        out.push_back((i * 7919) % modulo);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Quicksort,
                         ::testing::Values(std::vector<int>{}, std::vector<int>{1}, std::vector<int>{2, 1},
                                           std::vector<int>(50, 4), std::vector<int>{3, 3, 1, 3, 3, 2, 3},
                                           pattern(1000, 3), pattern(1000, 997), std::vector<int>{5, 4, 3, 2, 1, 0}));

TEST_F(ContainersTest, CheckedCopyAndCompare)
{
    int a[3] = {1, 2, 3};
    int b[3] = {0, 0, 0};
    VQ::copy(b, a, 3);
    EXPECT_TRUE(VQ::compare(a, b, 3));
    b[0] = 9;
    EXPECT_FALSE(VQ::compare(a, b, 3));
    // The same pointer on both sides counts as equal even with a negative count; with different
    // pointers the same count gives false.
    EXPECT_TRUE(VQ::compare(a, a, -1));
    EXPECT_FALSE(VQ::compare(a, static_cast<int*>(nullptr), 1));
    EXPECT_FALSE(VQ::compare(a, b, -1));
    VQ::copy(b, static_cast<const int*>(nullptr), 1);
    VQ::copy(b, a, -1);
    EXPECT_EQ(b[0], 9);
    // Uses assertionTexts because messages() would keep only the lines of the TVQVector unit.
    EXPECT_EQ(assertionTexts().size(), 2u);
    // Overlapping ranges in both directions.
    int c[5] = {1, 2, 3, 4, 5};
    // The copy direction has to suit the overlap: going upwards here would spread the first 1 over
    // the whole array, and going downwards in the next call would spread the last 4.
    VQ::copy(c + 1, c, 4);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1, 1, 2, 3, 4}));
    VQ::copy(c, c + 1, 4);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1, 2, 3, 4, 4}));
}

TEST_F(ContainersTest, RamwatchCountsVectorsPerElementSize)
{
    ::setenv("ENABLE_RAMWATCH", "1", 1);
    ASSERT_TRUE(CVQRamwatcher::isEnabled());
    struct Wide {
        char bytes[40];
        bool operator==(const Wide&) const { return true; }
    };
    {
        TVQVector<Wide> a;
        a.push_back(Wide());
        TVQVector<Wide> b(10);
        b.resize(3);
        CVQRamwatcher::Element* slot = nullptr;
        // The slot is found by element size alone, so any other vector with 40-byte elements would
        // be counted in it too. The second condition keeps the index inside the table if mIndex is
        // beyond kSlots.
        for (unsigned int i = 0; i < CVQRamwatcher::mIndex.load() && i < CVQRamwatcher::kSlots; ++i) {
            if (CVQRamwatcher::elements[i].elementSize.load() == sizeof(Wide)) {
                slot = &CVQRamwatcher::elements[i];
            }
        }
        ASSERT_NE(slot, nullptr);
        // a contributes 1 element and capacity 4, b 3 elements and its reserved 10, which makes 4
        // and 14.
        EXPECT_EQ(slot->instanceCount.load(), 2u);
        EXPECT_EQ(slot->elementCount.load(), 4u);
        EXPECT_EQ(slot->capacitySum.load(), 14u);
        a.erase(0);
        a.trim();
        // Once erased and trimmed, a is no longer counted as an instance although the object still
        // exists; only the figures of b remain.
        EXPECT_EQ(slot->instanceCount.load(), 1u);
        EXPECT_EQ(slot->elementCount.load(), 3u);
        EXPECT_EQ(slot->capacitySum.load(), 10u);
    }
}

} // namespace
