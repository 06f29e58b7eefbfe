#pragma once

// The DDS configuration exchange: one request written once per target host
// on the topic "QXVConfiguration", and the hosts' responses on the same
// topic, matched to the request by its sequence number and handed back in
// the order of the request's host list.

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dds/libDDS.h"
#include "dds/libDDSTypes.h"
#include "values/pilk.h"

// The responses of one exchange, at most one per target host, in the order
// of the request's host list. The samples stay on loan from the reader until
// the last reference goes, so a handle must be released before its topic.
class QXVConfigurationHandle
    : public boost::sp_adl_block::intrusive_ref_counter<QXVConfigurationHandle,
                                                        boost::thread_safe_counter>
{
public:
    std::size_t size() const { return responses.size(); }
    const wire::QXVConfiguration& response(std::size_t i) const { return *responses.at(i); }
    // The answering host of response i.
    std::string host(std::size_t i) const { return wire_text(responses.at(i)->hosts); }

private:
    friend class DDSConfigurationTopic;

    // Declared first, released last: the pointers below point into them.
    std::vector<std::unique_ptr<cyclone::Loan>> loans;
    std::vector<const wire::QXVConfiguration*> responses;
};

using QXVConfigurationHandlePtr = boost::intrusive_ptr<QXVConfigurationHandle>;

// The value of a configuration value as it came from a reader
// (extract_value of its value type).
pilk::Object extract_value(const wire::ConfigurationValue& value);

// The configuration topic of one connection manager. Its reader sees only
// responses ("FilteredQXVConfiguration": the topic filtered on `type`);
// requests of this or any other client never reach it.
//
// One exchange at a time: the sequence number and the read condition are
// the state of the exchange in progress, and nothing here locks.
class DDSConfigurationTopic : public DDSTypedTopic<QXVConfiguration>
{
public:
    explicit DDSConfigurationTopic(dds_entity_t participant);
    ~DDSConfigurationTopic() override;

    // Whether every entity of the topic came about.
    bool ready() const;

    // The sequence number of the next exchange; each call moves on by one
    // (wrapping at 2^32). The first comes from a generator of this topic's
    // own, so two clients started together do not count each other's
    // responses.
    std::uint32_t next_sequence_num();

    // Writes the request once to every distinct host of its comma-separated
    // `hosts` (empty pieces count), each sample naming that one host, then
    // waits until `expected` of those hosts (at most all of them) have
    // answered with the request's sequenceNum. Responses with another
    // sequence number, from hosts the request did not name, or a second one
    // from the same host are taken and dropped. Only the time spent waiting
    // is charged to `timeout`. DDSTimeoutException when not every response
    // arrived in time; DDSException when the request exceeds the bounds of
    // its type (nothing is written then).
    QXVConfigurationHandlePtr wait_for_responses(const QXVConfiguration& request,
                                                 unsigned expected,
                                                 std::chrono::nanoseconds timeout);

    // One exchange: the request's sequenceNum on entry is the number of
    // responses to wait for; it is replaced by next_sequence_num().
    QXVConfigurationHandlePtr exchange(QXVConfiguration& request,
                                       std::chrono::nanoseconds timeout);

    // An exchange whose responses only matter for their errors: the first
    // Error value in host order raises DDSRemoteException with its text and
    // code, whatever the code.
    void put(QXVConfiguration& request, std::chrono::nanoseconds timeout);
    // An exchange whose responses hold no value or one each: `result`
    // becomes the value of the first host in list order that answered with
    // one. A response with more values raises DDSException "Expected 1
    // result but got <n>"; no value at all raises DDSException.
    void get(QXVConfiguration& request, std::chrono::nanoseconds timeout, pilk::Object& result);
    // An exchange whose every value, host by host, is appended to `results`.
    void get(QXVConfiguration& request, std::chrono::nanoseconds timeout,
             std::deque<pilk::Object>& results);

    const cyclone::DDSReader<QXVConfiguration>& reader() const { return reader_; }
    const cyclone::DDSWriter<QXVConfiguration>& writer() const { return writer_; }

protected:
    using DDSTypedTopic<QXVConfiguration>::init_dr;
    // The reader reads the filtered topic, created first.
    cyclone::Entity init_dr(const dds_listener_t* listener, const dds_qos_t* qos) override;

private:
    cyclone::Entity filtered_topic;
    cyclone::DDSReader<QXVConfiguration> reader_;
    cyclone::DDSWriter<QXVConfiguration> writer_;
    // Unread responses; destroyed before the reader.
    cyclone::Entity read_condition;
    std::uint32_t sequence_num;
};
