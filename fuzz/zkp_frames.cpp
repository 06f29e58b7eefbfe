// Random bytes as a chassis's side of a ZKP connection: frame headers, reply
// headers, payload unpacking with every item kind, and the format reader.
//
// Input: byte 0 picks the mode and the reply format, the rest is what the
// peer sends (or, in format mode, the format text).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"

namespace {

// A connection record over one end of a socket pair, bound to units 1 and 2.
struct Rig {
    // open() stores addresses of these members in one another, so a Rig must stay where it was
    // built; a copy would point into the old object and close the same sockets again.
    zkClient client{};
    // Owned by the Rig. Null also means that no socket pair was opened, which is what the
    // destructor goes by.
    zkConnection* conn = nullptr;
    zkUnitTable table{};
    zkNodeEntry* entries[3] = {};
    zkNodeEntry e1{};
    zkNodeEntry e2{};
    zkNodeEntry* nodeTable[2] = {};
    int peer = -1;

    bool open(const std::uint8_t* data, std::size_t size)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return false;
        }
        // Nobody reads while open() is sending, so the whole input has to fit into the socket's
        // buffers.
        int big = 1 << 20;
        ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        // Zeroed memory, so the fields not set below start as zero or null. The destructor
        // releases it with free, which has to match.
        conn = static_cast<zkConnection*>(std::calloc(1, sizeof(zkConnection)));
        conn->socket = sv[0];
        conn->port = zkwire::kDefaultPort;
        conn->sendCapacity = ZK_BUFFER_SIZE;
        conn->recvCapacity = ZK_BUFFER_SIZE;
        conn->recvSeq = -1;
        conn->unitTable = &table;
        table.entries = entries;
        table.length = 3;
        table.connection = conn;
        // The second value is the entry's index in `entries` and the third its index in nodeTable;
        // both must agree with the assignments below. A link that points to itself is a ring of
        // one.
        e1 = {conn, 1, 0, {&e1.link, &e1.link}};
        e2 = {conn, 2, 1, {&e2.link, &e2.link}};
        entries[1] = &e1;
        entries[2] = &e2;
        nodeTable[0] = &e1;
        nodeTable[1] = &e2;
        client.flags = 0;
        client.nodeTable = nodeTable;
        client.nodeCount = 2;
        client.lastIndex = -1;
        client.timeoutSeconds = 0;
        // Two million nanoseconds are 2 ms, which keeps the wait short when a reply never
        // completes.
        client.timeoutNanoseconds = 2000000;
        // A list head pointing to itself is an empty list. The connection list instead gets one
        // member, so head and conn->link point at each other in both directions.
        client.entries.next = client.entries.prev = &client.entries;
        client.unitTables.next = client.unitTables.prev = &client.unitTables;
        client.connections.next = client.connections.prev = &conn->link;
        conn->link.next = conn->link.prev = &client.connections;
        peer = sv[1];
        std::size_t off = 0;
        while (off < size) {
            // Without MSG_DONTWAIT a full buffer would block forever, as the reader runs later on
            // this same thread. Input that does not fit is cut off, and MSG_NOSIGNAL turns a
            // broken pipe into an error return.
            const ssize_t w = ::send(peer, data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w <= 0) {
                break;
            }
            off += static_cast<std::size_t>(w);
        }
        ::shutdown(peer, SHUT_WR); // the end of the input reads as a closed peer
        return true;
    }

    ~Rig()
    {
        // The descriptor is stored in the record, so it has to be closed before the record is
        // freed.
        if (conn) {
            ::close(conn->socket);
            std::free(conn);
        }
        if (peer >= 0) {
            ::close(peer);
        }
    }
};

