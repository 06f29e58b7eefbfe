/*
 * Turns an option string into settings, slot lists and slot models, and opens the logs it names.
 * The string is first normalized into a Text that remembers original positions, so keys match in
 * any spelling while values keep their own text. Missing commas are supplied next, then the string
 * is cut at "driversetup" into an IVI part and a DriverSetup part, each split into tokens. IVI
 * tokens are applied first, DriverSetup tokens second through parseDriverSetup, and the logs are
 * opened last. That order matters: a log may depend on any item before or after its own name.
 */
#include "framework/optionString.h"

#include "framework/errorCodes.h"
#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/internalException.h"
#include "framework/selftestLogging.h"

#include <cctype>
#include <cstddef>
#include <utility>

namespace {

constexpr std::size_t npos = std::string::npos;

// Keys before which a missing ',' is supplied.
const char* const kDelimiterKeys[] = {
    "queryinstrstatus", "simulate", "cache", "recordcoercions", "interchangecheck",
    "rangecheck", "driversetup", "model", "trace", "tracename", "tracearray",
    "tracearraysizemax", "tracesizemax", "tracesaveinterval", "debugprint", "logfile",
    "selftestlogfile", "loglevel", "logmode", "preferpcieconnection", "ddscontrol", "ddsdata",
    "ddsnetworkinterface", "ddsdebuglevel", "ddstransportdebuglevel", "preferddsconnection",
    "ddsconnection", "allowinvalidcal", "zk3850timeout", "initializedfromivi",
    "datareaderenabled", "slots", "individualrelaymode", "enablepathdelay", "pathdelayms",
};

// DriverSetup keys of tracing tools that are accepted and not read.
const char* const kIgnoredDriverSetupKeys[] = {
    "trace", "tracename", "tracearray", "tracearraysizemax", "tracesizemax", "tracesaveinterval",
};

// The cast is needed because std::isspace is undefined for negative values, which a plain char
// above 127 can have.
bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Without blanks and in lower case: the form in which keys are compared.
std::string normalized(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!isBlank(c))
            out.push_back(lower(c));
    return out;
}

