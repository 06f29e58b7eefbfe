/*
 * Feeds option strings to the parser and compares everything it leaves behind: the option record,
 * the slot lists, the slot models, the two logs and the files on disk. A Driver holds the state
 * that a parser works on, and describe() flattens that state into one line, so a table row can
 * state a whole outcome as text. The table test runs each row with a fresh Driver and directory.
 * The later tests cover what one row cannot show: repeated parses on one Driver, the hook for
 * unknown keys, logs that are already open, and the value readers called directly.
 */
#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/optionString.h"
#include "framework/selftestLogging.h"

#include "framework/fwTestUtil.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace testCodes;

// What a driver base owns for the parse.
struct Driver
{
    // The error manager and the call log point at each other, so this line takes the address of
    // log before log is constructed. Until the next member is built, that pointer may be stored
    // but not used.
    ErrorManagerKR errors{&log};
    FunctionLogger log{&errors};
    SelfTestLogger selfTest{&errors};
    IviOptions options;
    // One entry per chassis that has slots, in chassis order, not indexed by chassis number: the
    // list (301) leaves a single entry "1".
    std::vector<std::string> legacySlots;
    // Keyed by the slot number as written in the option string, chassis included, so 201=plq-2611
    // is stored under "201" while its slot list shows 1.
    std::map<std::string, std::string> slotModels;
    // Left empty, unknown DriverSetup keys are refused with 0x8004704B; a test that wants to
    // receive them assigns a function before it parses.
    OptionStringParser::DriverSetupHook hook;

    // Makes a new parser over this Driver's own members at each call. Results are read from the
    // Driver afterwards, so the parser itself can be a temporary, and state that carries over
    // between two parses lives in the Driver.
    OptionStringParser parser()
    {
        return OptionStringParser(errors, options, legacySlots, slotModels, log, selfTest, hook);
    }
};

// The record, slot lists and models as one line: only what differs from
// the defaults, in declaration order.
std::string describe(const Driver& d)
{
    // A default-constructed record is the reference, so expected texts need not change for fields
    // a case does not touch. A value set explicitly to its default is invisible here:
    // interchangecheck=0 adds nothing to the line.
    const IviOptions defaults;
    const IviOptions& o = d.options;
    std::ostringstream out;
    // Generic because the fields have different types; each needs only == and <<. With boolalpha,
    // flags print as true or false, and numbers and strings are unaffected.
    auto field = [&out](const char* name, const auto& value, const auto& initial) {
        if (!(value == initial))
            out << name << "=" << std::boolalpha << value << " ";
    };
    // The order of these calls is the order of the words in each expected text, so moving one
    // breaks rows that set several fields. resourceName and reset are not printed; a test that
    // cares about them must check them itself.
    field("cache", o.cache, defaults.cache);
    field("driverSetup", o.driverSetup, defaults.driverSetup);
    field("interchangeCheck", o.interchangeCheck, defaults.interchangeCheck);
    field("queryInstrStatus", o.queryInstrStatus, defaults.queryInstrStatus);
    field("rangeCheck", o.rangeCheck, defaults.rangeCheck);
    field("recordCoercions", o.recordCoercions, defaults.recordCoercions);
    field("simulate", o.simulate, defaults.simulate);
    field("debugPrint", o.debugPrint, defaults.debugPrint);
    field("logFile", o.logFile, defaults.logFile);
    field("selfTestLogFile", o.selfTestLogFile, defaults.selfTestLogFile);
    field("logLevel", o.logLevel, defaults.logLevel);
    field("ddsDebugLevel", o.ddsDebugLevel, defaults.ddsDebugLevel);
    field("ddsTransportDebugLevel", o.ddsTransportDebugLevel, defaults.ddsTransportDebugLevel);
    field("logMode", o.logMode, defaults.logMode);
    field("preferPCIe", o.preferPCIe, defaults.preferPCIe);
    field("ddsControl", o.ddsControl, defaults.ddsControl);
    field("ddsData", o.ddsData, defaults.ddsData);
    field("ddsNetworkInterface", o.ddsNetworkInterface, defaults.ddsNetworkInterface);
    field("ddsDomainId", o.ddsDomainId, defaults.ddsDomainId);
    field("allowInvalidCal", o.allowInvalidCal, defaults.allowInvalidCal);
    field("zk3850Timeout", o.zk3850Timeout, defaults.zk3850Timeout);
    field("initializedFromIvi", o.initializedFromIvi, defaults.initializedFromIvi);
    field("dataReaderEnabled", o.dataReaderEnabled, defaults.dataReaderEnabled);
    field("model", o.model, defaults.model);
    // Chassis lists are joined with '|', and each entry already has its own commas: entries
    // "1,2,5,6,7" and "1" print as slots=1,2,5,6,7|1.
    if (!d.legacySlots.empty()) {
        out << "slots=";
        for (std::size_t i = 0; i < d.legacySlots.size(); ++i)
            out << (i ? "|" : "") << d.legacySlots[i];
        out << " ";
    }
    // The map iterates in string order of its keys, so the models come out in a fixed order
    // whatever order the option string had.
    for (const auto& [slot, model] : d.slotModels)
        out << "model[" << slot << "]=" << model << " ";
    std::string text = out.str();
    // Every part ends with a space, so one is dropped at the end. An all-default Driver yields an
    // empty string, on which pop_back() would be undefined.
    if (!text.empty())
        text.pop_back();
    return text;
}

