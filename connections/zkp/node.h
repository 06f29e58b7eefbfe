#pragma once

// Node lists of the ZKP client library: the caller's lists of node addresses
// that zkClientInit numbers, binds and sorts into "ok" and "failed".

#ifdef __cplusplus
extern "C" {
#endif
// Exported under their plain names: the library's C interface.
#pragma GCC visibility push(default)

// Link of a circular doubly linked list; a list head is a link that belongs
// to no element. An empty list points to itself both ways.
typedef struct zkLink {
    struct zkLink* next;
    struct zkLink* prev;
} zkLink;

typedef zkLink zkList;

enum { ZK_ADDRESS_SIZE = 128 };

typedef struct zkNode {
    char address[ZK_ADDRESS_SIZE]; // "host port unit" or "host unit"; may be empty
    int index;                     // -1 until zkClientInit numbers the node
    int status;                    // 0 or the code zkClientInit gave the node
    int priv;                      // the caller's own value
    zkLink link;
    zkList* list;                  // the list the node is on (ends zkNodeNext/zkNodePrev)
} zkNode;

zkList* zkListInit(zkList* list);
zkNode* zkNodeAddAddress(zkList* list, const char* address);
int zkNodeMove(zkNode* node, zkList* to);
int zkNodeRemove(zkNode* node);
int zkNodeRemoveAll(zkList* list);
zkNode* zkNodeFindAddress(zkList* list, const char* text);
zkNode* zkNodeFindIndex(zkList* list, int index);
zkNode* zkNodeFindPriv(zkList* list, int value);
zkNode* zkNodeFirst(zkList* list);
zkNode* zkNodeLast(zkList* list);
// Neighbours along the list; null at either end of the list.
zkNode* zkNodeNext(zkNode* node);
zkNode* zkNodePrev(zkNode* node);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <cstddef>

namespace zkdetail {
inline void linkInit(zkLink* head) { head->next = head->prev = head; }
inline bool linkEmpty(const zkLink* head) { return head->next == head; }
inline void linkRemove(zkLink* l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}
inline void linkPushBack(zkLink* head, zkLink* l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}
inline void linkPushFront(zkLink* head, zkLink* l)
{
    l->next = head->next;
    l->prev = head;
    head->next->prev = l;
    head->next = l;
}
template <class T>
T* containerOf(zkLink* l, std::size_t linkOffset)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(l) - linkOffset);
}
} // namespace zkdetail
#endif
