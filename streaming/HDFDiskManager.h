#pragma once

// The HDF5 disk writer's surface as the assembler manager sees it. The
// writer itself is not built yet: every operation does nothing, so packets
// handed to it are simply not written.

#include <boost/intrusive_ptr.hpp>

class ErrorManagerKR;
class VRTDataPacket;

class HDFDiskManager
{
public:
    explicit HDFDiskManager(ErrorManagerKR* error_manager);

    void push(boost::intrusive_ptr<VRTDataPacket> const& packet);
    void enable();
    void disable();
    void reset();
};
