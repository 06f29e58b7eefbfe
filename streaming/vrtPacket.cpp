#include "streaming/vrtPacket.h"

#include "streaming/streamExceptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string cardPrefix(stream_id_t id, bool with_card)
{
    return with_card ? std::to_string(id.card_id()) + "!" : std::string();
}

} // namespace

VRTPacket::VRTPacket(boost::intrusive_ptr<PacketDescriptor> descriptor_,
                     std::uint16_t expected_packet_count_)
    : descriptor(std::move(descriptor_)),
      expected_packet_count(expected_packet_count_),
      integer_timestamp(descriptor->header.tsi() ? descriptor->integer_timestamp : 0),
      fractional_seconds(descriptor->header.tsf() == 2
                             ? static_cast<double>(pico_to_fraction(descriptor->fractional_timestamp))
                             : 0.0)
{
}

VRTPacket::~VRTPacket() = default;

unsigned VRTPacket::check_packet_offset(unsigned i) const
{
    const unsigned size = descriptor->packet_size();
    if (i >= size)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    return size;
}

std::string VRTPacket::channel_name(stream_id_t id, bool with_card)
{
    std::string name = cardPrefix(id, with_card);
    if (id.is_dio())
        return name + "DIO";
    name += "CH" + std::to_string(id.channel());
    if (id.byte3() != 0)
        name += "." + std::to_string(id.sub_channel());
    return name;
}

std::string VRTPacket::mfunc_streamid_to_string(stream_id_t id, bool with_card)
{
    const unsigned c = id.channel();
    std::string name = cardPrefix(id, with_card);
    if (c == 0)
        return name + "MfuncInfo";
    if (c < 10)
        return name + "DAC" + std::to_string(c);
    return name + "TACH" + std::to_string(c < 40 ? c - 10 : c - 40);
}

std::string VRTPacket::mfunc_streamid_to_trig_source(stream_id_t id, bool with_card)
{
    if (id.channel() != 0)
        return mfunc_streamid_to_string(id, with_card);
    return cardPrefix(id, with_card) + "EXT";
}

std::string VRTPacket::channel_name() const
{
    const unsigned packet_class = descriptor->packet_class();
    if (packet_class == VRT_CLASS_TACH_INFO || packet_class == VRT_CLASS_MFUNC_INFO)
        return mfunc_streamid_to_string(descriptor->stream_id, true);
    return channel_name(descriptor->stream_id, true);
}

// ---- JSON values as text ----------------------------------------------------------

namespace {

constexpr double kTwoToMinus20 = 1.0 / 1048576.0;
constexpr double kTwoToMinus24 = 1.0 / 16777216.0;

bool bit(std::uint32_t word, unsigned n)
{
    return (word >> n) & 1u;
}

// Values appended as jansson's dump prints them, for the metadata text that
// is written without building its objects (see TextOut below).

void appendJsonString(std::string& out, std::string_view s)
{
    // The dump escapes the quote, the backslash and control characters; the
    // texts here are ASCII names and numbers, which pass as they are.
    out += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + from, i - from);
        from = i + 1;
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            static const char hex[] = "0123456789ABCDEF";
            const char seq[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(seq, 6);
        }
        }
    }
    out.append(s.data() + from, s.size() - from);
    out += '"';
}

void appendJsonInteger(std::string& out, long long value)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// A real as the dump prints it: 17 significant digits ("%.17g" in the C
// locale), ".0" added when neither a point nor an exponent shows, the
// exponent without '+' and leading zeros; null for NaN and infinities, as
// TreeOut::real gives them.
void appendJsonReal(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    char buffer[48];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer - 3, value, std::chars_format::general, 17);
    std::size_t length = static_cast<std::size_t>(result.ptr - buffer);
    // One pass for the point and the exponent: a number is a few characters.
    char* e = nullptr;
    bool point = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (buffer[i] == 'e') {
            e = buffer + i;
            break;
        }
        point = point || buffer[i] == '.';
    }
    if (!e && !point) {
        buffer[length++] = '.';
        buffer[length++] = '0';
    }
    if (e) {
        char* start = e + 1;
        char* end = start + 1;
        if (*start == '-')
            ++start;
        while (end < buffer + length && *end == '0')
            ++end;
        if (end != start) {
            std::memmove(start, end, static_cast<std::size_t>(buffer + length - end));
            length -= static_cast<std::size_t>(end - start);
        }
    }
    out.append(buffer, length);
}