std::string trimmed(const std::string& s)
{
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && isBlank(s[a]))
        ++a;
    while (b > a && isBlank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

// The length test comes first because the subtraction would wrap around for a tail longer than s.
bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The option string in normalized form, each character remembering where
// it stands in the original string, so that keys are found and compared in
// the normalized form while values are taken from the original text.
struct Text
{
    // No character can stand at npos, so the mark cannot collide with a real position.
    static constexpr std::size_t kSupplied = npos; // origin of a supplied ','

    explicit Text(const std::string& original)
        : source(original)
    {
        for (std::size_t i = 0; i < original.size(); ++i) {
            if (isBlank(original[i]))
                continue;
            n.push_back(lower(original[i]));
            origin.push_back(i);
        }
    }

    // n and origin must stay the same length, so both get an entry at the same index. Every index
    // at or after this one moves up by one, so positions found earlier are stale.
    void insertComma(std::size_t at)
    {
        n.insert(n.begin() + static_cast<std::ptrdiff_t>(at), ',');
        origin.insert(origin.begin() + static_cast<std::ptrdiff_t>(at), kSupplied);
    }

    // The original text of [a, c) of n: from its first to its last
    // non-blank character, blanks inside kept.
    std::string originalOf(std::size_t a, std::size_t c) const
    {
        // Takes the span between the original positions of the first and last characters. For "Log
        // File = /tmp/My Log.txt" the value starts at index 8 of n, which came from position 11,
        // and the result is "/tmp/My Log.txt" with its blank and capitals.
        std::size_t first = npos;
        std::size_t last = npos;
        for (std::size_t i = a; i < c; ++i) {
            if (origin[i] == kSupplied)
                continue;
            if (first == npos)
                first = origin[i];
            last = origin[i];
        }
        // A range that is empty or holds just supplied commas has no original text; without this
        // test substr would be called with npos and throw.
        if (first == npos)
            return std::string();
        return source.substr(first, last - first + 1);
    }

    // A reference, not a copy: the string passed to the constructor must outlive this object.
    const std::string& source;
    std::string n;
    std::vector<std::size_t> origin;
};

// True when the key at q is only the tail of a longer listed key standing
// there ("logfile" in "selftestlogfile").
bool isTailOfLongerKey(const std::string& n, std::size_t q, const std::string& key)
{
    // For "logfile" found at 8 in "selftestlogfile=x", extra is 15 - 7 = 8, so the longer key is
    // compared at index 0 and matches. Without this test a comma would split "selftestlogfile" in
    // two.
    for (const char* other : kDelimiterKeys) {
        const std::string longer(other);
        if (longer.size() <= key.size() || !endsWith(longer, key))
            continue;
        const std::size_t extra = longer.size() - key.size();
        if (q >= extra && n.compare(q - extra, longer.size(), longer) == 0)
            return true;
    }
    return false;
}

bool insideParentheses(const std::string& n, std::size_t q)
{
    // At q == 0 there is nothing before the key, and q - 1 would wrap to npos and make rfind
    // search the whole string.
    if (q == 0)
        return false;
    // The position is inside when the nearest '(' before it has no ')' after it yet.
    const std::size_t lp = n.rfind('(', q - 1);
    const std::size_t rp = n.rfind(')', q - 1);
    return lp != npos && (rp == npos || rp < lp);
}

// Where a listed key directly followed by '=' starts an item that lacks its
// ',', supply it. Only such a key starts an item: a key's letters inside a
// value ("/var/cache/x.log", "run_model.log") do not cut the value.
void supplyDelimiters(Text& text)
{
    // Each key searches from the start again, so commas inserted for earlier keys cannot leave a
    // stale position. In "simulate=truecache=false" the key "cache" is found at 13 after an 'e',
    // and the text becomes "simulate=true,cache=false".
    for (const char* keyText : kDelimiterKeys) {
        const std::string key(keyText);
        std::size_t from = 0;
        for (;;) {
            const std::size_t q = text.n.find(key, from);
            if (q == npos)
                break;
            from = q + 1;
            const std::size_t after = q + key.size();
            if (after >= text.n.size() || text.n[after] != '=' ||
                isTailOfLongerKey(text.n, q, key))
                continue;
            // A key after '=' is the first item of a part, as in "driversetup=model=x", and needs
            // no comma. A comma inside parentheses would break up a value such as the slot list.
            if (q > 0 && text.n[q - 1] != ',' && text.n[q - 1] != '=' &&
                !insideParentheses(text.n, q))
                text.insertComma(q);
            break; // only the first key start of each key is looked at
        }
    }
}

// The item "driversetup" (with '=' or at the very end) that starts the
// DriverSetup part, or npos.
std::size_t findDriverSetup(const std::string& n)
{
    static const std::string key = "driversetup";
    // Demanding an item start before and '=' or the end after keeps the same letters inside a
    // value, such as a file path, from starting the part.
    for (std::size_t q = n.find(key); q != npos; q = n.find(key, q + 1)) {
        const std::size_t after = q + key.size();
        if ((q == 0 || n[q - 1] == ',') && (after == n.size() || n[after] == '='))
            return q;
    }
    return npos;
}

struct Token
{
    bool hasValue = false;
    std::string key;   // normalized
    std::string value; // original text, trimmed
    std::string plain; // normalized text of a token without '='
};

Token makeToken(const Text& text, std::size_t a, std::size_t c)
{
    Token token;
    // Splitting at the first '=' leaves later ones in the value: "slots=(201=plq-2611)" gives the
    // key "slots" and the value "(201=plq-2611)". An '=' at or past c belongs to a later item.
    const std::size_t e = text.n.find('=', a);
    if (e == npos || e >= c) {
        token.plain = text.n.substr(a, c - a);
        return token;
    }
    token.hasValue = true;
    token.key = text.n.substr(a, e - a);
    token.value = text.originalOf(e + 1, c);
    return token;
}

std::vector<Token> iviTokens(const Text& text, std::size_t end)
{
    std::vector<Token> tokens;
    std::size_t t = 0;
    while (t < end) {
        // The search may run past end into the DriverSetup part, so the result is cut back to end.
        // Two commas in a row give an empty plain token, which parseOptionString skips.
        std::size_t c = text.n.find(',', t);
        if (c == npos || c > end)
            c = end;
        tokens.push_back(makeToken(text, t, c));
        t = c + 1;
    }
    return tokens;
}

// A ',' between the next '(' and the next ')' belongs to the value (the
// slot list of "slots").
std::vector<Token> driverSetupTokens(const Text& text, std::size_t start)
{
    std::vector<Token> tokens;
    const std::string& n = text.n;
    std::size_t t = start;
    // The next '(' and ')' at or after t, kept across tokens so that a long
    // string is read once.
    std::size_t lp = n.find('(', t);
    std::size_t rp = n.find(')', t);
    while (t < n.size()) {
        std::size_t c = n.find(',', t);
        // Each search is repeated once the token start has passed the old hit. An npos needs no
        // repeat, since nothing was found further on.
        if (lp != npos && lp < t)
            lp = n.find('(', t);
        if (rp != npos && rp < t)
            rp = n.find(')', t);
        // In "slots=(101,102),model=x" the '(' is at 6, the ',' at 10 and the ')' at 14, so the
        // search resumes at 14 and the token ends at the comma at 15. With no ')' the commas
        // separate items as usual.
        if (c != npos && lp != npos && rp != npos && lp < c && c < rp)
            c = n.find(',', rp);
        if (c == npos)
            c = n.size();
        tokens.push_back(makeToken(text, t, c));
        t = c + 1;
    }
    return tokens;
}

bool isIgnoredDriverSetupKey(const std::string& key)
{
    for (const char* ignored : kIgnoredDriverSetupKeys)
        if (key == ignored)
            return true;
    return false;
}

// A slot-list number: optional sign, then digits; text starting otherwise
// reads as 0. Saturates far beyond the card number limit.
long long readSlotNumber(const std::string& s)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Further digits are read but not added, so value stays below 10^13 and cannot overflow,
        // yet remains large enough for the callers' kMaxCardNumber check to refuse it.
        if (value < 1000000000000LL)
            value = value * 10 + (s[i] - '0');
    }
    return negative ? -value : value;
}

