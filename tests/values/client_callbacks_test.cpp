// The connection handle's libcurl callbacks, fed directly.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "values/client.h"

namespace {

using Handle = pilk::Client::Handle;
using pilk::Object;

// Takes the line by value because the callback wants a writable buffer. Like libcurl, it passes an
// item size of 1 and the length as the count, so a result equal to line.size() means the line was
// accepted.
std::size_t feedHeader(Handle& handle, std::string line) {
    return Handle::header_data(&line[0], 1, line.size(), &handle);
}

// Same calling form for body bytes. When the result differs from the number of bytes offered,
// libcurl ends the transfer with its write failure, 23.
std::size_t feedBody(Handle& handle, std::string bytes) {
    return Handle::write_data(&bytes[0], 1, bytes.size(), &handle);
}

TEST(HeaderCallback, ReadsTheRepliesDirectives) {
    struct Row {
        char const* line;
        // 2 for pilk, 1 for a text type, 0 when nothing recognised was seen. A text type also
        // turns noCache on, with no Cache-Control line needed.
        int contentKind;
        bool noCache;
        // The list is split at commas, blanks are trimmed and empty items dropped: "  a , ,b ,"
        // leaves a and b.
        std::deque<std::string> invalidations;
    } rows[] = {
        {"Content-Type: application/pilk\r\n", 2, false, {}},
        {"content-type:APPLICATION/PILK\r\n", 2, false, {}},
        {"Content-Type: application/pilk; v=1\r\n", 2, false, {}},
        {"Content-Type: text/plain; charset=utf-8\r\n", 1, true, {}},
        {"CONTENT-TYPE: Text/HTML\r\n", 1, true, {}},
        {"Content-Type: application/json\r\n", 0, false, {}},
        {"Content-Type: application/pilkish\r\n", 0, false, {}},
        {"Content-Typo: application/pilk\r\n", 0, false, {}},
        {"X-Content-Type: application/pilk\r\n", 0, false, {}},
        {"Cache-Control: no-cache\r\n", 0, true, {}},
        {"cache-control: max-age=0, No-Cache\r\n", 0, true, {}},
        {"Cache-Control: no-store\r\n", 0, true, {}},
        {"Cache-Control: max-age=60\r\n", 0, false, {}},
        {"X-Cache-Invalidate:  a , ,b ,\r\n", 0, false, {"a", "b"}},
        {"x-cache-invalidate: ../CH2/x,*\r\n", 0, false, {"../CH2/x", "*"}},
        {"X-Cache-Invalidate:\r\n", 0, false, {}},
        {"\r\n", 0, false, {}},
        {"   \t", 0, false, {}},
        {"garbage without colon", 0, false, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        Handle handle;
        // A fresh handle for each row keeps one line's directives out of the next. No body is fed,
        // so a null target will do.
        handle.reset("h/x", nullptr, true);
        // Even a line that means nothing must be reported as fully consumed, since a smaller count
        // would make libcurl abort the transfer.
        EXPECT_EQ(feedHeader(handle, row.line), std::strlen(row.line));
        EXPECT_EQ(handle.contentKind, row.contentKind);
        EXPECT_EQ(handle.noCache, row.noCache);
        EXPECT_EQ(handle.invalidations, row.invalidations);
    }
}

// A line that begins with a blank continues the header before it, so its
// directives count; a Content-Type in the trailer of a chunked reply (after
// the body began) changes nothing.
TEST(HeaderCallback, FoldedLinesContinueTheirHeader) {
    struct Row {
        char const* name;
        // Fed to one handle in this order, because the meaning of a fold depends on the line
        // before it. In the last row X-Other comes between, so " no-store" belongs to X-Other and
        // noCache stays false.
        std::vector<std::string> lines;
        int contentKind;
        bool noCache;
        std::deque<std::string> invalidations;
    } rows[] = {
        {"folded no-store", {"Cache-Control:\r\n", " no-store\r\n"}, 0, true, {}},
        {"folded list", {"X-Cache-Invalidate: y,\r\n", "\t z\r\n"}, 0, false, {"y", "z"}},
        {"folded type", {"Content-Type:\r\n", "  application/pilk\r\n"}, 2, false, {}},
        {"type with folded parameters",
         {"Content-Type: text/plain;\r\n", " charset=x\r\n"}, 1, true, {}},
        {"fold of another header",
         {"X-Other: a\r\n", " no-store, Content-Type: text/plain\r\n"}, 0, false, {}},
        {"fold after a status line", {"HTTP/1.1 200 OK\r\n", " no-store\r\n"}, 0, false, {}},
        {"a new header ends the fold",
         {"Cache-Control: max-age=1\r\n", "X-Other: b\r\n", " no-store\r\n"}, 0, false, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Handle handle;
        handle.reset("h/x", nullptr, true);
        for (std::string const& line : row.lines)
            EXPECT_EQ(feedHeader(handle, line), line.size());
        EXPECT_EQ(handle.contentKind, row.contentKind);
        EXPECT_EQ(handle.noCache, row.noCache);
        EXPECT_EQ(handle.invalidations, row.invalidations);
    }
}

// Before the body, a text/plain line would set contentKind to 1 and noCache to true. Coming after
// body bytes, it must leave both as the first Content-Type set them.
TEST(HeaderCallback, AContentTypeInTheTrailerChangesNothing) {
    Object target;
    Handle handle;
    handle.reset("h/x", &target, true);
    // The body fed below is decoded straight into the target, so the decoder has to be bound to it
    // first.
    handle.decoder.init(target);
    feedHeader(handle, "Content-Type: application/pilk\r\n");
    Object value(1);
    pilk::Serialize writer(value);
    std::string bytes(64, '\0');
    // store returns the number of bytes it wrote, and the buffer is cut to that. Leftover zero
    // bytes would count as data after the end of the value, which the write callback refuses.
    bytes.resize(static_cast<std::size_t>(writer.store(&bytes[0], static_cast<int>(bytes.size()))));
    EXPECT_EQ(feedBody(handle, bytes), bytes.size());
    feedHeader(handle, "Content-Type: text/plain\r\n");
    EXPECT_EQ(handle.contentKind, 2);
    EXPECT_FALSE(handle.noCache);
    EXPECT_EQ(target, Object(1));
}

TEST(HeaderCallback, StatusLineAndNullHandle) {
    Handle handle;
    handle.reset("h/x", nullptr, true);
    feedHeader(handle, "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(handle.status, 404);
    // A status line cut off inside its number must not replace the status already read, so 404
    // stays.
    feedHeader(handle, "HTTP/1.1 20");
    EXPECT_EQ(handle.status, 404);

    char line[] = "Content-Type: application/pilk\r\n";
    // Without a handle the line is still reported as consumed. The 1 taken off leaves out the
    // literal's closing NUL.
    EXPECT_EQ(Handle::header_data(line, 1, sizeof line - 1, nullptr), sizeof line - 1);
}

TEST(WriteCallback, PilkRepliesAreDecodedAndShortOnesHeld) {
    Object target;
    Handle handle;
    handle.reset("h/x", &target, true);
    handle.decoder.init(target);
    handle.contentKind = 2;
    // The literal is split because a, b and c are hex digits: written in one piece, they would be
    // read as part of the \x02 escape.
    std::string bytes = "\x27\x02" "abc";
    // Byte by byte: the decoder resumes and the reply is held whole.
    for (char c : bytes)
        EXPECT_EQ(feedBody(handle, std::string(1, c)), 1u);
    EXPECT_EQ(target, Object("abc"));
    // Decoding does not use the bytes up: a short reply is also kept in its encoded form, gathered
    // over all five calls.
    EXPECT_EQ(handle.reply, bytes);
    EXPECT_FALSE(handle.noCache);
    // Bytes after the end of the value are refused.
    EXPECT_NE(feedBody(handle, "~"), 1u);
}

TEST(WriteCallback, BodiesItCannotReadAreRefused) {
    Object target;
    Handle handle;
    handle.reset("h/x", &target, true);
    handle.decoder.init(target);
    // contentKind is still 0 here, so the body is refused before any decoding could make sense of
    // it.
    EXPECT_EQ(feedBody(handle, "{}"), 0u);  // no usable Content-Type
    handle.contentKind = 2;
    EXPECT_EQ(feedBody(handle, "x"), 0u);   // no pilk tag
    EXPECT_TRUE(handle.noCache);

    // A failure status's body is dropped whatever its type.
    Handle failed;
    failed.reset("h/x", &target, true);
    // Accepting the bytes lets the transfer end with its status. Refusing them would turn a 404
    // into a write failure, 23.
    failed.status = 404;
    EXPECT_EQ(feedBody(failed, "<html>"), 6u);
    EXPECT_EQ(failed.replyBytes, 0);
    // A PUT's reply (no handle) is dropped.
    char data[] = "anything";
    EXPECT_EQ(Handle::write_data(data, 1, 8, nullptr), 8u);
}

TEST(ReadCallback, WritesTheBodyInWhateverPiecesAreOffered) {
    Object value;
    value["k"] = std::string(300, 'v');
    Handle handle;
    handle.encoder.init(value);
    std::string body;
    // Far smaller than the 300-character text, so the encoder has to stop and resume inside it
    // many times.
    char piece[7];
    std::size_t n;
    // A result of 0 is how a libcurl read callback reports the end of the body, so it also ends
    // this loop.
    while ((n = Handle::read_data(piece, 1, sizeof piece, &handle)) > 0)
        body.append(piece, n);
    Object back;
    pilk::Deserialize reader(back);
    // load returns the bytes it used. Equality with the body size shows that nothing is missing
    // and nothing is left over.
    EXPECT_EQ(reader.load(body.data(), static_cast<int>(body.size())), static_cast<int>(body.size()));
    EXPECT_EQ(back, value);
}

}  // namespace