void appendJsonBool(std::string& out, bool value)
{
    if (value)
        out.append("true", 4);
    else
        out.append("false", 5);
}

int appendDump(const char* buffer, std::size_t size, void* text)
{
    static_cast<std::string*>(text)->append(buffer, size);
    return 0;
}

} // namespace

// ---- the metadata, described once -------------------------------------------------------
//
// Each describe function below says which keys a packet's metadata holds, in
// which order and under which conditions, once, over an emitter `out`:
// TreeOut builds the jansson objects that get_json and its kin return;
// TextOut writes the text the dump of those objects gives, straight into the
// storage a read reuses (a read packet would otherwise cost a tree of heap
// nodes and its dump). An emitter offers a value under a key (integer, real,
// boolean, string), objects and arrays begun under a key and ended, and the
// object of a context packet as an array element.

namespace {

// A key: a name of this file's own, which needs no escaping, or a name built
// from a stream id. Array elements have none.
struct Key
{
    Key() = default;
    Key(const char* name) : text(name), size(std::strlen(name)) {}
    static Key built(const std::string& name) { return Key(name.c_str(), name.size(), true); }

    const char* text = nullptr;
    std::size_t size = 0;
    bool escape = false;

private:
    Key(const char* text_, std::size_t size_, bool escape_)
        : text(text_), size(size_), escape(escape_)
    {
    }
};

// Builds into an object or array with json_object_set_new's rules: a key set
// again keeps its place and takes the new value.
class TreeOut
{
public:
    explicit TreeOut(jansson::json_t* root) { open[0] = root; }

    void integer(Key key, long long value) { put(key, json_integer(value)); }
    // JSON has no NaN or infinity: such a value shows as null rather than
    // vanishing with its key.
    void real(Key key, double value)
    {
        put(key, std::isfinite(value) ? json_real(value) : json_null());
    }
    void boolean(Key key, bool value) { put(key, jansson::json_bool(value)); }
    void string(Key key, std::string_view value)
    {
        put(key, json_stringn(value.data(), value.size()));
    }
    void beginObject(Key key) { push(key, json_object()); }
    void beginArray(Key key) { push(key, json_array()); }
    void endObject() { --depth; }
    void endArray() { --depth; }
    // The context packet's own cached object, shared; one without keys is
    // left out.
    void context(VRTContextPacket& packet)
    {
        jansson::json_t* obj = packet.get_json(true);
        if (json_object_size(obj) > 0)
            json_array_append(open[depth], obj);
    }

private:
    void put(Key key, jansson::json_t* value)
    {
        if (key.text)
            json_object_set_new(open[depth], key.text, value);
        else
            json_array_append_new(open[depth], value);
    }
    void push(Key key, jansson::json_t* value)
    {
        put(key, value);
        open[++depth] = value;
    }

    // The deepest nesting described: an array, its element, a warning in it.
    jansson::json_t* open[4] = {};
    unsigned depth = 0;
};

// Appends the text jansson's dump gives for what TreeOut builds (no
// indentation, ", " and ": " as separators, keys in the order first set).
// The descriptions set no key twice in an object, so the text needs no
// lookup of the keys written.
class TextOut
{
public:
    explicit TextOut(std::string& text_) : text(text_) {}

    void integer(Key key, long long value)
    {
        place(key);
        appendJsonInteger(text, value);
    }
    void real(Key key, double value)
    {
        place(key);
        appendJsonReal(text, value);
    }
    void boolean(Key key, bool value)
    {
        place(key);
        appendJsonBool(text, value);
    }
    void string(Key key, std::string_view value)
    {
        place(key);
        appendJsonString(text, value);
    }
    void beginObject(Key key) { begin(key, '{'); }
    void beginArray(Key key) { begin(key, '['); }
    void endObject() { end('}'); }
    void endArray() { end(']'); }
    void context(VRTContextPacket& packet)
    {
        const std::size_t at = text.size();
        if (!first[depth])
            text.append(", ", 2);
        if (packet.append_json_text(text))
            first[depth] = false;
        else
            text.resize(at);
    }
    // Whether the innermost open object or array holds nothing yet.
    bool empty() const { return first[depth]; }

private:
    void place(Key key)
    {
        const bool at_start = first[depth];
        first[depth] = false;
        if (key.text && !key.escape) {
            if (at_start)
                text += '"';
            else
                text.append(", \"", 3);
            text.append(key.text, key.size);
            text.append("\": ", 3);
            return;
        }
        if (!at_start)
            text.append(", ", 2);
        if (key.text) {
            appendJsonString(text, std::string_view(key.text, key.size));
            text.append(": ", 2);
        }
    }
    void begin(Key key, char bracket)
    {
        place(key);
        text += bracket;
        first[++depth] = true;
    }
    void end(char bracket)
    {
        --depth;
        text += bracket;
    }

