// Decodes arbitrary bytes as received samples of the DDS types (the
// encapsulation header and the CDR body, as a reader gets them from the
// network), then reads every configuration value they carry. A sample the
// decoder accepts lies within every bound of its type, so it must be
// writable again.
//
// Input layout: byte 0 selects the type, the rest is the serialized sample.
#include <cstdlib>
#include <cstddef>
#include <cstdint>

#include "dds/ddsConversions.h"
#include "dds/libDDSException.h"
#include "dds/libDDSTypes.h"

namespace {

template <class W>
void decodeWire(const std::uint8_t* data, std::size_t size)
{
    Sample<W> sample;
    decode_sample(data, size, sample);
}

// A decoded value type; it must be writable again, since the decoder
// refuses everything past a bound.
template <class T>
bool decodeValue(const std::uint8_t* data, std::size_t size, T& value)
{
    if (!decode_sample(data, size, value))
        return false;
    Sample<typename DDSType<T>::wire_type> again;
    if (!to_wire(value, *again))
        std::abort();
    return true;
}

void decodeConfiguration(const std::uint8_t* data, std::size_t size)
{
    QXVConfiguration msg;
    if (!decodeValue(data, size, msg))
        return;
    for (const ConfigurationValue& value : msg.values) {
        try {
            strFromPilk(extract_value(value));
        } catch (const DDSException&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 6) {
    case 0:
        decodeConfiguration(data + 1, size - 1);
        break;
    case 1: {
        Message msg;
        decodeValue(data + 1, size - 1, msg);
        break;
    }
    case 2:
        decodeWire<wire::MultiSampleParameterDataArray>(data + 1, size - 1);
        break;
    case 3:
        decodeWire<wire::ParameterData>(data + 1, size - 1);
        break;
    case 4:
        decodeWire<wire::MultiSampleParameterData>(data + 1, size - 1);
        break;
    default:
        decodeWire<wire::ParameterDataSeriesQXVArray>(data + 1, size - 1);
        break;
    }
    return 0;
}
