#pragma once

// The program's DDS participant: what a host builds first to receive
// chassis data (dds/libDDSDataTopic.h). Nothing of the DDS library's own
// headers is needed here; the participant is an opaque handle.

#include <cstdint>
#include <string>

#include "values/api.h"

// Owns one DDS participant on one domain, bound to one address.
//
// The DDS library configures a domain once per process, so clients on the
// same domain and the same address share its configuration (its tracing,
// set by the driver's DDS debug levels, included), and the domain is
// released when the last of them goes. A client asking for another
// address on a domain this process has already configured gets no
// participant; neither does one whose domain the DDS library refuses (-2,
// or a domain whose ports do not exist), nor the first client of a domain
// in a process whose descriptors below FD_SETSIZE (1024) are all taken: the
// DDS library would abort the process. Construction never throws: the
// caller tests participant(). Topics built on a client must go before it.
class TAMBER_API DDSClient
{
public:
    // `domain` -1 stands for domain 0. `address`: the dotted IPv4 text of
    // the own network address to bind to (an address in 127.0.0.0/8 keeps
    // the participant on loopback), or empty for the library's choice.
    DDSClient(int domain, std::string address);
    ~DDSClient();
    DDSClient(const DDSClient&) = delete;
    DDSClient& operator=(const DDSClient&) = delete;

    // The participant's handle, 0 when none could be created.
    std::int32_t participant() const { return participant_; }
    int domain_id() const { return domain_id_; }

private:
    std::int32_t participant_ = 0;
    int domain_id_;
    bool counted;
};