int parseSize(const char* format, void** args)
{
    int total = 0;
    // The format reader takes a va_list; hand it sixteen scratch pointers.
    auto call = [&](const char* f, ...) {
        // The reader gets the address of the list, so the arguments it consumes are advanced in
        // this frame.
        va_list ap;
        va_start(ap, f);
        const int r = zkClientParsef(f, &ap, zkClientParsefSize, &total);
        va_end(ap);
        return r;
    };
    // All sixteen pointers are passed whatever the format asks for; surplus arguments are
    // harmless, while reading one that was not passed would be undefined.
    return call(format, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9],
                args[10], args[11], args[12], args[13], args[14], args[15]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    // From 0xF0 up the byte selects format mode. Below that its bits are separate switches: 0xA1
    // sets the skip flag (0x80), expects the kGetOutput reply (0x40 clear), passes index -1 (0x20)
    // and takes case 1 (low three bits).
    const std::uint8_t selector = data[0];
    ++data;
    --size;

    if (selector >= 0xF0) {
        // Format text: at most 16 characters, so at most 16 arguments are read.
        char format[17] = {};
        // Copies at most 16 bytes, so the 17th stays zero and ends the string even for longer
        // input.
        std::memcpy(format, data, size < 16 ? size : 16);
        // Each slot is 64 bytes and aligned for 8-byte values. The array is static and outlives a
        // run, hence the clearing on the next line.
        alignas(8) static unsigned char scratch[16][64];
        std::memset(scratch, 0, sizeof scratch);
        void* args[16];
        for (int i = 0; i < 16; ++i) {
            args[i] = scratch[i];
        }
        parseSize(format, args);
        return 0;
    }

    Rig rig;
    if (!rig.open(data, size)) {
        return 0;
    }
    zkClient* c = &rig.client;
    if (selector & 0x80) {
        c->flags |= ZK_FLAG_SKIP_MISMATCH;
    }
    const int expected = (selector & 0x40) ? zkwire::op::kModelSerial.replyCode()
                                           : zkwire::op::kGetOutput.replyCode();
    // Up to eight replies are read from one connection, so each round starts with whatever the
    // previous one left in the stream.
    for (int round = 0; round < 8; ++round) {
        // Set anew each round because the call gets its address. Without the 0x20 bit it
        // alternates between 0 and 1, the two entries of nodeTable.
        int index = (selector & 0x20) ? -1 : (round & 1);
        std::int32_t status = 0;
        std::int32_t v4 = 0;
        double v8 = 0;
        std::uint32_t words[2] = {0, 0};
        std::uint16_t v2 = 0;
        std::uint8_t v1 = 0;
        std::int32_t n1 = 0;
        std::int32_t n2 = 0;
        void* a1 = nullptr;
        void* a2 = nullptr;
        char own[8];
        void* ownp = own;
        // Must equal the size of `own`. Case 5 hands over this stack buffer with its capacity,
        // where the other array cases pass a null pointer to be filled in.
        std::int32_t capacity = 8;
        int r = 0;
        switch (selector & 0x07) {
        case 0:
            r = zkOpRecv(c, &index, expected, "%4 %8", &status, &v8);
            break;
        case 1:
            r = zkOpRecv(c, &index, expected, "%4 %a1 %a1", &status, &n1, &a1, &n2, &a2);
            break;
        case 2:
            r = zkOpRecv(c, &index, expected, "%4 %a4", &status, &n1, &a1);
            break;
        case 3:
            r = zkOpRecv(c, &index, expected, "%84 %2 %1 %4", words, &v2, &v1, &v4);
            break;
        case 4:
            r = zkOpRecv(c, &index, expected, "%4 %4 %a1", &status, &v4, &n1, &a1);
            break;
        case 5:
            r = zkOpRecv(c, &index, expected, "%4 %a1", &status, &capacity, &ownp);
            break;
        case 6:
            r = zkOpRecv(c, &index, expected, "%4 %a8 %a2", &status, &n1, &a1, &n2, &a2);
            break;
        default: {
            unsigned char raw[64];
            r = zkClientRecv(c, &index, raw, sizeof raw);
            break;
        }
        }
        // What an array claims must be backed by its allocation.
        if (a1 && n1 > 0) {
            // The volatile read cannot be optimized away, so a count larger than the allocation
            // shows up under a memory checker: n1 = 10 touches byte 9.
            volatile unsigned char last = static_cast<unsigned char*>(a1)[n1 - 1];
            (void)last;
        }
        // Runs after failed rounds as well, since an array may have been allocated before a later
        // item failed and the pointers are declared afresh each round.
        zkFree(a1);
        zkFree(a2);
        // After these three errors the connection is of no further use. Other failures go on to
        // the next round, which tests reading on after a refused reply.
        if (r < 0 && (r == ZK_ERR_LOST || r == ZK_ERR_TIMEOUT || r == ZK_ERR_BAD_SOCKET)) {
            break;
        }
    }
    return 0;
}