// The vector is indexed by chassis number and grows on demand, leaving empty strings for chassis
// that were skipped. Callers check the card number against kMaxCardNumber first, which bounds that
// growth.
void appendToChassis(std::vector<std::string>& chassis, std::size_t k, const std::string& slots)
{
    if (chassis.size() < k + 1)
        chassis.resize(k + 1);
    if (!chassis[k].empty())
        chassis[k].push_back(',');
    chassis[k] += slots;
}

} // namespace

OptionStringParser::OptionStringParser(const ErrorManagerKR& errors, IviOptions& options,
                                       std::vector<std::string>& legacySlots,
                                       std::map<std::string, std::string>& slotModels,
                                       FunctionLogger& callLog, SelfTestLogger& selfTestLog,
                                       DriverSetupHook driverHook)
    : errors_(errors),
      options_(options),
      legacySlots_(legacySlots),
      slotModels_(slotModels),
      callLog_(callLog),
      selfTestLog_(selfTestLog),
      driverHook_(std::move(driverHook))
{
}

void OptionStringParser::parseOptionString(const std::string& optionString)
{
    options_.restoreDefaults();
    legacySlots_.clear();
    slotModels_.clear();
    // A string without a DriverSetup part reports none, not the last one.
    options_.driverSetup.clear();

    Text text(optionString);
    if (text.n.empty())
        return;
    supplyDelimiters(text);

    const std::size_t p = findDriverSetup(text.n);
    // p - 1 is the comma before "driversetup", which belongs to neither part. In
    // "cache=1,driversetup=model=x" p is 8, the IVI part ends at 7 and the DriverSetup part starts
    // at 20.
    const std::size_t iviEnd = p == npos ? text.n.size() : (p == 0 ? 0 : p - 1);
    std::vector<Token> setupTokens;
    if (p != npos) {
        // 12 is the length of "driversetup=". When the string ends in a bare "driversetup" the
        // start lies one past the end; the token loop then does not run and the recorded setup is
        // empty.
        setupTokens = driverSetupTokens(text, p + 12);
        std::string setup;
        for (std::size_t i = 0; i < setupTokens.size(); ++i) {
            if (i > 0)
                setup.push_back(',');
            // The reported setup is rebuilt from tokens, so " Model = X1 , Trace = 1" is recorded
            // as "model=X1,trace=1". Ignored keys are included, and it is stored before any item
            // is applied.
            const Token& token = setupTokens[i];
            setup += token.hasValue ? token.key + "=" + token.value : token.plain;
        }
        options_.driverSetup = setup;
    }

    for (const Token& token : iviTokens(text, iviEnd)) {
        if (!token.hasValue)
            continue;
        if (token.key == "queryinstrstatus") {
            options_.queryInstrStatus = parseBooleanOption(token.value);
        } else if (token.key == "simulate") {
            options_.simulate = parseBooleanOption(token.value);
        } else if (token.key == "cache") {
            options_.cache = parseBooleanOption(token.value);
        } else if (token.key == "rangecheck") {
            options_.rangeCheck = parseBooleanOption(token.value);
        } else if (token.key == "recordcoercions" || token.key == "interchangecheck") {
            // Neither is supported: they can only be switched off.
            if (parseBooleanOption(token.value))
                errors_.raise(tamberCodes::kOptionValueUnknown, token.value);
            if (token.key == "recordcoercions")
                options_.recordCoercions = false;
            else
                options_.interchangeCheck = false;
        } else {
            errors_.raise(tamberCodes::kOptionNameUnknown, token.key);
        }
    }

    // Runs after the IVI items, so a bad IVI item ends the parse before any DriverSetup item takes
    // effect.
    for (const Token& token : setupTokens) {
        if (!token.hasValue || isIgnoredDriverSetupKey(token.key))
            continue;
        parseDriverSetup(token.key, token.value);
    }

    // Opening waits until all items are read, so "logfile=a.txt,logmode=w" and the reverse order
    // act alike. Both logs share logMode, while the level goes to the call log.
    if (!options_.logFile.empty()) {
        callLog_.openFile(options_.logFile, options_.logMode);
        callLog_.setLogLevel(options_.logLevel);
    }
    if (!options_.selfTestLogFile.empty())
        selfTestLog_.openFile(options_.selfTestLogFile, options_.logMode);
}

