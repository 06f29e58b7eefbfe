/*
 * Checks what the code catching a streaming failure gets to see: the code, the message and the
 * text that the error manager builds from them. Stream, card and disk exceptions are thrown as
 * their own types and caught as the common base, then formatted through populateErrorString.
 * Decode failures are kept apart and must pass by a handler for the base. The type relations this
 * depends on are fixed at compile time, before the tests run.
 */
#include "framework/errorManager.h"
#include "streaming/streamExceptions.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

namespace {

using namespace testCodes;

static_assert(std::is_base_of_v<LUMOStreamException, LUMOCardIOException>);
static_assert(std::is_base_of_v<LUMOStreamException, LUMODiskStreamException>);
// If the decode exception were derived from the stream exception, handlers for the base would
// start to catch it and the clients' own handling would be bypassed.
static_assert(!std::is_base_of_v<LUMOStreamException, LUMOPacketDecodeException>);
// Without virtual functions a handler holding the base can't use dynamic_cast to get back to the
// subclass, so code and message have to be complete in the base part.
static_assert(!std::is_polymorphic_v<LUMOStreamException>);
static_assert(!std::is_polymorphic_v<LUMOPacketDecodeException>);

struct RaisedCase
{
    const char* name;
    // Throws the concrete type from inside the callable, so one loop can run cases of different
    // exception types.
    std::function<void()> raise;
    int code;
    const char* message;
    // The driver's text of the code with the message filled in, as a host
    // reads it from the error queue or the public exception.
    const char* driverText;
};

// Each stream exception, caught as a LUMOStreamException the way the driver's
// wrappers and the reader threads catch them, keeps its code and message,
// and formats into the code's table text.
TEST(StreamExceptions, CaughtAsStreamExceptionKeepCodeMessageAndDriverText)
{
    ErrorManagerKR errors(nullptr);
    const RaisedCase cases[] = {
        {"connection lost", [] { throw LUMOCardIOException(code(0x80044001U), "connection lost"); },
         code(0x80044001U), "connection lost", "A network error has occurred: connection lost."},
        {"write failure",
         [] { throw LUMOCardIOException(code(0x80044001U), "Error writing to socket: 32"); },
         code(0x80044001U), "Error writing to socket: 32",
         "A network error has occurred: Error writing to socket: 32."},
        {"greeting time-out", [] { throw LUMOCardIOException(code(0x80044003U), ""); },
         code(0x80044003U), "", "Timeout exceeded."},
        {"pool growth",
         [] { throw LUMOStreamException(code(0x80047056U), "Could not allocate necessary memory."); },
         code(0x80047056U), "Could not allocate necessary memory.",
         "Could not allocate necessary memory."},
        {"engine set-up",
         [] {
             // This message ends in a full stop and the table text adds another, which is why the
             // expected text ends in two.
             throw LUMOStreamException(code(0x80044000U), "StreamManager failed to init card engine.");
         },
         code(0x80044000U), "StreamManager failed to init card engine.",
         "An internal error has occurred: StreamManager failed to init card engine.."},
        {"word index",
         [] { throw LUMOStreamException(code(0x80044000U), "Packet Index out of Range"); },
         code(0x80044000U), "Packet Index out of Range",
         "An internal error has occurred: Packet Index out of Range."},
        {"short header",
         [] { throw LUMOStreamException(code(0x8004400EU), "Not enough bytes given"); },
         code(0x8004400EU), "Not enough bytes given",
         "The device returned an invalid VRT data frame: Not enough bytes given"},
        {"unknown class",
         [] { throw LUMOStreamException(code(0x8004400EU), "Unknown Packet Class"); },
         code(0x8004400EU), "Unknown Packet Class",
         "The device returned an invalid VRT data frame: Unknown Packet Class"},
        {"overflow", [] { throw LUMOStreamException(code(0x8004400DU), ""); }, code(0x8004400DU),
         "", "The fifo experienced an overflow condition and acquisition has been halted."},
        // The disk exception's base part carries its code and message too,
        // so a wrapper that catches the base reports the real failure.
        {"packet table",
         [] { throw LUMODiskStreamException(code(0x8004401AU), "Unable to create packet table"); },
         code(0x8004401AU), "Unable to create packet table",
         "Error writing file: Unable to create packet table"},
        {"disk memory",
         [] {
             // The code is the one of the pool growth case, thrown here as the disk type; the
             // driver text must come out the same for both.
             throw LUMODiskStreamException(code(0x80047056U), "Could not allocate necessary memory.");
         },
         code(0x80047056U), "Could not allocate necessary memory.",
         "Could not allocate necessary memory."},
    };
    for (const RaisedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this flag a case that threw nothing would skip the checks in the handler and
        // still pass.
        bool caught = false;
        try {
            c.raise();
        } catch (const LUMOStreamException& e) {
            caught = true;
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, c.message);
            // The message fills the first place in the table text and the other four inserts are
            // left blank. With the code 0x80044001 and \"connection lost\" the result is \"A
            // network error has occurred: connection lost.\"
            EXPECT_EQ(errors.populateErrorString(e.code, e.message, "", "", "", ""), c.driverText);
        }
        EXPECT_TRUE(caught);
    }
}

TEST(StreamExceptions, SubclassesShowTheSameFieldsAsTheirBase)
{
    const LUMOCardIOException io(code(0x80044001U), "unable to connect to device");
    // Reads the same object through its base. A subclass that declared a code or message of its
    // own would hide the base's, and the two views could then differ.
    const LUMOStreamException& ioBase = io;
    EXPECT_EQ(io.code, ioBase.code);
    EXPECT_EQ(io.message, ioBase.message);

    const LUMODiskStreamException disk(code(0x8004401AU), "Failed to append data - bad");
    const LUMOStreamException& diskBase = disk;
    EXPECT_EQ(disk.code, diskBase.code);
    EXPECT_EQ(disk.message, diskBase.message);
}

// A decode failure is no stream exception: only the clients handle it, a
// wrapper's stream handler does not see it.
TEST(StreamExceptions, DecodeFailurePassesStreamHandlers)
{
    ErrorManagerKR errors(nullptr);
    // The first code, 0x44001, has its top bit clear and is written as a plain int; the second has
    // it set and goes through code() like the stream codes above.
    const struct
    {
        int code;
        const char* message;
        const char* driverText;
    } cases[] = {
        {0x44001, "VRT Packet Format",
         "A newer revision of the VRT Packet Format has been detected - it is advisable to "
         "upgrade this product"},
        {code(0x8004400EU), "Failed to unpack data",
         "The device returned an invalid VRT data frame: Failed to unpack data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string seenBy;
        try {
            // The inner handler gets the first chance at the exception. Were the two types
            // related, it would record \"stream handler\" and the outer one would never run, which
            // the last check of the loop would report.
            try {
                throw LUMOPacketDecodeException(c.code, c.message);
            } catch (const LUMOStreamException&) {
                seenBy = "stream handler";
            }
        } catch (const LUMOPacketDecodeException& e) {
            seenBy = "decode handler";
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(errors.populateErrorString(e.code, e.message), c.driverText);
        }
        EXPECT_EQ(seenBy, "decode handler");
    }
}

TEST(StreamExceptions, PCIeFallbackWarningText)
{
    ErrorManagerKR errors(nullptr);
    // The single insert is the slot number, passed as text, and lands in the middle of the
    // sentence: \"3\" gives \"the card in slot 3\".
    EXPECT_EQ(errors.populateErrorString(0x44002, "3"),
              "A direct PCIe connection is not available for the card in slot 3. A socket "
              "connection will be used instead.");
}

} // namespace