    std::string& text;
    bool first[4] = {true, true, true, true};
    unsigned depth = 0;
};

const char* const kWarning = "WARNING";

// The keys of a count warning: the packet's own count is not the one
// expected.
template <class Out>
void describeCountWarning(const VRTPacket& packet, unsigned actual, Out& out)
{
    out.string("Channel", packet.channel_name());
    out.integer("Packet Type", packet.descriptor->packet_type());
    out.integer("Expected Packet Count", packet.expected_packet_count);
    out.integer("Actual Packet Count", actual);
}

// The count warning under its key, when the count is not the one expected.
template <class Out>
void describeWarnedCount(const VRTPacket& packet, Out& out)
{
    const unsigned actual = packet.descriptor->packet_count();
    if (packet.expected_packet_count == actual)
        return;
    out.beginObject(kWarning);
    describeCountWarning(packet, actual, out);
    out.endObject();
}

// The indicator pairs that data trailers and the state-and-event word share:
// enable bit 31 - k with indicator bit 19 - k.
const char* const kIndicatorNames[] = {"Calibrated Time", "Valid Data",      "Reference Lock",
                                       "Gain",            "Signal Detected", "Spectrum Inverted",
                                       "Over-Range",      "Sample Loss"};

// The first `pairs` pairs, each shown when enabled.
template <class Out>
void describeIndicatorPairs(std::uint32_t word, unsigned pairs, Out& out)
{
    for (unsigned k = 0; k < pairs; ++k) {
        if (!bit(word, 31 - k))
            continue;
        const bool indicator = bit(word, 19 - k);
        if (k == 3)
            out.string(kIndicatorNames[k], indicator ? "Automatic" : "Manual");
        else
            out.boolean(kIndicatorNames[k], indicator);
    }
}

template <class Out>
void describeTrailer(vrt_packet_trailer_t trailer, unsigned received, Out& out)
{
    describeIndicatorPairs(trailer, 8, out);
    const unsigned expected = trailer & 0x7Fu;
    if (bit(trailer, 7) && expected != received) {
        out.beginObject(kWarning);
        out.string(kWarning, "Missing or unexpected associated context packets");
        out.integer("Expected Associated Context Packet Count", expected);
        out.integer("Received Associated Context Packet Count", received);
        out.endObject();
    }
}

// The packet's time stamps, where a section first shows them: a later
// section that shows them too would set the same values again, which leaves
// them where they stand.
template <class Out>
void describeTimestamps(const VRTContextPacket& packet, bool& stamped, Out& out)
{
    if (stamped)
        return;
    stamped = true;
    if (packet.descriptor->header.tsi())
        out.integer("timestamp_sec", packet.integer_timestamp);
    if (packet.descriptor->header.tsf())
        out.real("timestamp_frac", packet.fractional_seconds);
}

template <class Out>
void describeEvent(const VRTContextPacket& packet, bool& stamped, Out& out)
{
    if (!bit(packet.indicators, 16))
        return;
    const std::uint32_t se = packet.state_event;
    describeIndicatorPairs(se, 6, out);
    // The last two pairs show only when enabled and set.
    for (unsigned k = 6; k < 8; ++k)
        if (bit(se, 31 - k) && bit(se, 19 - k))
            out.boolean(kIndicatorNames[k], true);
    if (bit(se, 7))
        out.boolean("Data Resampled", true);
    if (bit(se, 0))
        out.boolean("Associated Data Stream Enabled", true);
    if (packet.trigger_dropped) {
        describeTimestamps(packet, stamped, out);
        out.string("Trigger Dropped", VRTPacket::channel_name(packet.descriptor->stream_id, true));
    }
    if (packet.fifo_overflow) {
        describeTimestamps(packet, stamped, out);
        out.string("Fifo Overflow", packet.channel_name());
    }
}

template <class Out>
void describeIfPacket(const VRTContextPacket& packet, bool& stamped, Out& out)
{
    const std::uint32_t ind = packet.indicators;
    if (bit(ind, 29))
        out.real("Bandwidth", packet.bandwidth);
    if (bit(ind, 24))
        out.real("Reference Level", packet.reference_level);
    if (bit(ind, 22))
        out.integer("Over-Range Count", packet.over_range_count);
    if (bit(ind, 21))
        out.real("Sample Rate", packet.sample_rate);
    if (bit(ind, 18))
        out.real("Temperature", packet.temperature);
    describeEvent(packet, stamped, out);
}

// The trigger's time stamp of extension measurement and multifunction info.
template <class Out>
void describeTrigger(const VRTContextPacket& packet, Out& out)
{
    out.integer("Trigger Timestamp Seconds", packet.trigger_seconds);
    out.real("Trigger Timestamp Fraction", packet.trigger_fraction);
}

template <class Out>
void describeMeasInfo(const VRTContextPacket& packet, bool with_reference_junction, Out& out)
{
    const std::uint32_t ind = packet.indicators;
    if (bit(ind, 30)) {
        const std::uint32_t info = packet.measurement_info;
        out.integer("Filter", info & 0xFu);
        out.integer("Prescaler", (info >> 4) & 0xFu);
        out.integer("Span", (info >> 16) & 0xFFu);
    }
    if (bit(ind, 28)) {
        const std::uint32_t w = packet.weighting & 0xFFu;
        out.string("Weighting", w == 1 ? "A" : w == 3 ? "C" : w == 0 ? "None" : "Unknown");
    }
    if (bit(ind, 27)) {
        const unsigned type = (packet.unit >> 16) & 0xFFu;
        const unsigned n = packet.unit & 0xFFu;
        const PacketDescriptor& words = *packet.descriptor;
        const Key eu = "EU";
        if (type == 0 || type == 2) {
            out.string(eu, "None");
        } else if (type == 1 && n == 0) {
            out.string(eu, "Unit Scale");
        } else if (type == 1 && n == 1) {
            char scale[16] = "2E-";
            const auto end =
                std::to_chars(scale + 3, scale + sizeof scale, words[packet.unit_index + 1]).ptr;
            out.string(eu, std::string_view(scale, static_cast<std::size_t>(end - scale)));
        } else if (type == 3) {
            out.beginArray(eu);
            for (unsigned k = 1; k <= n; ++k)
                out.real(Key(), words[packet.unit_index + k] * kTwoToMinus24);
            out.endArray();
        } else {
            out.string(eu, "Unknown");
        }
    }
    if (bit(ind, 25))
        describeTrigger(packet, out);
    if (bit(ind, 24) && with_reference_junction)
        out.real("Reference Junction", packet.cjc);
}

template <class Out>
void describeTachInfo(const VRTContextPacket& packet, Out& out)
{
    if (bit(packet.indicators, 30))
        out.integer("Decimation", packet.decimation);
    if (bit(packet.indicators, 29))
        out.real("Holdoff", packet.holdoff);
}

// The values of RPM or DIO by stream name. Two ids can share a name: the name
// keeps the place where it first stood and takes the last value, as an
// object does with a key set twice.
template <class Value, class Out, class Put>
void describeNamedValues(Key key, const std::map<stream_id_t, Value>& values, Out& out, Put put)
{
    std::vector<std::pair<std::string, Value>> named;
    named.reserve(values.size());
    for (const auto& [id, value] : values) {
        std::string name = VRTPacket::mfunc_streamid_to_string(id, true);
        auto same = std::find_if(named.begin(), named.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        if (same != named.end())
            same->second = value;
        else
            named.emplace_back(std::move(name), value);
    }
    out.beginObject(key);
    for (const auto& [name, value] : named)
        put(Key::built(name), value);
    out.endObject();
}

template <class Out>
void describeMfuncInfo(const VRTContextPacket& packet, Out& out)
{
    const std::uint32_t ind = packet.indicators;
    if (bit(ind, 30) && !packet.no_trigger_timestamp)
        describeTrigger(packet, out);
    if (bit(ind, 29))
        out.string("Trigger Source",
                   VRTPacket::mfunc_streamid_to_trig_source(packet.trigger_source, true));
    if (bit(ind, 28))
        describeNamedValues("RPM", packet.rpm, out,
                            [&](Key name, double value) { out.real(name, value); });
    if (bit(ind, 27))
        describeNamedValues("DIO", packet.dio, out,
                            [&](Key name, std::uint32_t value) { out.integer(name, value); });
}

// The keys of a context packet's object. An extension class not shown here
// has no keys of its own (note_unknown_class marks it).
template <class Out>
void describeContext(const VRTContextPacket& packet, bool with_reference_junction, Out& out)
{
    const PacketDescriptor& descriptor = *packet.descriptor;
    describeWarnedCount(packet, out);
    bool stamped = false;
    if (!bit(descriptor.header.word, 24))
        describeTimestamps(packet, stamped, out);
    if (packet.indicators == 0)
        return;
    if (descriptor.packet_type() == VRT_IF_CONTEXT) {
        describeIfPacket(packet, stamped, out);
    } else if (descriptor.packet_type() == VRT_EXT_CONTEXT) {
        switch (descriptor.packet_class()) {
        case VRT_CLASS_EXT_MEAS_INFO:
            describeMeasInfo(packet, with_reference_junction, out);
            break;
        case VRT_CLASS_TACH_INFO:
            describeTachInfo(packet, out);
            break;
        case VRT_CLASS_MFUNC_INFO:
            describeMfuncInfo(packet, out);
            break;
        default:
            break;
        }
    }
}

// The elements of a data packet's array: its context packets' objects (those
// with a cold-junction value only with_cjc), the trailer, the count warning.
template <class Out>
void describeDataPacket(const VRTDataPacket& packet, bool with_cjc, Out& out)
{
    for (const auto& context : packet.context_packets)
        if (with_cjc || !context->is_cjc())
            out.context(*context);
    if (packet.descriptor->header.has_trailer()) {
        out.beginObject(Key());
        describeTrailer(packet.trailer, static_cast<unsigned>(packet.context_packets.size()), out);
        out.endObject();
    }
    if (packet.context_only)
        return;
    const unsigned actual = packet.descriptor->packet_count();
    if (packet.expected_packet_count != actual) {
        out.beginObject(Key());
        describeWarnedCount(packet, out);
        out.endObject();
    }
}

} // namespace

jansson::json_t* VRTPacket::get_expected_packet_count_json() const
{
    const unsigned actual = descriptor->packet_count();
    if (expected_packet_count == actual)
        return nullptr;
    jansson::json_t* object = json_object();
    TreeOut out(object);
    describeCountWarning(*this, actual, out);
    return object;
}

jansson::json_t* get_trailer_json(vrt_packet_trailer_t trailer, unsigned received)
{
    jansson::json_t* obj = json_object();
    TreeOut out(obj);
    describeTrailer(trailer, received, out);
    return obj;
}

// ---- context packets ----------------------------------------------------------------

VRTContextPacket::VRTContextPacket(boost::intrusive_ptr<PacketDescriptor> descriptor_,
                                   std::uint16_t expected_packet_count_)
    : VRTPacket(std::move(descriptor_), expected_packet_count_)
{
    if (context_word_count() == 0)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    const unsigned first = descriptor->prologue_words();
    indicators = word(first);
    if (indicators == 0) {
        empty = true;
        return;
    }
    if (descriptor->packet_type() == VRT_IF_CONTEXT)
        unpack_if_packet(first + 1);
    else if (descriptor->packet_type() == VRT_EXT_CONTEXT)
        unpack_ext_packet(first + 1);
}

VRTContextPacket::~VRTContextPacket()
{
    // No lock: the last reference is gone, and its release ordered every
    // reader's use of the cache before this.
    json_decref(json);
}

std::uint32_t VRTContextPacket::word(unsigned i) const
{
    check_packet_offset(i);
    // A context packet is short and mostly lies in one span (or buffer).
    return descriptor->front_word(i);
}

unsigned VRTContextPacket::skip(unsigned i, unsigned words) const
{
    if (words > 0)
        check_packet_offset(i + words - 1);
    return i + words;
}

unsigned VRTContextPacket::finish(unsigned next, std::uint32_t unknown_bits)
{
    const unsigned size = descriptor->packet_size();
    if (next < size || unknown_bits != 0) {
        newer_revision.store(true, std::memory_order_release);
        return size;
    }
    return next;
}

unsigned VRTContextPacket::unpack_if_packet(unsigned i)
{
    const std::uint32_t ind = indicators;
    auto wide = [&](unsigned at) {
        std::uint64_t upper = word(at);
        return upper << 32 | word(at + 1);
    };
    if (bit(ind, 30))
        i = skip(i, 1);  // reference point
    if (bit(ind, 29)) {
        bandwidth = static_cast<double>(wide(i)) * kTwoToMinus20;
        i += 2;
    }
    for (unsigned b = 28; b >= 25; --b)  // IF and RF reference frequencies, offsets
        if (bit(ind, b))
            i = skip(i, 2);
    if (bit(ind, 24)) {
        reference_level = (word(i) & 0xFFFFu) * (1.0 / 64.0);
        i += 1;
    }
    if (bit(ind, 23))
        i = skip(i, 1);  // gain
    if (bit(ind, 22))
        over_range_count = word(i++);
    if (bit(ind, 21)) {
        sample_rate = static_cast<double>(static_cast<std::int64_t>(wide(i))) * kTwoToMinus20;
        i += 2;
    }
    if (bit(ind, 20))
        i = skip(i, 2);  // time stamp adjustment
    if (bit(ind, 19))
        i = skip(i, 1);  // time stamp calibration time
    if (bit(ind, 18)) {
        temperature = (word(i) & 0xFFFFu) * (1.0 / 32.0);
        i += 1;
    }
    if (bit(ind, 17))
        i = skip(i, 2);  // device identifier
    if (bit(ind, 16)) {
        state_event = word(i++);
        trigger_dropped = bit(state_event, 2);
        fifo_overflow = bit(state_event, 3);
    }
    return finish(i, ind & 0xFFFFu);
}

unsigned VRTContextPacket::unpack_ext_packet(unsigned i)
{
    switch (descriptor->packet_class()) {
    case VRT_CLASS_EXT_MEAS_INFO:
        return unpack_ext_meas_info(i);
    case VRT_CLASS_FREQ_INFO:
        return unpack_freq_info(i);
    case VRT_CLASS_OCTAVE_INFO:
        return unpack_octave_info(i);
    case VRT_CLASS_TACH_INFO:
        return unpack_tach_info(i);
    case VRT_CLASS_MFUNC_INFO:
        return unpack_mfunc_info(i);
    default:
        return i;
    }
}

unsigned VRTContextPacket::unpack_ext_meas_info(unsigned i)
{
    const std::uint32_t ind = indicators;
    if (bit(ind, 30))
        measurement_info = word(i++);
    if (bit(ind, 29))
        measurement_info2 = word(i++);
    if (bit(ind, 28))
        weighting = word(i++);
    if (bit(ind, 27)) {
        unit = word(i);
        unit_index = i;
        const unsigned n = unit & 0xFFu;
        check_packet_offset(i + n);
        i += 1 + n;
    }
    if (bit(ind, 26)) {
        extension_words[0] = word(i);
        extension_words[1] = word(i + 1);
        const unsigned m = extension_words[1] >> 16;
        extension_index = i + 2;
        check_packet_offset(extension_index);
        i = skip(extension_index, m);
    }
    if (bit(ind, 25)) {
        trigger_seconds = word(i);
        const std::uint32_t upper = word(i + 1), lower = word(i + 2);
        trigger_fraction = static_cast<double>(pico_to_fraction(upper, lower));
        no_trigger_timestamp = trigger_seconds == 0 && upper == 0 && lower == 0;
        i += 3;
    }
    if (bit(ind, 24))
        cjc = float_from_bits(word(i++));
    return finish(i, ind & 0xFFFFFFu);
}

unsigned VRTContextPacket::unpack_freq_info(unsigned i)
{
    return finish(i, indicators & 0x1FFFFFFFu);
}

unsigned VRTContextPacket::unpack_octave_info(unsigned i)
{
    return finish(i, indicators & 0x1FFFFFFFu);
}

unsigned VRTContextPacket::unpack_tach_info(unsigned i)
{
    const std::uint32_t ind = indicators;
    if (bit(ind, 30))
        decimation = word(i++);
    if (bit(ind, 29)) {
        std::uint64_t upper = word(i);
        holdoff = static_cast<double>(upper << 32 | word(i + 1)) * kTwoToMinus20;
        i += 2;
    }
    return finish(i, ind & 0x1FFFFFFFu);
}

unsigned VRTContextPacket::unpack_mfunc_info(unsigned i)
{
    const std::uint32_t ind = indicators;
    if (bit(ind, 30)) {
        trigger_seconds = word(i);
        const std::uint32_t nanoseconds = word(i + 1);
        trigger_fraction = nanoseconds * 1e-9;
        no_trigger_timestamp = trigger_seconds == 0 && nanoseconds == 0;
        i += 2;
    }
    if (bit(ind, 29))
        trigger_source = stream_id_t(word(i++));
    // The counts come from the wire: every pair is read through the offset
    // check, so a count larger than the packet ends in the size error.
    if (bit(ind, 28)) {
        const std::uint32_t n = word(i++);
        for (std::uint32_t k = 0; k < n; ++k, i += 2)
            rpm[stream_id_t(word(i))] = float_from_bits(word(i + 1));
    }
    if (bit(ind, 27)) {
        const std::uint32_t n = word(i++);
        for (std::uint32_t k = 0; k < n; ++k, i += 2)
            dio[stream_id_t(word(i))] = word(i + 1);
    }
    if (bit(ind, 26))
        record_count = word(i++);
    return finish(i, ind & 0x3FFFFFFu);
}

void VRTContextPacket::unpack_cjc(double& value, double& seconds, double& fraction) const
{
    value = cjc;
    seconds = integer_timestamp;
    fraction = fractional_seconds;
}

jansson::json_t* VRTContextPacket::get_json(bool with_reference_junction)
{
    std::lock_guard<std::mutex> lock(json_mutex);
    if (json)
        return json;
    jansson::json_t* obj = json_object();
    TreeOut out(obj);
    describeContext(*this, with_reference_junction, out);
    note_unknown_class();
    json = obj;
    return json;
}

void VRTContextPacket::get_timestamp_json(jansson::json_t* obj) const
{
    TreeOut out(obj);
    bool stamped = false;
    describeTimestamps(*this, stamped, out);
}

void VRTContextPacket::get_json_if_packet(jansson::json_t* obj) const
{
    TreeOut out(obj);
    bool stamped = false;
    describeIfPacket(*this, stamped, out);
}

void VRTContextPacket::get_event_json(jansson::json_t* obj) const
{
    TreeOut out(obj);
    bool stamped = false;
    describeEvent(*this, stamped, out);
}

void VRTContextPacket::get_json_meas_info(jansson::json_t* obj, bool with_reference_junction) const
{
    TreeOut out(obj);
    describeMeasInfo(*this, with_reference_junction, out);
}

void VRTContextPacket::get_json_freq_info(jansson::json_t*) const {}

void VRTContextPacket::get_json_octave_info(jansson::json_t*) const {}

void VRTContextPacket::get_json_tach_info(jansson::json_t* obj) const
{
    TreeOut out(obj);
    describeTachInfo(*this, out);
}

void VRTContextPacket::get_json_mfunc_info(jansson::json_t* obj) const
{
    TreeOut out(obj);
    describeMfuncInfo(*this, out);
}

void VRTContextPacket::note_unknown_class()
{
    if (indicators == 0 || descriptor->packet_type() != VRT_EXT_CONTEXT)
        return;
    switch (descriptor->packet_class()) {
    case VRT_CLASS_EXT_MEAS_INFO:
    case VRT_CLASS_FREQ_INFO:
    case VRT_CLASS_OCTAVE_INFO:
    case VRT_CLASS_TACH_INFO:
    case VRT_CLASS_MFUNC_INFO:
        return;
    default:
        newer_revision.store(true, std::memory_order_release);
    }
}

bool VRTContextPacket::append_json_text(std::string& text)
{
    {
        // The object built already (perhaps on another first request than
        // get_json(true)) is what the text shows.
        std::lock_guard<std::mutex> lock(json_mutex);
        if (json) {
            if (json_object_size(json) == 0)
                return false;
            json_dump_callback(json, appendDump, &text, JSON_PRESERVE_ORDER);
            return true;
        }
    }
    const std::size_t start = text.size();
    TextOut out(text);
    out.beginObject(Key());
    describeContext(*this, true, out);
    note_unknown_class();
    if (out.empty()) {
        text.resize(start);
        return false;
    }
    out.endObject();
    return true;
}

// ---- data packets ---------------------------------------------------------------------

bool check_class_id(const PacketDescriptor& descriptor)
{
    const unsigned packet_class = descriptor.packet_class();
    const unsigned info = descriptor.information_class();
    switch (packet_class) {
    case VRT_CLASS_IF_MEAS_DATA:
        return info == 1 || info == 2;
    case VRT_CLASS_IF_MEAS_INFO:
    case VRT_CLASS_EXT_MEAS_INFO:
        return info == 1 || info == 2 || info == 9;
    case VRT_CLASS_FREQ_COMPLEX_DATA:
    case VRT_CLASS_FREQ_REAL_DATA:
    case VRT_CLASS_FREQ_INFO:
        return info == 3 || info == 4;
    case VRT_CLASS_OCTAVE_WHOLE_DATA:
        return info == 5;
    case VRT_CLASS_OCTAVE_THIRD_DATA:
        return info == 6;
    case VRT_CLASS_OCTAVE_INFO:
        return info == 5 || info == 6;
    case VRT_CLASS_TIMESTAMP_DATA:
    case VRT_CLASS_TACH_INFO:
        return info == 7;
    case VRT_CLASS_MFUNC_INFO:
        return info == 8;
    case VRT_CLASS_IF_MEAS_FLOAT_DATA:
        return info == 9;
    default:
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kUnknownPacketClass);
    }
}

