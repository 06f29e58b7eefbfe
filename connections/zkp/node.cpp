/*
 * Keeps nodes, each holding an address text, in circular doubly linked lists whose head is a bare
 * link supplied by the caller. A head must go through zkListInit before anything else, because an
 * empty list is one whose head points to itself and every walk ends on coming back to it. Adding
 * allocates a node and removing frees it, so pointers to a removed node are dead.
 */
#include "connections/zkp/node.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "connections/zkp/client.h"

using zkdetail::linkInit;
using zkdetail::linkPushBack;
using zkdetail::linkRemove;

namespace {
zkNode* nodeOf(zkLink* l) { return zkdetail::containerOf<zkNode>(l, offsetof(zkNode, link)); }

// Length of a text of at most `limit` characters, or limit + 1 when longer.
std::size_t boundedLength(const char* text, std::size_t limit)
{
    // Looks at limit + 1 characters so that the terminator of a text of exactly `limit` is still
    // found: with limit 3, "abc" gives 3 and "abcd" gives 4.
    const void* end = std::memchr(text, '\0', limit + 1);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : limit + 1;
}

template <class Pred>
zkNode* findNode(zkList* list, Pred pred)
{
    if (!list) {
        return nullptr;
    }
    for (zkLink* l = list->next; l != list; l = l->next) {
        zkNode* n = nodeOf(l);
        if (pred(n)) {
            return n;
        }
    }
    return nullptr;
}
} // namespace

extern "C" {

zkList* zkListInit(zkList* list)
{
    if (list) {
        linkInit(list);
    }
    return list;
}

zkNode* zkNodeAddAddress(zkList* list, const char* address)
{
    if (!list || !address) {
        return nullptr;
    }
    const std::size_t len = boundedLength(address, ZK_ADDRESS_SIZE - 1);
    if (len > ZK_ADDRESS_SIZE - 1) {
        return nullptr;
    }
    auto* node = static_cast<zkNode*>(std::calloc(1, sizeof(zkNode)));
    if (!node) {
        return nullptr;
    }
    std::memcpy(node->address, address, len);
    node->address[len] = '\0';
    // Searches by index skip negative values, so a new node stays unfound until it is given one.
    node->index = -1;
    node->status = 0;
    node->priv = 0;
    linkInit(&node->link);
    linkPushBack(list, &node->link);
    node->list = list;
    return node;
}

int zkNodeMove(zkNode* node, zkList* to)
{
    if (!node || !to) {
        return ZK_ERR_BAD_HANDLE;
    }
    linkRemove(&node->link);
    linkPushBack(to, &node->link);
    // zkNodeNext and zkNodePrev compare with this head to see the end; a stale one would make them
    // return the new head as a node.
    node->list = to;
    return 0;
}

int zkNodeRemove(zkNode* node)
{
    if (!node) {
        return ZK_ERR_BAD_HANDLE;
    }
    linkRemove(&node->link);
    std::free(node);
    return 0;
}

int zkNodeRemoveAll(zkList* list)
{
    if (!list) {
        return ZK_ERR_BAD_HANDLE;
    }
    int count = 0;
    // Starts from the head each round, since the node just removed is freed and its link can't be
    // followed.
    while (list->next != list) {
        zkNodeRemove(nodeOf(list->next));
        ++count;
    }
    return count;
}

zkNode* zkNodeFindAddress(zkList* list, const char* text)
{
    if (!list || !text || boundedLength(text, ZK_ADDRESS_SIZE - 1) > ZK_ADDRESS_SIZE - 1) {
        return nullptr;
    }
    return findNode(list, [text](zkNode* n) { return std::strstr(n->address, text) != nullptr; });
}

zkNode* zkNodeFindIndex(zkList* list, int index)
{
    return findNode(list, [index](zkNode* n) { return n->index >= 0 && n->index == index; });
}

zkNode* zkNodeFindPriv(zkList* list, int value)
{
    // Zero is what new nodes carry, so it counts as unset.
    if (value == 0) {
        return nullptr;
    }
    return findNode(list, [value](zkNode* n) { return n->priv == value; });
}

zkNode* zkNodeFirst(zkList* list)
{
    if (!list || list->next == list) {
        return nullptr;
    }
    return nodeOf(list->next);
}

zkNode* zkNodeLast(zkList* list)
{
    if (!list || list->prev == list) {
        return nullptr;
    }
    return nodeOf(list->prev);
}

zkNode* zkNodeNext(zkNode* node)
{
    if (!node || node->link.next == node->list) {
        return nullptr;
    }
    return nodeOf(node->link.next);
}

zkNode* zkNodePrev(zkNode* node)
{
    if (!node || node->link.prev == node->list) {
        return nullptr;
    }
    return nodeOf(node->link.prev);
}

} // extern "C"
