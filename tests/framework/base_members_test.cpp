#include "base_testDriver.h"

#include "framework/propertyTemplate.h"
#include "streaming/streamManager.h"

#include <jansson.h>

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

using namespace basetest;

namespace {

// An interface with property members bound the way the library's
// implementing classes bind them.
class Meter
{
public:
    virtual ~Meter() = default;
    virtual int get_Level(double& value) = 0;
    virtual int put_Level(double value) = 0;
    virtual int get_Label(std::string& value) = 0;
    virtual std::string get_Name(int position) = 0;

    PropertyTemplate<Meter, double> Level;
    PropertyTemplate<Meter, std::string, ReadOnly> Label;
    PropertyTemplate<Meter, std::string(int)> Name;
};

class ImpMeter : public Meter
{
public:
    ImpMeter()
    {
        Level.bind(this, &Meter::get_Level, &Meter::put_Level);
        Label.bind(this, &Meter::get_Label);
        Name.bind(this, &Meter::get_Name);
    }
    int get_Level(double& value) override
    {
        ++gets;
        value = level;
        return 0;
    }
    int put_Level(double value) override
    {
        puts.push_back(value);
        return 0;
    }
    int get_Label(std::string&) override
    {
        throw Wardline::LUMOException(-1, "refused");
    }
    std::string get_Name(int position) override
    {
        keys.push_back(position);
        return "CH" + std::to_string(position);
    }

    double level = 4.5;
    int gets = 0;
    std::vector<double> puts;
    std::vector<int> keys;
};

// A read-only member has no assignment, so a host's write is refused when it
// compiles instead of calling through the null setter; both kinds keep the
// field layout {owner, getter, setter} that hosts compiled against.
static_assert(!std::is_assignable_v<decltype((std::declval<Meter&>().Label)), std::string>);
static_assert(std::is_assignable_v<decltype((std::declval<Meter&>().Level)), double>);
static_assert(sizeof(PropertyTemplate<Meter, std::string, ReadOnly>) ==
              sizeof(PropertyTemplate<Meter, std::string>));
using LevelMember = PropertyMember<Meter, double>;
static_assert(offsetof(LevelMember, owner) < offsetof(LevelMember, getter) &&
              offsetof(LevelMember, getter) < offsetof(LevelMember, setter));

TEST(PropertyTemplate, ReadsAndWritesCallTheBoundOperationsOnceThroughTheInterface)
{
    ImpMeter impl;
    Meter& meter = impl;
    const double read = meter.Level;
    EXPECT_EQ(read, 4.5);
    EXPECT_EQ(impl.gets, 1);
    meter.Level = 7.25;
    EXPECT_EQ(impl.puts, std::vector<double>{7.25});
    EXPECT_EQ(impl.gets, 1);
    EXPECT_EQ(std::string(meter.Name[3]), "CH3");
    EXPECT_EQ(impl.keys, std::vector<int>{3});
    // The operation's failure reaches the reader.
    EXPECT_THROW(std::string label = meter.Label, Wardline::LUMOException);
}

TEST(DriverBase, BuildsItsMembersAndAnswersBeforeInitialize)
{
    TestDriver d;
    EXPECT_EQ(d.self, &d);
    EXPECT_EQ(d.clientManager, nullptr);
    ASSERT_NE(d.streamManager, nullptr);
    ASSERT_NE(d.state, nullptr);
    EXPECT_FALSE(d.state->initialized);
    EXPECT_TRUE(d.options.cache);
    EXPECT_EQ(d.options.ddsDomainId, -1);
    EXPECT_FALSE(d.data_reader_required());
    EXPECT_EQ(d.errorManager.populateErrorString(0), "Success");

    // get_Initialized has no initialized check and ignores queued errors.
    d.errorManager.queueAsyncError(code(0x80044001U), "x");
    bool initialized = true;
    EXPECT_EQ(d.get_Initialized(initialized), 0);
    EXPECT_FALSE(initialized);
}

void* countingMalloc(size_t size);
void countingFree(void* p);
int allocations = 0;

void* countingMalloc(size_t size)
{
    ++allocations;
    return malloc(size);
}
void countingFree(void* p)
{
    free(p);
}

TEST(StreamManager, LeavesTheProcessWideJsonAllocatorAlone)
{
    // A value made before the driver exists must be released by the
    // allocator that made it.
    json_t* before = json_string("made before the driver");
    json_malloc_t mallocBefore = nullptr;
    json_free_t freeBefore = nullptr;
    json_get_alloc_funcs(&mallocBefore, &freeBefore);
    {
        TestDriver d;
        StreamManager another(d.errorManager, nullptr);
        another.set_pcie_preferred(true);
        json_malloc_t mallocNow = nullptr;
        json_free_t freeNow = nullptr;
        json_get_alloc_funcs(&mallocNow, &freeNow);
        EXPECT_EQ(mallocNow, mallocBefore);
        EXPECT_EQ(freeNow, freeBefore);
    }
    json_decref(before);

    // A host's own allocator stays in place as well.
    json_set_alloc_funcs(countingMalloc, countingFree);
    {
        TestDriver d;
        json_t* after = json_integer(5);
        json_decref(after);
    }
    EXPECT_GT(allocations, 0);
    json_set_alloc_funcs(mallocBefore, freeBefore);
}

} // namespace
