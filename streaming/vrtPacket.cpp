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

jansson::json_t* VRTPacket::get_expected_packet_count_json() const
{
    const unsigned actual = descriptor->packet_count();
    if (expected_packet_count == actual)
        return nullptr;
    jansson::json_t* object = json_object();
    json_object_set_new(object, "Channel", json_string(channel_name().c_str()));
    json_object_set_new(object, "Packet Type", json_integer(descriptor->packet_type()));
    json_object_set_new(object, "Expected Packet Count", json_integer(expected_packet_count));
    json_object_set_new(object, "Actual Packet Count", json_integer(actual));
    return object;
}

// ---- JSON values ------------------------------------------------------------------

namespace {

constexpr double kTwoToMinus20 = 1.0 / 1048576.0;
constexpr double kTwoToMinus24 = 1.0 / 16777216.0;

bool bit(std::uint32_t word, unsigned n)
{
    return (word >> n) & 1u;
}

// JSON has no NaN or infinity: such a value shows as null rather than
// vanishing with its key.
jansson::json_t* real(double value)
{
    return std::isfinite(value) ? json_real(value) : json_null();
}

void set(jansson::json_t* obj, const char* key, jansson::json_t* value)
{
    json_object_set_new(obj, key, value);
}

// The indicator pairs that data trailers and the state-and-event word share:
// enable bit 31 - k with indicator bit 19 - k, for the first `pairs` of them.
// Both the JSON tree and the metadata text name them from this one table.
const char* const kIndicatorNames[] = {"Calibrated Time",  "Valid Data",        "Reference Lock",
                                       "Gain",             "Signal Detected",   "Spectrum Inverted",
                                       "Over-Range",       "Sample Loss"};

void addIndicatorPairs(jansson::json_t* obj, std::uint32_t word, unsigned pairs)
{
    for (unsigned k = 0; k < pairs; ++k) {
        if (!bit(word, 31 - k))
            continue;
        const bool indicator = bit(word, 19 - k);
        set(obj, kIndicatorNames[k],
            k == 3 ? json_string(indicator ? "Automatic" : "Manual") : jansson::json_bool(indicator));
    }
}

// ---- JSON text ----------------------------------------------------------------------
//
// The read's metadata text is written straight from the packets' fields in
// the form jansson's dump gives their objects (no indentation, ", " and ": "
// as separators, keys in the order they are first set), without building the
// objects: a read packet would otherwise cost a tree of heap nodes and its
// dump. Each function appends to a text whose storage the caller reuses.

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
// real() above gives them.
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

// An object being written: each key is followed by the value its caller
// appends.
class ObjectText
{
public:
    explicit ObjectText(std::string& out_) : out(out_) { out += '{'; }
    // A key of this file's own, which needs no escaping.
    std::string& key(std::string_view name)
    {
        if (first)
            out += '"';
        else
            out.append(", \"", 3);
        first = false;
        out.append(name.data(), name.size());
        out.append("\": ", 3);
        return out;
    }
    // A key made from a name.
    std::string& name_key(std::string_view name)
    {
        if (!first)
            out.append(", ", 2);
        first = false;
        appendJsonString(out, name);
        out.append(": ", 2);
        return out;
    }
    bool empty() const { return first; }
    void close() { out += '}'; }

    std::string& out;

private:
    bool first = true;
};

void addIndicatorPairs(ObjectText& obj, std::uint32_t word, unsigned pairs)
{
    for (unsigned k = 0; k < pairs; ++k) {
        if (!bit(word, 31 - k))
            continue;
        const bool indicator = bit(word, 19 - k);
        std::string& out = obj.key(kIndicatorNames[k]);
        if (k == 3)
            appendJsonString(out, indicator ? "Automatic" : "Manual");
        else
            appendJsonBool(out, indicator);
    }
}

// The object of get_expected_packet_count_json.
void appendCountWarning(std::string& out, const std::string& channel, unsigned packet_type,
                        unsigned expected, unsigned actual)
{
    ObjectText obj(out);
    appendJsonString(obj.key("Channel"), channel);
    appendJsonInteger(obj.key("Packet Type"), packet_type);
    appendJsonInteger(obj.key("Expected Packet Count"), expected);
    appendJsonInteger(obj.key("Actual Packet Count"), actual);
    obj.close();
}

// The object of get_trailer_json.
void appendTrailer(std::string& out, vrt_packet_trailer_t trailer, unsigned received)
{
    ObjectText obj(out);
    addIndicatorPairs(obj, trailer, 8);
    const unsigned expected = trailer & 0x7Fu;
    if (bit(trailer, 7) && expected != received) {
        ObjectText warning(obj.key("WARNING"));
        appendJsonString(warning.key("WARNING"),
                         "Missing or unexpected associated context packets");
        appendJsonInteger(warning.key("Expected Associated Context Packet Count"), expected);
        appendJsonInteger(warning.key("Received Associated Context Packet Count"), received);
        warning.close();
    }
    obj.close();
}

// A member of RPM or DIO: setting a name again replaces the value where the
// name first stood, as the object does with a key set twice (two ids can
// share a name).
template <typename Value>
void appendNamedValues(ObjectText& obj, const std::map<stream_id_t, Value>& values,
                       void (*appendValue)(std::string&, Value))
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
    ObjectText inner(obj.out);
    for (const auto& [name, value] : named)
        appendValue(inner.name_key(name), value);
    inner.close();
}

