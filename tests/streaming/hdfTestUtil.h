#pragma once

// What the stream file tests share: a temporary folder per test, the writer
// thread as the stream manager runs it, packets from the test encoder, and
// readers that take records and record types back out of a file with the
// HDF5 C API, independently of the writer's classes.

#include "framework/errorManager.h"
#include "sim/vrtEncoder.h"
#include "streaming/HDFDiskManager.h"
#include "streaming/vrtPacket.h"

#include "streaming/vrtTestPackets.h"
#include "testCodes.h"

#include <H5Cpp.h>
#include <hdf5.h>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hdfTest {

using streamTest::DescriptorPtr;
using DataPtr = boost::intrusive_ptr<VRTDataPacket>;
using ContextPtr = boost::intrusive_ptr<VRTContextPacket>;

// A fresh folder under the system's temporary folder, removed with
// everything in it when the test ends.
class TempDir
{
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "tamber-hdf-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Waits (bounded) until the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The writer thread, started and stopped the way the stream manager does:
// a boost thread on the manager's operator(), interrupted and joined.
class WriterThread
{
public:
    explicit WriterThread(HDFDiskManager& manager) : thread_(boost::ref(manager)) {}
    ~WriterThread() { stop(); }
    void stop()
    {
        if (thread_.joinable()) {
            thread_.interrupt();
            thread_.join();
        }
    }
    // Whether the thread ended by itself within the limit.
    bool ends_within(std::chrono::milliseconds limit)
    {
        return thread_.try_join_for(boost::chrono::milliseconds(limit.count()));
    }

private:
    boost::thread thread_;
};

struct Queued
{
    int code;
    std::string message;
    bool operator==(const Queued& o) const { return code == o.code && message == o.message; }
};

inline std::ostream& operator<<(std::ostream& os, const Queued& q)
{
    return os << std::hex << "0x" << static_cast<unsigned>(q.code) << std::dec << " \"" << q.message
              << "\"";
}

// Empties the error manager's queues: warnings first, then errors.
inline std::vector<Queued> drain_queues(ErrorManagerKR& errors)
{
    std::vector<Queued> out;
    for (;;) {
        int code = 0;
        std::string message;
        errors.deQueue(code, message);
        if (code == 0)
            return out;
        out.push_back({code, message});
    }
}

// Whether an asynchronous error waits in the queue (flush() raises then).
inline bool error_waits(ErrorManagerKR& errors)
{
    try {
        errors.flush();
        return false;
    } catch (...) {
        return true;
    }
}

using namespace testCodes;

// ---- packets -------------------------------------------------------------------------------

inline sim::VrtPacketFields with_time(sim::VrtPacketFields f, std::uint32_t seconds,
                                      std::uint64_t picoseconds)
{
    f.tsi = 1;
    f.integer_timestamp = seconds;
    f.tsf = 2;
    f.fractional_timestamp = picoseconds;
    return f;
}

// Class 1 IF data of `samples` samples with time stamps and trailer
// (7 + samples + 1 words); sample i is first + i.
inline sim::VrtPacketFields int_data(std::uint32_t stream, unsigned samples, std::int32_t first = 0,
                                     unsigned count = 0)
{
    std::vector<std::int32_t> values(samples);
    for (unsigned i = 0; i < samples; ++i)
        values[i] = first + static_cast<std::int32_t>(i);
    sim::VrtPacketFields f =
        with_time(streamTest::dataOf(1, stream, 1, 1, sim::int_samples(values)), 1000 + count, 5);
    f.trailer = sim::VrtTrailer{0xC0, 0x40, std::nullopt}.word();
    f.count = count % 16;
    return f;
}

// Extension measurement info (class 3) of `words` words in all.
inline sim::VrtPacketFields meas_info(std::uint32_t stream, unsigned words, std::uint32_t mark = 0)
{
    sim::VrtMeasInfo info;
    info.measurement = mark;
    sim::VrtPacketFields f =
        with_time(streamTest::extContext(1, 3, stream, {}), 77, 123456789ULL);
    f.body = info.words();
    while (sim::encode(f).size() < words)
        f.body.push_back(0xA5000000u + static_cast<std::uint32_t>(f.body.size()));
    return f;
}

// Packets as a card reader makes them: laid into small pool blocks, so that
// most of them cross block boundaries.
class PacketSource
{
public:
    explicit PacketSource(unsigned blockWords = 61) : maker_(true, blockWords) {}

