#pragma once

// A chassis controller played by a script, in the test's own process (its
// samples are delivered locally): it answers configuration requests and
// handshake commands with whatever the script returns, in order and after
// the delays the script asks for, and keeps every request and command.
// The tests of the configuration exchange and of the connection manager use
// it where they need answers no real controller would give; the driver
// itself is tested against the controller process (sim/ddsController.h).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ddsTestUtil.h"

namespace ddstest {

inline ConfigurationValue floatValue(double v)
{
    ConfigurationValue c;
    c.floatValue(v);
    return c;
}

inline ConfigurationValue intValue(long long v)
{
    ConfigurationValue c;
    c.intValue(v);
    return c;
}

inline ConfigurationValue stringValue(const std::string& v)
{
    ConfigurationValue c;
    c.stringValue(v);
    return c;
}

inline ConfigurationValue sequenceValue(const std::string& v)
{
    ConfigurationValue c;
    c.sequenceValue(v);
    return c;
}

inline ConfigurationValue errorValue(int code, const std::string& message)
{
    ConfigurationValue c;
    Error e;
    e.errorCode = code;
    e.errorMessage = message;
    c.errorValue(e);
    return c;
}

class ScriptedPeer
{
public:
    struct Reply
    {
        std::chrono::milliseconds delay{0};
        QXVConfiguration response;
    };
    // The replies to one request sample (its `hosts` names one host).
    using Script = std::function<std::vector<Reply>(const QXVConfiguration& request)>;
    // The reply bodies to one handshake command.
    using HandshakeScript = std::function<std::vector<std::string>(const Message& command)>;

    // `replies`: the reliability of the writer of handshake replies
    // (controllers use either kind).
    explicit ScriptedPeer(Script script, HandshakeScript handshake = HandshakeScript(),
                          dds_reliability_kind_t replies = DDS_RELIABILITY_RELIABLE)
        : client_(testDomain(), "127.0.0.1"), script_(std::move(script)),
          handshake_(std::move(handshake))
    {
        requests_ = std::make_unique<LocalTopic<QXVConfiguration>>(client_.participant(),
                                                                   "QXVConfiguration");
        cyclone::Qos replyQos;
        dds_qset_reliability(replyQos.get(), replies, DDS_SECS(1));
        dds_qset_history(replyQos.get(), DDS_HISTORY_KEEP_ALL, 0);
        messages_ = std::make_unique<LocalTopic<Message>>(client_.participant(), "Message",
                                                          nullptr, replyQos.get());
        unreadRequests_ = cyclone::make_read_condition(requests_->reader, DDS_NOT_READ_SAMPLE_STATE |
                                                                     DDS_ANY_VIEW_STATE |
                                                                     DDS_ANY_INSTANCE_STATE);
        unreadCommands_ = cyclone::make_read_condition(messages_->reader, DDS_NOT_READ_SAMPLE_STATE |
                                                                     DDS_ANY_VIEW_STATE |
                                                                     DDS_ANY_INSTANCE_STATE);
        wake_ = cyclone::Entity(dds_create_guardcondition(client_.participant()));
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedPeer()
    {
        stop_ = true;
        dds_set_guardcondition(wake_.get(), true);
        thread_.join();
    }

    std::vector<QXVConfiguration> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seenRequests_;
    }
    std::vector<Message> commands() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seenCommands_;
    }

    // The response of the request's host to it, holding the values.
    static QXVConfiguration answer(const QXVConfiguration& request,
                                   std::vector<ConfigurationValue> values)
    {
        QXVConfiguration r;
        r.hosts = request.hosts;
        r.sequenceNum = request.sequenceNum;
        r.type = QXVConfigurationResponse;
        r.values = std::move(values);
        return r;
    }

private:
    void run()
    {
        cyclone::WaitSet waitSet(client_.participant());
        cyclone::Attachment a(waitSet, unreadRequests_.get());
        cyclone::Attachment b(waitSet, unreadCommands_.get());
        cyclone::Attachment c(waitSet, wake_.get());
        while (!stop_) {
            waitSet.wait(std::chrono::seconds(1));
            std::vector<QXVConfiguration> requests;
            requests_->reader.take(requests, unreadRequests_.get());
            for (const QXVConfiguration& request : requests) {
                if (request.type != QXVConfigurationRequest)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seenRequests_.push_back(request);
                }
                for (const Reply& reply : script_(request)) {
                    std::this_thread::sleep_for(reply.delay);
                    requests_->writer.write(reply.response);
                }
            }
            std::vector<Message> commands;
            messages_->reader.take(commands, unreadCommands_.get());
            for (const Message& command : commands) {
                if (command.messageBody != "COMMAND_QXV_RESET")
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seenCommands_.push_back(command);
                }
                if (!handshake_)
                    continue;
                for (const std::string& body : handshake_(command)) {
                    Message reply;
                    reply.targetLogicalNodeID = command.sourceLogicalNodeID;
                    reply.sourceLogicalNodeID = command.targetLogicalNodeID;
                    reply.messageBody = body;
                    messages_->writer.write(reply);
                }
            }
        }
    }

    DDSClient client_;
    Script script_;
    HandshakeScript handshake_;
    std::unique_ptr<LocalTopic<QXVConfiguration>> requests_;
    std::unique_ptr<LocalTopic<Message>> messages_;
    cyclone::Entity unreadRequests_;
    cyclone::Entity unreadCommands_;
    cyclone::Entity wake_;
    mutable std::mutex mutex_;
    std::vector<QXVConfiguration> seenRequests_;
    std::vector<Message> seenCommands_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace ddstest