// Puts the directory in place of each "$D", in inputs and expected texts alike. The search
// restarts from the beginning after each replacement, so dir must not itself contain "$D" or the
// loop would not end.
std::string substituted(std::string text, const std::string& dir)
{
    for (std::size_t at; (at = text.find("$D")) != std::string::npos;)
        text.replace(at, 2, dir);
    return text;
}

// One row of the table. The state and the files are checked whether the parse succeeds or throws;
// message is compared only when it throws.
struct OptionCase
{
    const char* input;    // "$D" stands for the test's directory
    const char* expected; // describe() after the parse, failed or not
    unsigned code;        // 0: the parse succeeds
    const char* message;
    // Compared as a whole vector, so the order counts. It stays empty for a row that fails while
    // DriverSetup is being read, even if a log file was named before the bad item.
    std::vector<std::string> files; // files in $D afterwards
};

// Slot numbers combine chassis and slot: number / 100 is the chassis and number % 100 the slot. So
// 198-202 gives 98,99 for chassis 1 and 0,1,2 for chassis 2, and 25599 is slot 99 of chassis 255,
// the highest accepted. Within a chassis the written order and duplicates stay: (201,199-201)
// gives 99|1,0,1. The first model given for a slot wins, so 102 keeps PLQ-2611 although 102=other
// follows. A range must rise, which is why 105-105 is refused. Error texts quote names in lower
// case without spaces, but values as written.
const OptionCase kOptionCases[] = {
    {"", "", 0, "", {}},
    {" \t\r\n ", "", 0, "", {}},
    {"Simulate=True, Cache=False", "cache=false simulate=true", 0, "", {}},
    {"SIMULATE = VI_TRUE", "simulate=true", 0, "", {}},
    {"queryinstrstatus=1,rangecheck=vi_false,interchangecheck=0,recordcoercions=False",
     "queryInstrStatus=true rangeCheck=false", 0, "", {}},
    {"simulate=yes", "", 0x8004704C, "The yes value in the option string is unknown.", {}},
    {"cache=", "", 0x8004704C, "The  value in the option string is unknown.", {}},
    {"foo=true", "", 0x8004704B, "The foo name in the option string is unknown.", {}},
    {"Foo Bar=true", "", 0x8004704B, "The foobar name in the option string is unknown.", {}},
    {"RecordCoercions=True", "", 0x8004704C, "The True value in the option string is unknown.", {}},
    {"interchangecheck=vi_true", "", 0x8004704C,
     "The vi_true value in the option string is unknown.", {}},
    // Earlier items stay applied when a later one fails.
    {"cache=false,simulate=maybe,rangecheck=false", "cache=false", 0x8004704C,
     "The maybe value in the option string is unknown.", {}},
    {"simulate=truecache=false", "cache=false simulate=true", 0, "", {}},
    {"simulate,cache=false", "cache=false", 0, "", {}},
    {"simulate=true,,cache=false,", "cache=false simulate=true", 0, "", {}},

    // DriverSetup: values keep their own text; keys do not care.
    {"DriverSetup=LogFile=$D/My Log.txt",
     "driverSetup=logfile=$D/My Log.txt logFile=$D/My Log.txt", 0, "", {"My Log.txt"}},
    {"driversetup=logfile=$D/cache/x.log", "driverSetup=logfile=$D/cache/x.log logFile=$D/cache/x.log",
     0, "", {"cache/x.log"}},
    {"driversetup=logfile=$D/run_model.log",
     "driverSetup=logfile=$D/run_model.log logFile=$D/run_model.log", 0, "", {"run_model.log"}},
    {"driversetup=selftestlogfile=$D/st.log",
     "driverSetup=selftestlogfile=$D/st.log selfTestLogFile=$D/st.log", 0, "", {"st.log"}},
    {"simulate=true driversetup = Log File = $D/A.log selftestlogfile=$D/B.log LogMode=A",
     "driverSetup=logfile=$D/A.log,selftestlogfile=$D/B.log,logmode=A simulate=true "
     "logFile=$D/A.log selfTestLogFile=$D/B.log logMode=a",
     0, "", {"A.log", "B.log"}},
    {"driversetup=logfile=$D/a.log,logmode=x", "driverSetup=logfile=$D/a.log,logmode=x "
     "logFile=$D/a.log logMode=x", 0x80044053,
     "Invalid log file access mode. Valid modes are 'w' for write, or 'a' for append.", {}},
    {"driversetup=logfile=$D/a.log,foo=1", "driverSetup=logfile=$D/a.log,foo=1 logFile=$D/a.log",
     0x8004704B, "The foo name in the option string is unknown.", {}},
    {"driversetup=model=PLQ-2611,ddsnetworkinterface=FE80::1%Eth0",
     "driverSetup=model=PLQ-2611,ddsnetworkinterface=FE80::1%Eth0 "
     "ddsNetworkInterface=FE80::1%Eth0 model=PLQ-2611",
     0, "", {}},
    {"driversetup=zk3850timeout=500ms", "driverSetup=zk3850timeout=500ms zk3850Timeout=500", 0, "",
     {}},
    {"driversetup=zk3850timeout=-1", "driverSetup=zk3850timeout=-1", 0x8004704C,
     "The -1 value in the option string is unknown.", {}},
    {"driversetup=loglevel=abc", "driverSetup=loglevel=abc", 0x8004704C,
     "The abc value in the option string is unknown.", {}},
    {"driversetup=loglevel=2147483648", "driverSetup=loglevel=2147483648", 0x8004704C,
     "The 2147483648 value in the option string is unknown.", {}},
    {"driversetup=loglevel=-2147483648,ddsdomainid=+7",
     "driverSetup=loglevel=-2147483648,ddsdomainid=+7 logLevel=-2147483648 ddsDomainId=7", 0, "",
     {}},
    {"driversetup=preferddsconnection=true",
     "driverSetup=preferddsconnection=true ddsControl=true ddsData=true", 0, "", {}},
    {"driversetup=ddsconnection=1,ddscontrol=0",
     "driverSetup=ddsconnection=1,ddscontrol=0 ddsData=true", 0, "", {}},
    {"driversetup=debugprint=true,allowinvalidcal=1,initializedfromivi=vi_true,"
     "datareaderenabled=false,ddsdebuglevel=2,ddstransportdebuglevel=3,preferpcieconnection=true,"
     "ddsdata=true",
     "driverSetup=debugprint=true,allowinvalidcal=1,initializedfromivi=vi_true,"
     "datareaderenabled=false,ddsdebuglevel=2,ddstransportdebuglevel=3,preferpcieconnection=true,"
     "ddsdata=true debugPrint=true ddsDebugLevel=2 ddsTransportDebugLevel=3 preferPCIe=true "
     "ddsData=true allowInvalidCal=true initializedFromIvi=true dataReaderEnabled=false",
     0, "", {}},
    {"driversetup=trace=1,tracename=x,noequals", "driverSetup=trace=1,tracename=x,noequals", 0, "",
     {}},
    {"driversetup=individualrelaymode=true", "driverSetup=individualrelaymode=true", 0x8004704B,
     "The individualrelaymode name in the option string is unknown.", {}},
    {"driversetup=simulate=true", "driverSetup=simulate=true", 0x8004704B,
     "The simulate name in the option string is unknown.", {}},
    {"simulate=true,driversetup", "simulate=true", 0, "", {}},
    {"Driver Setup = Log Level = 3", "driverSetup=loglevel=3 logLevel=3", 0, "", {}},

    // Legacy slot lists: one list per chassis that has slots.
    {"driversetup=slots=(101,102,105-107,201=plq-2611)",
     "driverSetup=slots=(101,102,105-107,201=plq-2611) slots=1,2,5,6,7|1 model[201]=plq-2611", 0,
     "", {}},
    {"driversetup=slots=(5,3)", "driverSetup=slots=(5,3) slots=5,3", 0, "", {}},
    {"driversetup=slots=(301)", "driverSetup=slots=(301) slots=1", 0, "", {}},
    {"driversetup=slots=(101,103-105)", "driverSetup=slots=(101,103-105) slots=1,3,4,5", 0, "", {}},
    // A range across a chassis boundary is the same numbers written one by one.
    {"driversetup=slots=(198-202)", "driverSetup=slots=(198-202) slots=98,99|0,1,2", 0, "", {}},
    {"driversetup=slots=(201,199-201)", "driverSetup=slots=(201,199-201) slots=99|1,0,1", 0, "",
     {}},
    {"driversetup=slots=(103-105,101)", "driverSetup=slots=(103-105,101) slots=3,4,5,1", 0, "", {}},
    {"driversetup=slots=(101-103=PLQ-2611, 102=other)",
     "driverSetup=slots=(101-103=PLQ-2611, 102=other) slots=1,2,3,2 model[101]=PLQ-2611 "
     "model[102]=PLQ-2611 model[103]=PLQ-2611",
     0, "", {}},
    {"driversetup=slots=( 101 , 2 01 )", "driverSetup=slots=( 101 , 2 01 ) slots=1|1", 0, "", {}},
    {"driversetup=slots=(105-103)", "driverSetup=slots=(105-103)", 0x8004704C,
     "The (105-103) value in the option string is unknown.", {}},
    {"driversetup=slots=(105-105)", "driverSetup=slots=(105-105)", 0x8004704C,
     "The (105-105) value in the option string is unknown.", {}},
    {"driversetup=slots=(5--3)", "driverSetup=slots=(5--3)", 0x8004704C,
     "The (5--3) value in the option string is unknown.", {}},
    {"driversetup=slots=(-105)", "driverSetup=slots=(-105)", 0x8004704C,
     "The (-105) value in the option string is unknown.", {}},
    {"driversetup=slots=(101,,102),model=x,slots=(201)",
     "driverSetup=slots=(101,,102),model=x,slots=(201) model=x slots=1,2|1", 0, "", {}},
    {"driversetup=slots=()", "driverSetup=slots=()", 0, "", {}},
    // A slot list cannot make the chassis table absurdly large.
    {"driversetup=slots=(25599)", "driverSetup=slots=(25599) slots=99", 0, "", {}},
    {"driversetup=slots=(25600)", "driverSetup=slots=(25600)", 0x8004704C,
     "The (25600) value in the option string is unknown.", {}},
    {"driversetup=slots=(4294967296)", "driverSetup=slots=(4294967296)", 0x8004704C,
     "The (4294967296) value in the option string is unknown.", {}},
    {"driversetup=slots=(101-99999999)", "driverSetup=slots=(101-99999999)", 0x8004704C,
     "The (101-99999999) value in the option string is unknown.", {}},
};

