// The argument format of the client: the reader that walks a format and
// hands every item to a packing, unpacking or sizing callback, and the sizing
// callback that sums a request's payload.

#include "connections/zkp/client.h"

#include <cstdint>
#include <cstdlib>

#include "connections/zkp/clientInternals.h"
#include "connections/zkp/wire.h"

using zkdetail::validSize;

extern "C" {

int zkClientParsef(const char* format, va_list* args, zkParsefCallback callback, void* context)
{
    if (!format) {
        return 0;
    }
    if (!args || !callback) {
        return ZK_ERR_BAD_BUFFER;
    }
    // Only the unpacking reader allocates arrays; packing refuses a null array
    // instead of sending bytes nobody wrote.
    const bool unpacking = callback == zkClientParsefRecv;
    constexpr int kMaxFormat = 1024;
    int items = 0;
    int i = 0;
    while (i < kMaxFormat && format[i] != '\0') {
        const char ch = format[i];
        if (ch == ' ' || ch == '\t') {
            ++i;
            continue;
        }
        if (ch != '%') {
            return ZK_ERR_FORMAT;
        }
        ++i;
        if (i >= kMaxFormat || format[i] == '\0') {
            break; // a '%' at the very end means nothing
        }
        bool array = false;
        if (format[i] == 'a') {
            array = true;
            ++i;
            if (i >= kMaxFormat) {
                return ZK_ERR_FORMAT;
            }
        }
        if (format[i] < '1' || format[i] > '9') {
            return ZK_ERR_FORMAT;
        }
        const int size = format[i] - '0';
        int mode = 0;
        if (i + 1 < kMaxFormat && format[i + 1] >= '1' && format[i + 1] <= '9') {
            mode = format[i + 1] - '0';
            ++i;
        }
        ++i;
        if (!array) {
            void* p = va_arg(*args, void*);
            const int r = callback(1, size, mode, p, context);
            if (r < 0) {
                return r;
            }
            ++items;
            continue;
        }
        int* countPtr = va_arg(*args, int*);
        void** arrayPtr = va_arg(*args, void**);
        if (!countPtr || !arrayPtr) {
            return ZK_ERR_BAD_BUFFER;
        }
        const int capacity = *countPtr;
        const int got = callback(1, 4, 0, countPtr, context);
        if (got < 0) {
            return got;
        }
        ++items;
        int count = *countPtr;
        if (unpacking) {
            if (got == 0) {
                ++items; // no count word arrived: the elements read nothing
                continue;
            }
            // Never believe a count beyond the bytes the frame still holds.
            // The elements read are those that came, and the item counts as
            // short: the card has not sent the array it announced.
            const auto* ctx = static_cast<const zkParsefContext*>(context);
            if (count < 0) {
                count = 0;
            }
            if (validSize(size) && ctx && ctx->connection &&
                static_cast<std::int64_t>(count) * size > ctx->connection->remaining) {
                count = ctx->connection->remaining / size;
                if (ctx->client) {
                    ++ctx->client->shortItems;
                }
            }
            *countPtr = count;
            if (capacity > 0 && count > capacity) {
                return ZK_ERR_ARRAY_TOO_LONG;
            }
            if (count > 0 && !*arrayPtr) {
                if (!validSize(size)) {
                    return ZK_ERR_SIZE;
                }
                // One zero byte more than asked: a text that the peer did not
                // terminate still ends inside the allocation.
                void* mem = std::calloc(static_cast<size_t>(count) * static_cast<size_t>(size) + 1, 1);
                if (!mem) {
                    return ZK_ERR_NO_MEMORY;
                }
                *arrayPtr = mem;
            }
        } else if (!*arrayPtr) {
            return ZK_ERR_BAD_BUFFER;
        }
        const int r = callback(count, size, mode, *arrayPtr, context);
        if (r < 0) {
            return r;
        }
        ++items;
    }
    return items;
}

int zkClientParsefSize(int count, int size, int /*mode*/, void* data, void* total)
{
    const std::int64_t bytes = static_cast<std::int64_t>(count) * size;
    if (bytes < 0 || !validSize(size)) {
        return ZK_ERR_SIZE;
    }
    if (bytes > 0 && !data) {
        return ZK_ERR_BAD_BUFFER;
    }
    if (!total) {
        return ZK_ERR_BAD_BUFFER;
    }
    int* t = static_cast<int*>(total);
    const std::int64_t sum = *t + bytes;
    if (sum > zkwire::kMaxPayload) {
        return ZK_ERR_SIZE;
    }
    *t = static_cast<int>(sum);
    return *t;
}

} // extern "C"