void OptionStringParser::parseDriverSetup(const std::string& key, const std::string& value)
{
    IviOptions& o = options_;
    if (key == "debugprint") {
        o.debugPrint = parseBooleanOption(value);
    } else if (key == "logfile") {
        o.logFile = value;
    } else if (key == "selftestlogfile") {
        o.selfTestLogFile = value;
    } else if (key == "loglevel") {
        o.logLevel = parseIntegerOption(value);
    } else if (key == "logmode") {
        // A mode letter, not a name: read like the other words.
        o.logMode = normalized(value);
    } else if (key == "preferpcieconnection") {
        o.preferPCIe = parseBooleanOption(value);
    } else if (key == "ddscontrol") {
        o.ddsControl = parseBooleanOption(value);
    } else if (key == "ddsdata") {
        o.ddsData = parseBooleanOption(value);
    } else if (key == "ddsnetworkinterface") {
        o.ddsNetworkInterface = value;
    } else if (key == "ddsdomainid") {
        o.ddsDomainId = parseIntegerOption(value);
    } else if (key == "preferddsconnection" || key == "ddsconnection") {
        // Either key sets both flags, so the order of items decides: "ddsconnection=1,ddsdata=0"
        // leaves control on and data off, while the reverse order leaves both on.
        const bool on = parseBooleanOption(value);
        o.ddsControl = on;
        o.ddsData = on;
    } else if (key == "ddsdebuglevel") {
        o.ddsDebugLevel = parseIntegerOption(value);
    } else if (key == "ddstransportdebuglevel") {
        o.ddsTransportDebugLevel = parseIntegerOption(value);
    } else if (key == "allowinvalidcal") {
        o.allowInvalidCal = parseBooleanOption(value);
    } else if (key == "zk3850timeout") {
        const int timeout = parseIntegerOption(value);
        // parseIntegerOption accepts a sign, so the lower bound has to be checked here; zero is
        // allowed.
        if (timeout < 0)
            errors_.raise(tamberCodes::kOptionValueUnknown, value);
        o.zk3850Timeout = timeout;
    } else if (key == "initializedfromivi") {
        o.initializedFromIvi = parseBooleanOption(value);
    } else if (key == "datareaderenabled") {
        o.dataReaderEnabled = parseBooleanOption(value);
    } else if (key == "model") {
        o.model = value;
    } else if (key == "slots") {
        parseLegacySlotsString(value);
    } else if (driverHook_) {
        // The hook is asked last, so a driver cannot take over a key handled above.
        driverHook_(key, value);
    } else {
        errors_.raise(tamberCodes::kOptionNameUnknown, key);
    }
}

bool OptionStringParser::parseBooleanOption(const std::string& value) const
{
    // Comparison ignores blanks and case, but the error reports the value as written.
    const std::string word = normalized(value);
    if (word == "true" || word == "vi_true" || word == "1")
        return true;
    if (word == "false" || word == "vi_false" || word == "0")
        return false;
    errors_.raise(tamberCodes::kOptionValueUnknown, value);
}