// Runs every row through a full parse. The row's text is put in the trace, since a failure inside
// the loop would otherwise not say which input caused it.
TEST(OptionString, ExamplesFillTheRecordSlotListsAndLogs)
{
    for (const OptionCase& c : kOptionCases) {
        fwtest::TempDir dir;
        // Needed by the row that logs to cache/x.log. Rows that expect no files still pass with it
        // there, because the listing holds files and not the empty directory.
        std::filesystem::create_directory(dir.file("cache"));
        const std::string input = substituted(c.input, dir.path());
        SCOPED_TRACE(input);
        // Declared after dir, so its loggers are destroyed before the directory object is.
        Driver d;
        try {
            d.parser().parseOptionString(input);
            // Reached only when nothing was thrown, so a row that expects an error fails here if
            // the parse accepts its input.
            EXPECT_EQ(c.code, 0u);
        } catch (const InternalException& e) {
            EXPECT_EQ(e.code, code(c.code));
            EXPECT_EQ(e.message, c.message);
        }
        // Outside the try block on purpose: a failed parse must leave exactly the items before the
        // bad one. For cache=false,simulate=maybe,rangecheck=false that is cache=false alone.
        EXPECT_EQ(describe(d), substituted(c.expected, dir.path()));
        EXPECT_EQ(dir.files(), c.files);
        // A log file name in the record does not mean an open log. With logmode=x the name is
        // already stored when the parse fails, yet the call log must still be off.
        EXPECT_EQ(d.log.isLoggingOn(), !d.options.logFile.empty() && c.code == 0);
    }
}

