#pragma once

// What the client's sources share: the records behind the list links, the
// node table lookup and the item sizes of the format. Not part of the
// library's C interface.

#include "connections/zkp/client.h"

#include <cstddef>

namespace zkdetail {

inline zkNodeEntry* entryOf(zkLink* l) { return containerOf<zkNodeEntry>(l, offsetof(zkNodeEntry, link)); }
inline zkConnection* connOf(zkLink* l) { return containerOf<zkConnection>(l, offsetof(zkConnection, link)); }
inline zkUnitTable* unitTableOf(zkLink* l) { return containerOf<zkUnitTable>(l, offsetof(zkUnitTable, link)); }

inline bool validSize(int size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The next value of a frame counter. A connection that lives for days passes
// 2^31 frames; its counters wrap round like the 16 bits that go on the wire,
// instead of overflowing a signed int.
inline int nextFrame(int counter) { return static_cast<int>(static_cast<unsigned>(counter) + 1u); }

inline zkNodeEntry* boundEntry(zkClient* client, int index)
{
    if (!client || index < 0 || index >= client->nodeCount || !client->nodeTable) {
        return nullptr;
    }
    return client->nodeTable[index];
}

} // namespace zkdetail