VRTDataPacket::VRTDataPacket(boost::intrusive_ptr<PacketDescriptor> descriptor_,
                             std::uint16_t expected_packet_count_, bool raw_)
    : VRTPacket(std::move(descriptor_), expected_packet_count_), raw(raw_), context_only(false)
{
    read_trailer();
}

VRTDataPacket::VRTDataPacket(boost::intrusive_ptr<PacketDescriptor> descriptor_,
                             context_packet_list context_packets_,
                             std::uint16_t expected_packet_count_, bool raw_)
    : VRTPacket(std::move(descriptor_), expected_packet_count_),
      context_packets(std::move(context_packets_)),
      raw(raw_),
      context_only(false)
{
    read_trailer();
    apply_raw_rule();
}

VRTDataPacket::VRTDataPacket(TakePackets, boost::intrusive_ptr<PacketDescriptor> descriptor_,
                             context_packet_list& pending, std::uint16_t expected_packet_count_,
                             bool raw_)
    : VRTPacket(std::move(descriptor_), expected_packet_count_), raw(raw_), context_only(false)
{
    // Room first: should it fail, the list still holds every packet.
    context_packets.reserve(pending.size());
    for (auto& context : pending)
        context_packets.emplace_back(std::move(context));
    pending.clear();
    read_trailer();
    apply_raw_rule();
}

