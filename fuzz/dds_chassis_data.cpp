// Random chassis data samples through the decoding of a handle: elements of
// every kind (and of kinds no label names), repeated and DIO streams,
// sequences up to and past their bounds, context payloads that are VITA-49
// context packets, cut ones or noise, trailers of any value. unpack_data
// gets buffers of exactly sample_count() doubles and timestamp_count() time
// stamps and must stay inside them; only LUMOStreamException may leave it.
//
// Input layout: byte 0 seeds the choices; the rest feeds the fields and
// octets of the elements in turn (zeros once it runs out).
#include "fuzzChoices.h"
#include "dds/libDDSHandle.h"
#include "streaming/streamExceptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Input {
public:
    Input(const std::uint8_t* data_, std::size_t size_) : data(data_), size(size_) {}
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = w << 8 | byte();
        return w;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// A few streams of one card, so that streams repeat and context packets
// meet their elements; or any stream id at all.
std::uint32_t stream(Choices& choices, Input& in) {
    static const std::uint32_t streams[] = {0x00010301u, 0x00010302u, 0x80010300u, 0x01010303u,
                                            0x00020101u};
    const unsigned pick = choices.next(7);
    return pick < 5 ? streams[pick] : in.word();
}

// A length below `limit`, now and then just past the sequence's bound.
std::uint32_t length(Choices& choices, Input& in, std::uint32_t limit, std::uint32_t bound) {
    if (choices.next(16) == 0)
        return bound + 1 + choices.next(8);
    return in.byte() % limit;
}

template <class Elem, class Seq>
Elem* sequence(Seq& seq, std::uint32_t n) {
    return wire_sequence<Elem>(seq, n);
}

void octets(wire::ParameterValues& payload, Choices& choices, Input& in) {
    auto fill = [&](std::uint8_t* out, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n && i < 256; ++i)
            out[i] = in.byte();
    };
    auto& u = payload._u;
    switch (payload._d) {
    case DataTypeOctetSeq: {
        const std::uint32_t n = length(choices, in, 64, 40000);
        fill(sequence<std::uint8_t>(u.octetValues, n), n);
        break;
    }
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32: {
        const std::uint32_t n = length(choices, in, 64, 10000);
        fill(sequence<std::uint8_t>(u.octetDataValues, n), n);
        break;
    }
    case DataTypeFourOctets:
    case DataTypeFourOctetsLittleEndian:
    case DataTypeFourOctetsBigEndian: {
        const std::uint32_t n = length(choices, in, 5, 4);
        fill(sequence<std::uint8_t>(u.fourOctets, n), n);
        break;
    }
    case DataTypeFloatSeq:
        sequence<float>(u.floatValues, length(choices, in, 64, 10000));
        break;
    case DataTypeFourOctetsSeq:
        sequence<wire::FourOctets>(u.fourOctetValues, length(choices, in, 16, 10000));
        break;
    case DataTypeDoubleSeq:
        sequence<double>(u.doubleValues, length(choices, in, 16, 5000));
        break;
    default:
        break;
    }
}

// A context payload: a context packet header with a size of its own
// choosing and words after it, or bytes of any length up to past 128.
void contextPayload(wire::TypedVrtContextDataPayload& payload, std::uint32_t id, Choices& choices,
                    Input& in) {
    const std::uint32_t n = choices.next(4) == 0 ? 128 + choices.next(16) : in.byte() % 64;
    std::uint8_t* out = sequence<std::uint8_t>(payload, n);
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] = in.byte();
    if (n >= 8 && choices.next(2) == 0) {
        const std::uint32_t type = choices.next(2) == 0 ? 4u : 5u;
        const std::uint32_t header =
            type << 28 | (in.byte() & 0x0Fu) << 20 | (in.byte() & 0x0Bu) << 24 |
            (choices.next(3) == 0 ? in.byte() : n / 4);
        for (int k = 0; k < 4; ++k) {
            out[k] = static_cast<std::uint8_t>(header >> (24 - 8 * k));
            out[4 + k] = static_cast<std::uint8_t>(id >> (24 - 8 * k));
        }
    }
}

template <class Elem, class Seq>
void contexts(Seq& seq, Choices& choices, Input& in) {
    const std::uint32_t n = choices.next(4);
    Elem* elements = sequence<Elem>(seq, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        elements[i].parameterID = stream(choices, in);
        contextPayload(elements[i].payload, elements[i].parameterID, choices, in);
    }
}

void allowed(const LUMOStreamException& e) {
    if (e.code != streamCodes::kInvalidFrame && e.code != streamCodes::kInternalError)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    Choices choices(data[0]);
    Input in(data + 1, size - 1);

    static const std::int32_t kinds[] = {6, 12, 13, 14, 19, 20, 25, 28, 29, 30, 1, 7, 31, -1};
    Sample<wire::MultiSampleParameterDataArray> sample;
    const std::uint32_t elements = choices.next(8);
    auto* element = sequence<wire::MultiSampleParameterDataQXV>(sample->dataArray, elements);
    for (std::uint32_t i = 0; i < elements; ++i) {
        element[i].parameterID = stream(choices, in);
        const unsigned pick = choices.next(15);
        element[i].payload._d = pick < 14 ? kinds[pick] : static_cast<std::int32_t>(in.word());
        octets(element[i].payload, choices, in);
        element[i].time.seconds = in.word();
        element[i].time.nanoseconds = in.word();
        element[i].vrtTrailer = in.word();
    }
    contexts<wire::VrtExtContextData>(sample->extContextArray, choices, in);
    contexts<wire::VrtIfContextData>(sample->ifContextArray, choices, in);

    DDSOctetHandlePtr handle(new DDSOctetHandle(*sample));
    // Exactly the room the counts promise: one double more would be found.
    std::vector<double> samples(handle->sample_count());
    std::vector<double> seconds(handle->timestamp_count()), fractions(handle->timestamp_count());
    std::vector<std::string> names;
    jansson::Owned dataMetadata(json_array()), contextMetadata(json_array());
    unsigned position = 0, timeIndex = 0;
    try {
        const int written = handle->unpack_data(samples.data(), position, names, seconds.data(),
                                                fractions.data(), timeIndex, dataMetadata.get(),
                                                contextMetadata.get(), choices.next(2) == 0);
        if (written < 0 || static_cast<unsigned>(written) != position)
            std::abort();
    } catch (const LUMOStreamException& e) {
        allowed(e);
    }
    if (position > samples.size() || timeIndex > seconds.size() || names.size() != timeIndex)
        std::abort();
    handle->stream_ids();
    return 0;
}
