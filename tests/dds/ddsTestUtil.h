#pragma once

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dds/libDDS.h"

namespace ddstest {

// A DDS domain id held by this process alone: every DDS test process of
// this machine (parallel ctest cases, other checkouts) takes its domain
// through a lock file, so no two of them ever meet on the network.
class DomainLease
{
public:
    // The first free id, starting from one picked by the process id.
    DomainLease()
    {
        for (int i = 0; i < kDomains && id_ < 0; ++i)
            tryLock(1 + (static_cast<int>(getpid()) + i) % kDomains, LOCK_EX | LOCK_NB);
    }
    // This id, waiting while another process holds it.
    explicit DomainLease(int id) { tryLock(id, LOCK_EX); }
    ~DomainLease()
    {
        if (fd >= 0)
            close(fd);
    }
    DomainLease(const DomainLease&) = delete;
    DomainLease& operator=(const DomainLease&) = delete;

    int id() const { return id_; }

private:
    static constexpr int kDomains = 200;

    void tryLock(int id, int how)
    {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("tamber-dds-domain-" + std::to_string(id) + ".lock"))
                                     .string();
        const int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0)
            return;
        if (flock(f, how) != 0) {
            close(f);
            return;
        }
        fd = f;
        id_ = id;
    }

    int fd = -1;
    int id_ = -1;
};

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

// A topic of type T with one reliable, keep-all reader and writer on it,
// both local to the participant: a write is in the reader when it returns.
template <class T>
class LocalTopic : public DDSTypedTopic<T>
{
public:
    LocalTopic(dds_entity_t participant_, std::string name_, const dds_qos_t* readerQos = nullptr)
    {
        this->participant = participant_;
        this->name = std::move(name_);
        this->register_type();
        this->init_topic(nullptr);
        this->init_sub_pub(nullptr, nullptr);
        Qos qos;
        dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, 0);
        reader = DDSReader<T>(this->init_dr(readerQos != nullptr ? readerQos : qos.get()));
        writer = DDSWriter<T>(this->init_dw(qos.get()));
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

    DDSReader<T> reader;
    DDSWriter<T> writer;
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