// Uses one Driver twice, so anything the first parse set and the second did not mention must be
// back at its default, the slot lists and models included. resourceName and reset do not come from
// the option string and have to survive both parses.
TEST(OptionString, EachParseStartsFromTheDefaults)
{
    Driver d;
    d.options.resourceName = "192.0.2.10";
    d.options.reset = true;
    d.parser().parseOptionString("cache=false,driversetup=slots=(101=m),zk3850timeout=5");
    d.parser().parseOptionString("simulate=true");
    // An exact match proves that cache, driverSetup, the timeout, the slot list and the model of
    // slot 101 are all gone.
    EXPECT_EQ(describe(d), "simulate=true");
    EXPECT_EQ(d.options.resourceName, "192.0.2.10");
    EXPECT_TRUE(d.options.reset);
}

// Keys the parser does not know are handed to the hook, in the order written, with the key in
// lower case and without spaces. The value loses its outer blanks but keeps its case and inner
// space: "On Off".
TEST(OptionString, UnknownDriverSetupKeysGoToTheDriver)
{
    Driver d;
    std::vector<std::pair<std::string, std::string>> seen;
    // Records the key before it may throw, so a refused key would also be found in seen. The
    // exception stands for a driver that rejects a key.
    d.hook = [&seen](const std::string& key, const std::string& value) {
        seen.emplace_back(key, value);
        if (key == "refused")
            throw InternalException(code(0x8004704B), "refused by the driver");
    };
    d.parser().parseOptionString(
        "driversetup=IndividualRelayMode = On Off,PathDelayMs=5,debugprint=1");
    // debugprint must be missing from this list: a known key is handled by the parser and is not
    // offered to the hook as well.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"individualrelaymode", "On Off"}, {"pathdelayms", "5"}}));
    EXPECT_TRUE(d.options.debugPrint);
    try {
        // The hook's exception has to reach the caller with its own message, and model, which
        // follows the refused key, must not be applied.
        d.parser().parseOptionString("driversetup=refused=1,model=never");
        ADD_FAILURE();
    } catch (const InternalException& e) {
        EXPECT_EQ(e.message, "refused by the driver");
    }
    EXPECT_EQ(d.options.model, "");
}