VRTDataPacket::VRTDataPacket(boost::intrusive_ptr<PacketDescriptor> descriptor_,
                             context_packet_list context_packets_,
                             std::uint16_t expected_packet_count_)
    : VRTPacket(std::move(descriptor_), expected_packet_count_),
      context_packets(std::move(context_packets_)),
      raw(false),
      context_only(true)
{
    apply_raw_rule();
}

VRTDataPacket::~VRTDataPacket()
{
    // No lock: the last reference is gone (see ~VRTContextPacket).
    json_decref(json);
    json_decref(non_cjc_json);
}

void VRTDataPacket::read_trailer()
{
    // The payload length is the size less the prologue and the trailer: a
    // size below both (or a trailer that would be a class id word) is a lie.
    const vrt_packet_header_t& h = descriptor->header;
    const unsigned size = h.packet_size();
    if (size < h.prologue_words() + (h.has_trailer() ? 1u : 0u))
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
    if (h.has_trailer())
        trailer = (*descriptor)[size - 1];
}

void VRTDataPacket::apply_raw_rule()
{
    if (descriptor->stream_id.is_dio())
        raw = true;
    for (const auto& context : context_packets)
        if (context->is_eu_none())
            raw = true;
}

unsigned VRTDataPacket::associated_context_packet_count() const
{
    if (descriptor->header.has_trailer() && bit(trailer, 7))
        return trailer & 0x7Fu;
    return 0;
}

