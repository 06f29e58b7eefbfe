#pragma once

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dds/libDDS.h"
#include "sim/ddsDomainLease.h"

namespace ddstest {

using sim::DomainLease;

// The domain of this test process.
inline int testDomain()
{
    static DomainLease lease;
    return lease.id();
}

// Match waits short enough for tests.
inline MatchWaits fastWaits()
{
    MatchWaits w;
    w.settle = std::chrono::milliseconds(0);
    w.reader = std::chrono::milliseconds(200);
    w.writer = std::chrono::milliseconds(200);
    return w;
}

// A topic of type T with one reliable, keep-all reader and writer on it
// (unless given other QoS), both local to the participant: a write is in
// the reader when it returns.
template <class T>
class LocalTopic : public DDSTypedTopic<T>
{
public:
    LocalTopic(dds_entity_t participant_, std::string name_, const dds_qos_t* readerQos = nullptr,
               const dds_qos_t* writerQos = nullptr)
    {
        this->create(participant_, std::move(name_));
        cyclone::Qos qos;
        dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, 0);
        reader = cyclone::DDSReader<T>(this->init_dr(readerQos != nullptr ? readerQos : qos.get()));
        writer = cyclone::DDSWriter<T>(this->init_dw(writerQos != nullptr ? writerQos : qos.get()));
    }

    // The bytes of the next sample in the reader, taken as it was
    // serialized: 4 bytes of encapsulation header and the CDR body.
    std::vector<std::uint8_t> takeBytes() const
    {
        ddsi_serdata* data = nullptr;
        dds_sample_info_t info;
        if (dds_takecdr(reader.get(), &data, 1, &info, DDS_ANY_STATE) != 1)
            return {};
        std::vector<std::uint8_t> bytes(ddsi_serdata_size(data));
        ddsi_serdata_to_ser(data, 0, bytes.size(), bytes.data());
        ddsi_serdata_unref(data);
        return bytes;
    }

    cyclone::DDSReader<T> reader;
    cyclone::DDSWriter<T> writer;
};

// The CDR body of serialized bytes (the encapsulation header removed).
inline std::vector<std::uint8_t> body(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 4)
        return {};
    return std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end());
}

// A little-endian 32-bit word of a CDR body.
inline std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

} // namespace ddstest