    DescriptorPtr descriptor(const sim::VrtPacketFields& f) { return maker_.descriptor(f); }
    ContextPtr context(const sim::VrtPacketFields& f)
    {
        return new VRTContextPacket(descriptor(f), 0);
    }
    DataPtr data(const sim::VrtPacketFields& f, const std::vector<sim::VrtPacketFields>& contexts = {})
    {
        context_packet_list list;
        for (const auto& c : contexts)
            list.push_back(context(c));
        if (list.empty())
            return new VRTDataPacket(descriptor(f), 0, false);
        return new VRTDataPacket(descriptor(f), list, 0, false);
    }
    // A context-only event packet: its descriptor is its last context
    // packet's, as the packet handler builds it.
    DataPtr event(const std::vector<sim::VrtPacketFields>& contexts)
    {
        context_packet_list list;
        for (const auto& c : contexts)
            list.push_back(context(c));
        return new VRTDataPacket(list.back()->descriptor, list, 0);
    }

private:
    streamTest::PacketMaker maker_;
};

// The bytes a record holds for a packet: its words big-endian, then zeros.
inline std::vector<unsigned char> record_of(const sim::VrtPacketFields& f, unsigned record_words)
{
    std::vector<std::uint32_t> wire = sim::encode_wire(f);
    std::vector<unsigned char> bytes(std::size_t{4} * record_words, 0);
    std::memcpy(bytes.data(), wire.data(), std::min(bytes.size(), wire.size() * 4));
    return bytes;
}

// ---- reading files back with the C API --------------------------------------------------------

struct Table
{
    bool found = false;
    std::size_t record_bytes = 0;
    std::size_t records = 0;
    std::vector<unsigned char> bytes;  // every record, back to back

    std::vector<unsigned char> record(std::size_t i) const
    {
        return {bytes.begin() + static_cast<std::ptrdiff_t>(i * record_bytes),
                bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * record_bytes)};
    }
    // Host-order word w of record i.
    std::uint32_t word(std::size_t i, std::size_t w) const
    {
        return load_be32(bytes.data() + i * record_bytes + w * 4);
    }
};