// Follows the logs through three parses: append to existing files, open again while still open,
// and fail halfway.
TEST(OptionString, LogsOpenInTheGivenModeAndFailuresKeepWhatOpened)
{
    fwtest::TempDir dir;
    fwtest::writeFile(dir.file("a.log"), "earlier run\n");
    fwtest::writeFile(dir.file("b.log"), "earlier self-test\n");
    Driver d;
    // Both files already have a line, so a wrong mode shows: opening for write would lose it. One
    // logmode applies to both logs.
    d.parser().parseOptionString("driversetup=logfile=" + dir.file("a.log") +
                                 ",selftestlogfile=" + dir.file("b.log") + ",logmode=a");
    EXPECT_TRUE(d.log.isLoggingOn());
    EXPECT_TRUE(d.selfTest.isLoggingOn());
    d.log.Log("Initialize");
    d.selfTest.writeToFile(std::string("new"));
    EXPECT_EQ(fwtest::readFile(dir.file("b.log")), "earlier self-test\nnew\n");
    const auto lines = fwtest::lines(fwtest::readFile(dir.file("a.log")));
    // An assertion that stops the test, because lines[0] is read next. The second line is the new
    // entry, whose text is not compared.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");

    // Logs still open from before: the call log refuses, nothing is touched.
    try {
        // No logmode is given here, so the mode is back at its default and not append. The line
        // count after the failure shows that the refusal comes before the file is truncated.
        d.parser().parseOptionString("driversetup=logfile=" + dir.file("a.log"));
        ADD_FAILURE();
    } catch (const InternalException& e) {
        EXPECT_EQ(e.code, code(0x80044052));
    }
    EXPECT_EQ(fwtest::lines(fwtest::readFile(dir.file("a.log"))).size(), 2u);

    // The call log opens, the self-test log fails: the call log stays open.
    Driver other;
    // The directory "no" does not exist, so d.log cannot be created. The call log is opened first
    // and is not rolled back when the second open fails.
    EXPECT_THROW(other.parser().parseOptionString("driversetup=logfile=" + dir.file("c.log") +
                                                  ",selftestlogfile=" + dir.file("no/d.log")),
                 InternalException);
    EXPECT_TRUE(other.log.isLoggingOn());
    EXPECT_FALSE(other.selfTest.isLoggingOn());
}

