#pragma once

// What a host does in every session of the host tests: channel operations
// on every channel of its rack, and a session whose throw is a failure.
// Safe on any thread: a worker of a multi-threaded host calls them too.

#include "driver/libTamber.h"
#include "framework/LUMOException.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace hostSession {

// Rounds of channel operations on every channel of the driver's rack
// (`channels` of them), each read back; then ErrorQuery, which must find
// nothing.
inline void operateChannels(LibTamber& driver, int channels, int rounds)
{
    int count = 0;
    ASSERT_EQ(driver.Channels->get_Count(count), 0);
    ASSERT_EQ(count, channels);
    for (int round = 0; round < rounds; ++round)
        for (int i = 1; i <= count; ++i) {
            const std::string name = driver.Channels->get_Name(i);
            LibTamberChannel* channel = driver.Channels->get_Item(name);
            const double output = 1.0 + round * 0.25;
            ASSERT_EQ(channel->put_Output(output), 0);
            double read = 0;
            ASSERT_EQ(channel->get_Output(read), 0);
            ASSERT_EQ(read, output) << name << " round " << round;
            ASSERT_EQ(channel->put_Enabled(round % 2 == 1), 0);
            bool enabled = false;
            ASSERT_EQ(channel->get_Enabled(enabled), 0);
            ASSERT_EQ(enabled, round % 2 == 1) << name << " round " << round;
        }
    int error = -1;
    std::string message;
    driver.Utility->ErrorQuery(error, message);
    EXPECT_EQ(error, 0) << message;
}

// Runs a session; what it throws is a test failure with its code and text.
template <class Session>
void everyThrowFails(Session session)
{
    try {
        session();
    } catch (const Wardline::LUMOException& e) {
        ADD_FAILURE() << "code " << std::hex << e.code << ": " << e.message;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

} // namespace hostSession