class File
{
public:
    explicit File(const std::string& name)
    {
        id_ = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        if (id_ < 0)
            error_ = errorStack();
    }
    ~File()
    {
        if (id_ >= 0)
            H5Fclose(id_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return id_ >= 0; }
    // Why the file did not open: the HDF5 library's messages, innermost last.
    const std::string& error() const { return error_; }
    hid_t id() const { return id_; }

    bool exists(const std::string& path) const
    {
        return id_ >= 0 && H5Lexists(id_, path.c_str(), H5P_DEFAULT) > 0;
    }

    // Link names of a group, in name order.
    std::vector<std::string> children(const std::string& path) const
    {
        std::vector<std::string> names;
        hid_t g = H5Gopen2(id_, path.c_str(), H5P_DEFAULT);
        if (g < 0)
            return names;
        H5G_info_t info;
        H5Gget_info(g, &info);
        for (hsize_t i = 0; i < info.nlinks; ++i) {
            char name[256] = {};
            H5Lget_name_by_idx(g, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name,
                               H5P_DEFAULT);
            names.emplace_back(name);
        }
        H5Gclose(g);
        return names;
    }

    // Every record of a table as stored, read with the file's own type.
    Table table(const std::string& path) const
    {
        Table t;
        if (!exists(path))
            return t;
        hid_t d = H5Dopen2(id_, path.c_str(), H5P_DEFAULT);
        if (d < 0)
            return t;
        hid_t type = H5Dget_type(d);
        hid_t space = H5Dget_space(d);
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space, &n, nullptr);
        t.found = true;
        t.record_bytes = H5Tget_size(type);
        t.records = n;
        t.bytes.resize(t.record_bytes * n);
        if (n)
            H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, t.bytes.data());
        H5Sclose(space);
        H5Tclose(type);
        H5Dclose(d);
        return t;
    }

    // The members of a table's record type: name, offset and type, as
    // "U16BE", "F32BE" or "U32BE[992]".
    std::vector<std::string> members(const std::string& path) const
    {
        std::vector<std::string> out;
        hid_t d = H5Dopen2(id_, path.c_str(), H5P_DEFAULT);
        if (d < 0)
            return out;
        hid_t type = H5Dget_type(d);
        const int n = H5Tget_nmembers(type);
        for (int i = 0; i < n; ++i) {
            char* name = H5Tget_member_name(type, static_cast<unsigned>(i));
            hid_t member = H5Tget_member_type(type, static_cast<unsigned>(i));
            out.push_back(std::string(name) + "@" +
                          std::to_string(H5Tget_member_offset(type, static_cast<unsigned>(i))) +
                          ":" + describe(member));
            H5Tclose(member);
            H5free_memory(name);
        }
        H5Tclose(type);
        H5Dclose(d);
        return out;
    }

    // An attribute on an object: its value as text ("int 5", "float 1.5",
    // "double 0.25", "string[4] True").
    std::string attribute(const std::string& object, const std::string& name) const
    {
        hid_t a = H5Aopen_by_name(id_, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
        if (a < 0)
            return "none";
        hid_t type = H5Aget_type(a);
        std::string out;
        const std::size_t size = H5Tget_size(type);
        if (H5Tget_class(type) == H5T_STRING) {
            std::string text(size, '\0');
            H5Aread(a, type, text.data());
            out = "string[" + std::to_string(size) + "] " + text;
        } else if (H5Tequal(type, H5T_NATIVE_INT) > 0) {
            int v = 0;
            H5Aread(a, H5T_NATIVE_INT, &v);
            out = "int " + std::to_string(v);
        } else if (H5Tequal(type, H5T_NATIVE_FLOAT) > 0) {
            float v = 0;
            H5Aread(a, H5T_NATIVE_FLOAT, &v);
            out = "float " + std::to_string(v);
        } else if (H5Tequal(type, H5T_NATIVE_DOUBLE) > 0) {
            double v = 0;
            H5Aread(a, H5T_NATIVE_DOUBLE, &v);
            out = "double " + std::to_string(v);
        } else {
            out = "other";
        }
        hid_t space = H5Aget_space(a);
        if (H5Sget_simple_extent_type(space) != H5S_SCALAR)
            out += " (not scalar)";
        H5Sclose(space);
        H5Tclose(type);
        H5Aclose(a);
        return out;
    }

private:
    static std::string describe(hid_t type)
    {
        switch (H5Tget_class(type)) {
        case H5T_INTEGER:
            return std::string(H5Tget_sign(type) == H5T_SGN_NONE ? "U" : "I") +
                   std::to_string(H5Tget_size(type) * 8) +
                   (H5Tget_order(type) == H5T_ORDER_BE ? "BE" : "LE");
        case H5T_FLOAT:
            return "F" + std::to_string(H5Tget_size(type) * 8) +
                   (H5Tget_order(type) == H5T_ORDER_BE ? "BE" : "LE");
        case H5T_ARRAY: {
            hsize_t dims[4] = {};
            const int rank = H5Tget_array_ndims(type);
            H5Tget_array_dims2(type, dims);
            hid_t base = H5Tget_super(type);
            std::string text = describe(base);
            H5Tclose(base);
            for (int i = 0; i < rank; ++i)
                text += "[" + std::to_string(dims[i]) + "]";
            return text;
        }
        default:
            return "?";
        }
    }

    hid_t id_ = -1;
    std::string error_;

    // The calling thread's HDF5 error stack as text.
    static std::string errorStack()
    {
        std::string text;
        H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD,
                 [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
                     auto& to = *static_cast<std::string*>(out);
                     to += std::string(e->func_name ? e->func_name : "?") + ": " +
                           (e->desc ? e->desc : "") + "\n";
                     return 0;
                 },
                 &text);
        return text;
    }
};

// The record members every class starts with.
inline std::vector<std::string> header_members(bool with_time)
{
    std::vector<std::string> m = {"PacketInfo@0:U16BE",           "PacketSize@2:U16BE",
                                  "StreamID@4:U32BE",             "OUI@8:U32BE",
                                  "InformationClassCode@12:U16BE", "PacketClassCode@14:U16BE"};
    if (with_time) {
        m.push_back("TimeSeconds@16:U32BE");
        m.push_back("TimePicosecondsUpper@20:U32BE");
        m.push_back("TimePicosecondsLower@24:U32BE");
    }
    return m;
}

inline std::vector<std::string> members_plus(std::vector<std::string> base,
                                             const std::vector<std::string>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Test fixture: an error manager, a temporary folder, a disk manager and
// packets; HDF5's own error printing off on this thread.
struct DiskFixture : ::testing::Test
{
    DiskFixture() { H5::Exception::dontPrint(); }

    ErrorManagerKR errors{nullptr};
    TempDir dir;
    std::unique_ptr<HDFDiskManager> disk = std::make_unique<HDFDiskManager>(&errors);
    PacketSource packets;

    // Pattern, then a new run.
    void start(const std::string& pattern)
    {
        disk->filename(dir.file(pattern));
        disk->enable();
    }
    bool written() { return eventually([&] { return disk->pending_packets() == 0; }); }
};

} // namespace hdfTest