void appendRealValue(std::string& out, double value)
{
    appendJsonReal(out, value);
}

void appendIntegerValue(std::string& out, std::uint32_t value)
{
    appendJsonInteger(out, value);
}

int appendDump(const char* buffer, std::size_t size, void* text)
{
    static_cast<std::string*>(text)->append(buffer, size);
    return 0;
}

float toFloat(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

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

unsigned VRTContextPacket::context_word_count() const
{
    const unsigned size = descriptor->packet_size();
    const unsigned prologue = descriptor->prologue_words();
    return size > prologue ? size - prologue : 0;
}

std::uint32_t VRTContextPacket::word(unsigned i) const
{
    check_packet_offset(i);
    // A context packet is short and mostly lies in one span (or buffer):
    // its words are read there, without the descriptor's walk over spans.
    const PacketDescriptor& packet = *descriptor;
    if (packet.spans) {
        if (!packet.spans->empty()) {
            const SubPacket& first = *packet.spans->front();
            if (i < first.count)
                return load_be32(first.words + i);
        }
    } else if (i < packet.word_count) {
        return load_be32(packet.words + i);
    }
    return packet[i];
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
        cjc = toFloat(word(i++));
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
            rpm[stream_id_t(word(i))] = toFloat(word(i + 1));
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

bool VRTContextPacket::is_cjc() const
{
    return descriptor->packet_class() == VRT_CLASS_EXT_MEAS_INFO && bit(indicators, 24);
}

bool VRTContextPacket::is_eu_none() const
{
    return descriptor->packet_class() == VRT_CLASS_EXT_MEAS_INFO && bit(indicators, 27) &&
           ((unit >> 16) & 0xFFu) == 0;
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
    if (jansson::json_t* warning = get_expected_packet_count_json())
        set(obj, "WARNING", warning);
    if (!bit(descriptor->header.word, 24))
        get_timestamp_json(obj);
    if (indicators != 0) {
        if (descriptor->packet_type() == VRT_IF_CONTEXT) {
            get_json_if_packet(obj);
        } else if (descriptor->packet_type() == VRT_EXT_CONTEXT) {
            switch (descriptor->packet_class()) {
            case VRT_CLASS_EXT_MEAS_INFO:
                get_json_meas_info(obj, with_reference_junction);
                break;
            case VRT_CLASS_FREQ_INFO:
                get_json_freq_info(obj);
                break;
            case VRT_CLASS_OCTAVE_INFO:
                get_json_octave_info(obj);
                break;
            case VRT_CLASS_TACH_INFO:
                get_json_tach_info(obj);
                break;
            case VRT_CLASS_MFUNC_INFO:
                get_json_mfunc_info(obj);
                break;
            default:
                newer_revision.store(true, std::memory_order_release);
                break;
            }
        }
    }
    json = obj;
    return json;
}

void VRTContextPacket::get_timestamp_json(jansson::json_t* obj) const
{
    if (descriptor->header.tsi())
        set(obj, "timestamp_sec", json_integer(integer_timestamp));
    if (descriptor->header.tsf())
        set(obj, "timestamp_frac", real(fractional_seconds));
}

void VRTContextPacket::get_json_if_packet(jansson::json_t* obj) const
{
    if (bit(indicators, 29))
        set(obj, "Bandwidth", real(bandwidth));
    if (bit(indicators, 24))
        set(obj, "Reference Level", real(reference_level));
    if (bit(indicators, 22))
        set(obj, "Over-Range Count", json_integer(over_range_count));
    if (bit(indicators, 21))
        set(obj, "Sample Rate", real(sample_rate));
    if (bit(indicators, 18))
        set(obj, "Temperature", real(temperature));
    get_event_json(obj);
}

void VRTContextPacket::get_event_json(jansson::json_t* obj) const
{
    if (!bit(indicators, 16))
        return;
    const std::uint32_t se = state_event;
    addIndicatorPairs(obj, se, 6);
    if (bit(se, 25) && bit(se, 13))
        set(obj, "Over-Range", json_true());
    if (bit(se, 24) && bit(se, 12))
        set(obj, "Sample Loss", json_true());
    if (bit(se, 7))
        set(obj, "Data Resampled", json_true());
    if (bit(se, 0))
        set(obj, "Associated Data Stream Enabled", json_true());
    if (trigger_dropped) {
        get_timestamp_json(obj);
        set(obj, "Trigger Dropped",
            json_string(VRTPacket::channel_name(descriptor->stream_id, true).c_str()));
    }
    if (fifo_overflow) {
        get_timestamp_json(obj);
        set(obj, "Fifo Overflow", json_string(channel_name().c_str()));
    }
}

void VRTContextPacket::get_json_meas_info(jansson::json_t* obj, bool with_reference_junction) const
{
    if (bit(indicators, 30)) {
        set(obj, "Filter", json_integer(measurement_info & 0xFu));
        set(obj, "Prescaler", json_integer((measurement_info >> 4) & 0xFu));
        set(obj, "Span", json_integer((measurement_info >> 16) & 0xFFu));
    }
    if (bit(indicators, 28)) {
        const std::uint32_t w = weighting & 0xFFu;
        set(obj, "Weighting",
            json_string(w == 1 ? "A" : w == 3 ? "C" : w == 0 ? "None" : "Unknown"));
    }
    if (bit(indicators, 27)) {
        const unsigned type = (unit >> 16) & 0xFFu;
        const unsigned n = unit & 0xFFu;
        jansson::json_t* eu = nullptr;
        if (type == 0 || type == 2) {
            eu = json_string("None");
        } else if (type == 1 && n == 0) {
            eu = json_string("Unit Scale");
        } else if (type == 1 && n == 1) {
            eu = json_string(("2E-" + std::to_string((*descriptor)[unit_index + 1])).c_str());
        } else if (type == 3) {
            eu = json_array();
            for (unsigned k = 1; k <= n; ++k)
                json_array_append_new(eu, real((*descriptor)[unit_index + k] * kTwoToMinus24));
        } else {
            eu = json_string("Unknown");
        }
        set(obj, "EU", eu);
    }
    if (bit(indicators, 25)) {
        set(obj, "Trigger Timestamp Seconds", json_integer(trigger_seconds));
        set(obj, "Trigger Timestamp Fraction", real(trigger_fraction));
    }
    if (bit(indicators, 24) && with_reference_junction)
        set(obj, "Reference Junction", real(cjc));
}

void VRTContextPacket::get_json_freq_info(jansson::json_t*) const {}

void VRTContextPacket::get_json_octave_info(jansson::json_t*) const {}

void VRTContextPacket::get_json_tach_info(jansson::json_t* obj) const
{
    if (bit(indicators, 30))
        set(obj, "Decimation", json_integer(decimation));
    if (bit(indicators, 29))
        set(obj, "Holdoff", real(holdoff));
}

void VRTContextPacket::get_json_mfunc_info(jansson::json_t* obj) const
{
    if (bit(indicators, 30) && !no_trigger_timestamp) {
        set(obj, "Trigger Timestamp Seconds", json_integer(trigger_seconds));
        set(obj, "Trigger Timestamp Fraction", real(trigger_fraction));
    }
    if (bit(indicators, 29))
        set(obj, "Trigger Source",
            json_string(mfunc_streamid_to_trig_source(trigger_source, true).c_str()));
    if (bit(indicators, 28)) {
        jansson::json_t* values = json_object();
        for (const auto& [id, value] : rpm)
            set(values, mfunc_streamid_to_string(id, true).c_str(), real(value));
        set(obj, "RPM", values);
    }
    if (bit(indicators, 27)) {
        jansson::json_t* values = json_object();
        for (const auto& [id, value] : dio)
            set(values, mfunc_streamid_to_string(id, true).c_str(), json_integer(value));
        set(obj, "DIO", values);
    }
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
    // The same keys in the same order as get_json(true) sets them.
    const std::size_t start = text.size();
    ObjectText obj(text);
    const unsigned actual = descriptor->packet_count();
    if (expected_packet_count != actual)
        appendCountWarning(obj.key("WARNING"), channel_name(), descriptor->packet_type(),
                           expected_packet_count, actual);
    // Set again, the time stamps keep the place they were first set at.
    bool stamped = false;
    const auto timestamps = [&] {
        if (stamped)
            return;
        stamped = true;
        if (descriptor->header.tsi())
            appendJsonInteger(obj.key("timestamp_sec"), integer_timestamp);
        if (descriptor->header.tsf())
            appendJsonReal(obj.key("timestamp_frac"), fractional_seconds);
    };
    if (!bit(descriptor->header.word, 24))
        timestamps();
    if (indicators != 0 && descriptor->packet_type() == VRT_IF_CONTEXT) {
        if (bit(indicators, 29))
            appendJsonReal(obj.key("Bandwidth"), bandwidth);
        if (bit(indicators, 24))
            appendJsonReal(obj.key("Reference Level"), reference_level);
        if (bit(indicators, 22))
            appendJsonInteger(obj.key("Over-Range Count"), over_range_count);
        if (bit(indicators, 21))
            appendJsonReal(obj.key("Sample Rate"), sample_rate);
        if (bit(indicators, 18))
            appendJsonReal(obj.key("Temperature"), temperature);
        if (bit(indicators, 16)) {
            const std::uint32_t se = state_event;
            addIndicatorPairs(obj, se, 6);
            if (bit(se, 25) && bit(se, 13))
                appendJsonBool(obj.key("Over-Range"), true);
            if (bit(se, 24) && bit(se, 12))
                appendJsonBool(obj.key("Sample Loss"), true);
            if (bit(se, 7))
                appendJsonBool(obj.key("Data Resampled"), true);
            if (bit(se, 0))
                appendJsonBool(obj.key("Associated Data Stream Enabled"), true);
            if (trigger_dropped) {
                timestamps();
                appendJsonString(obj.key("Trigger Dropped"),
                                 VRTPacket::channel_name(descriptor->stream_id, true));
            }
            if (fifo_overflow) {
                timestamps();
                appendJsonString(obj.key("Fifo Overflow"), channel_name());
            }
        }
    } else if (indicators != 0 && descriptor->packet_type() == VRT_EXT_CONTEXT) {
        switch (descriptor->packet_class()) {
        case VRT_CLASS_EXT_MEAS_INFO:
            if (bit(indicators, 30)) {
                appendJsonInteger(obj.key("Filter"), measurement_info & 0xFu);
                appendJsonInteger(obj.key("Prescaler"), (measurement_info >> 4) & 0xFu);
                appendJsonInteger(obj.key("Span"), (measurement_info >> 16) & 0xFFu);
            }
            if (bit(indicators, 28)) {
                const std::uint32_t w = weighting & 0xFFu;
                appendJsonString(obj.key("Weighting"),
                                 w == 1 ? "A" : w == 3 ? "C" : w == 0 ? "None" : "Unknown");
            }
            if (bit(indicators, 27)) {
                const unsigned type = (unit >> 16) & 0xFFu;
                const unsigned n = unit & 0xFFu;
                std::string& out = obj.key("EU");
                if (type == 0 || type == 2) {
                    appendJsonString(out, "None");
                } else if (type == 1 && n == 0) {
                    appendJsonString(out, "Unit Scale");
                } else if (type == 1 && n == 1) {
                    out.append("\"2E-", 4);
                    appendJsonInteger(out, (*descriptor)[unit_index + 1]);
                    out += '"';
                } else if (type == 3) {
                    out += '[';
                    for (unsigned k = 1; k <= n; ++k) {
                        if (k > 1)
                            out.append(", ", 2);
                        appendJsonReal(out, (*descriptor)[unit_index + k] * kTwoToMinus24);
                    }
                    out += ']';
                } else {
                    appendJsonString(out, "Unknown");
                }
            }
            if (bit(indicators, 25)) {
                appendJsonInteger(obj.key("Trigger Timestamp Seconds"), trigger_seconds);
                appendJsonReal(obj.key("Trigger Timestamp Fraction"), trigger_fraction);
            }
            if (bit(indicators, 24))
                appendJsonReal(obj.key("Reference Junction"), cjc);
            break;
        case VRT_CLASS_FREQ_INFO:
        case VRT_CLASS_OCTAVE_INFO:
            break;
        case VRT_CLASS_TACH_INFO:
            if (bit(indicators, 30))
                appendJsonInteger(obj.key("Decimation"), decimation);
            if (bit(indicators, 29))
                appendJsonReal(obj.key("Holdoff"), holdoff);
            break;
        case VRT_CLASS_MFUNC_INFO:
            if (bit(indicators, 30) && !no_trigger_timestamp) {
                appendJsonInteger(obj.key("Trigger Timestamp Seconds"), trigger_seconds);
                appendJsonReal(obj.key("Trigger Timestamp Fraction"), trigger_fraction);
            }
            if (bit(indicators, 29))
                appendJsonString(obj.key("Trigger Source"),
                                 mfunc_streamid_to_trig_source(trigger_source, true));
            if (bit(indicators, 28)) {
                obj.key("RPM");
                appendNamedValues(obj, rpm, appendRealValue);
            }
            if (bit(indicators, 27)) {
                obj.key("DIO");
                appendNamedValues(obj, dio, appendIntegerValue);
            }
            break;
        default:
            newer_revision.store(true, std::memory_order_release);
            break;
        }
    }
    if (obj.empty()) {
        text.resize(start);
        return false;
    }
    obj.close();
    return true;
}

// ---- data packets ---------------------------------------------------------------------

jansson::json_t* get_trailer_json(vrt_packet_trailer_t trailer, unsigned received)
{
    jansson::json_t* obj = json_object();
    addIndicatorPairs(obj, trailer, 8);
    const unsigned expected = trailer & 0x7Fu;
    if (bit(trailer, 7) && expected != received) {
        jansson::json_t* warning = json_object();
        set(warning, "WARNING", json_string("Missing or unexpected associated context packets"));
        set(warning, "Expected Associated Context Packet Count", json_integer(expected));
        set(warning, "Received Associated Context Packet Count", json_integer(received));
        set(obj, "WARNING", warning);
    }
    return obj;
}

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

unsigned VRTDataPacket::payload_length() const
{
    if (context_only)
        return 0;
    const vrt_packet_header_t& h = descriptor->header;
    return h.packet_size() - h.prologue_words() - (h.has_trailer() ? 1u : 0u);
}

unsigned VRTDataPacket::payload_element_size() const
{
    return descriptor->packet_class() == VRT_CLASS_TIMESTAMP_DATA ? 2 : 1;
}

unsigned VRTDataPacket::payload_element_count() const
{
    return payload_length() / payload_element_size();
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

bool VRTDataPacket::is_newer_revision() const
{
    for (const auto& context : context_packets)
        if (context->is_newer_revision())
            return true;
    return false;
}

bool VRTDataPacket::assembler_keep_queued() const
{
    if (!context_only)
        return false;
    for (const auto& context : context_packets)
        if (context->record_count == 0)
            return true;
    return false;
}

jansson::json_t* VRTDataPacket::build_json(bool with_cjc)
{
    jansson::json_t* array = json_array();
    for (const auto& context : context_packets) {
        if (!with_cjc && context->is_cjc())
            continue;
        jansson::json_t* obj = context->get_json(true);
        if (json_object_size(obj) > 0)
            json_array_append(array, obj);
    }
    if (jansson::json_t* trailer_json = unpack_data_trailer())
        json_array_append_new(array, trailer_json);
    if (!context_only) {
        if (jansson::json_t* warning = get_expected_packet_count_json()) {
            jansson::json_t* wrapper = json_object();
            set(wrapper, "WARNING", warning);
            json_array_append_new(array, wrapper);
        }
    }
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
    // The elements of build_json(with_cjc), in its order.
    const std::size_t start = text.size();
    text += '[';
    bool any = false;
    for (const auto& context : context_packets) {
        if (!with_cjc && context->is_cjc())
            continue;
        const std::size_t at = text.size();
        if (any)
            text.append(", ", 2);
        if (context->append_json_text(text))
            any = true;
        else
            text.resize(at);
    }
    if (descriptor->header.has_trailer()) {
        if (any)
            text.append(", ", 2);
        any = true;
        appendTrailer(text, trailer, static_cast<unsigned>(context_packets.size()));
    }
    if (!context_only) {
        const unsigned actual = descriptor->packet_count();
        if (expected_packet_count != actual) {
            if (any)
                text.append(", ", 2);
            any = true;
            text.append("{\"WARNING\": ", 12);
            appendCountWarning(text, channel_name(), descriptor->packet_type(),
                               expected_packet_count, actual);
            text += '}';
        }
    }
    if (!any) {
        text.resize(start);
        return false;
    }
    text += ']';
    return true;
}

void VRTDataPacket::note_unknown_classes()
{
    for (const auto& context : context_packets)
        context->note_unknown_class();
}