jansson::json_t* VRTDataPacket::unpack_data_trailer() const
{
    if (!descriptor->header.has_trailer())
        return nullptr;
    return get_trailer_json(trailer, static_cast<unsigned>(context_packets.size()));
}

jansson::json_t* VRTDataPacket::build_json(bool with_cjc)
{
    jansson::json_t* array = json_array();
    TreeOut out(array);
    describeDataPacket(*this, with_cjc, out);
    return array;
}

jansson::json_t* VRTDataPacket::get_json()
{
    std::lock_guard<std::mutex> lock(json_mutex);
    if (!json)
        json = build_json(true);
    return json;
}

jansson::json_t* VRTDataPacket::get_non_cjc_json()
{
    std::lock_guard<std::mutex> lock(json_mutex);
    if (!non_cjc_json)
        non_cjc_json = build_json(false);
    return non_cjc_json;
}

bool VRTDataPacket::append_json_text(std::string& text, bool with_cjc)
{
    const std::size_t start = text.size();
    TextOut out(text);
    out.beginArray(Key());
    describeDataPacket(*this, with_cjc, out);
    if (out.empty()) {
        text.resize(start);
        return false;
    }
    out.endArray();
    return true;
}

void VRTDataPacket::note_unknown_classes()
{
    for (const auto& context : context_packets)
        context->note_unknown_class();
}