int OptionStringParser::parseIntegerOption(const std::string& value) const
{
    const std::string word = normalized(value);
    std::size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    if (i >= word.size() || !std::isdigit(static_cast<unsigned char>(word[i])))
        errors_.raise(tamberCodes::kOptionValueUnknown, value);
    // A negative int reaches one further than a positive one, so -2147483648 is accepted and
    // 2147483648 refused. Checking after every digit also keeps magnitude far from overflowing.
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    long long magnitude = 0;
    for (; i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])); ++i) {
        magnitude = magnitude * 10 + (word[i] - '0');
        if (magnitude > limit)
            errors_.raise(tamberCodes::kOptionValueUnknown, value);
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

void OptionStringParser::parseLegacySlotsString(const std::string& value)
{
    // The parentheses are optional: without them the whole value is the list. The last ')' closes
    // it, and one standing before the '(' is disregarded.
    const std::size_t lp = value.find('(');
    const std::size_t start = lp == npos ? 0 : lp + 1;
    std::size_t end = value.rfind(')');
    if (end == npos || end < start)
        end = value.size();
    const std::string list = value.substr(start, end - start);

    std::vector<std::string> chassis;
    std::size_t t = 0;
    for (;;) {
        std::size_t c = list.find(',', t);
        if (c == npos)
            c = list.size();
        const std::string entry = list.substr(t, c - t);
        t = c + 1;

        // Blank entries are skipped, so "(101,,102)" and a trailing comma are accepted.
        if (!trimmed(entry).empty()) {
            const std::size_t eq = entry.find('=');
            const std::string number = normalized(entry.substr(0, eq));
            const std::string model = eq == npos ? std::string() : trimmed(entry.substr(eq + 1));
            // The model was already cut off at '=', so the dash in "201=plq-2611" does not make a
            // range. A leading minus leaves first empty and is refused.
            const std::size_t dash = number.find('-');
            if (dash != npos) {
                const std::string first = number.substr(0, dash);
                const std::string last = number.substr(dash + 1);
                if (first.empty() || last.empty())
                    errors_.raise(tamberCodes::kOptionValueUnknown, value);
                const long long a = readSlotNumber(first);
                const long long b = readSlotNumber(last);
                // Checked before the loop so that a huge range cannot run. Equal ends are refused
                // too: "105-105" is not a range.
                if (a >= b || b > kMaxCardNumber)
                    errors_.raise(tamberCodes::kOptionValueUnknown, value);
                // A range that runs into the next chassis lists the numbers
                // past the boundary with their own chassis, as the same
                // numbers written one by one are.
                std::string slots;
                for (long long i = a; i <= b; ++i) {
                    if (!slots.empty())
                        slots.push_back(',');
                    slots += std::to_string(cardNumber::slotOf(i));
                    // emplace keeps the existing entry, so the first model given for a card number
                    // wins.
                    if (!model.empty())
                        slotModels_.emplace(std::to_string(i), model);
                    // Hands over the collected slots at the end of the range or of a chassis. For
                    // "198-201" chassis 1 gets "98,99" and chassis 2 gets "0,1".
                    if (i == b || cardNumber::chassisOf(i + 1) != cardNumber::chassisOf(i)) {
                        appendToChassis(chassis, static_cast<std::size_t>(cardNumber::chassisOf(i)),
                                        slots);
                        slots.clear();
                    }
                }
            } else {
                if (number.empty())
                    errors_.raise(tamberCodes::kOptionValueUnknown, value);
                const long long n = readSlotNumber(number);
                if (n < 0 || n > kMaxCardNumber)
                    errors_.raise(tamberCodes::kOptionValueUnknown, value);
                appendToChassis(chassis, static_cast<std::size_t>(cardNumber::chassisOf(n)),
                                std::to_string(cardNumber::slotOf(n)));
                if (eq != npos)
                    slotModels_.emplace(number, model);
            }
        }
        // c equals the list size just for the last entry, so the loop body also runs once for an
        // empty list.
        if (c >= list.size())
            break;
    }
    // Lists are published in ascending chassis order once every entry has been accepted, so a
    // refused entry adds none. Empty chassis are dropped, so a position is not a chassis number:
    // "(101,301)" gives two lists, "1" and "1".
    for (const std::string& slots : chassis)
        if (!slots.empty())
            legacySlots_.push_back(slots);
}