// Calls the value readers directly, without an option string around them. One parser serves all
// calls, also after some of them have thrown.
TEST(OptionString, WordsAndNumbersAreReadWithoutRegardToCase)
{
    struct Case
    {
        const char* value;
        int expected; // -1: refused
    };
    // Outer blanks are ignored, but the whole word must match: "10" is refused although it begins
    // with an accepted "1", and an empty value is not taken as false.
    const Case booleans[] = {{"true", 1}, {"VI_TRUE", 1}, {" 1 ", 1},  {"False", 0},
                             {"vi_false", 0}, {"0", 0},   {"yes", -1}, {"", -1}, {"10", -1}};
    Driver d;
    auto parser = d.parser();
    for (const Case& c : booleans) {
        if (c.expected < 0)
            EXPECT_THROW(parser.parseBooleanOption(c.value), InternalException) << c.value;
        else
            EXPECT_EQ(parser.parseBooleanOption(c.value), c.expected == 1) << c.value;
    }
    // Integers are read as a leading number, so "-12abc" gives -12 as "500ms" gives 500 in the
    // table. At least one digit is required, and the result must fit 32 signed bits: 2147483647
    // passes and -2147483649 is refused.
    EXPECT_EQ(parser.parseIntegerOption("2147483647"), 2147483647);
    EXPECT_EQ(parser.parseIntegerOption("-12abc"), -12);
    EXPECT_THROW(parser.parseIntegerOption("-"), InternalException);
    EXPECT_THROW(parser.parseIntegerOption("x1"), InternalException);
    EXPECT_THROW(parser.parseIntegerOption("-2147483649"), InternalException);
}

} // namespace
