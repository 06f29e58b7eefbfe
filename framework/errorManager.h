#pragma once

#include "framework/LUMOException.h"
#include "framework/internalException.h"
#include "values/api.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class FunctionLogger;

// One per driver object. Turns codes into messages, internal failures into
// the public exception (with a line in the call log), and holds the errors
// and warnings that worker threads report until the host asks for them.
//
// Threads: the queues are guarded by one mutex; formatting and raising only
// read the message tables and take no lock, so worker threads may format
// while the host runs operations. The tables are written only by the
// constructor and addIVISpecificDriverMessage (driver start-up).
class TAMBER_API ErrorManagerKR
{
public:
    // Each queue keeps at most this many entries; later ones are dropped.
    static constexpr std::size_t kQueueLimit = 1000;

    // callLog receives the error and warning lines of logErrorAndThrow; it may
    // be null (no lines) and is only stored here, so the driver base may pass
    // the address of its call log before constructing it.
    explicit ErrorManagerKR(FunctionLogger* callLog);
    ~ErrorManagerKR();
    ErrorManagerKR(const ErrorManagerKR&) = delete;
    ErrorManagerKR& operator=(const ErrorManagerKR&) = delete;

    // The format text of a code: the inherent table, then the driver table,
    // then the ZKP library's tables; "(undefined error)" for unknown codes.
    std::string errorToString(int code) const;
    // Whether one of those tables has a text for the code.
    bool knowsCode(int code) const;

    // The code's text with each "%s" replaced by the next argument. The
    // arguments are copied literally, never interpreted as formats.
    std::string populateErrorString(int code, std::string a1 = {}, std::string a2 = {},
                                    std::string a3 = {}, std::string a4 = {},
                                    std::string a5 = {}) const;

    // Throws InternalException with the code's text filled with the
    // arguments (at most five texts), as populateErrorString fills it. The
    // one way the library raises its own errors; what reaches a public
    // operation leaves through logErrorAndThrow.
    template <typename... Texts>
    [[noreturn]] void raise(int code, Texts&&... texts) const
    {
        static_assert(sizeof...(Texts) <= 5, "a message text takes at most five arguments");
        throw InternalException(
            code, populateErrorString(code, std::string(std::forward<Texts>(texts))...));
    }

    // Writes "Error:  " (code below zero) or "Warning:  " and the message to
    // the call log, then throws Wardline::LUMOException {code, message}.
    [[noreturn]] void logErrorAndThrow(InternalException e) const;
    [[noreturn]] void logErrorAndThrow(int code, std::string a1 = {}, std::string a2 = {},
                                       std::string a3 = {}, std::string a4 = {},
                                       std::string a5 = {}) const;

    void queueAsyncError(const InternalException& e);
    void queueAsyncError(int code, std::string a1 = {}, std::string a2 = {},
                         std::string a3 = {}, std::string a4 = {}, std::string a5 = {});
    void queueWarning(const InternalException& e);
    void queueWarning(int code, std::string a1 = {}, std::string a2 = {},
                      std::string a3 = {}, std::string a4 = {}, std::string a5 = {});

    // 0, or throws 0x80044011 while an asynchronous error waits; the queue
    // is left as it is and no call-log line is written.
    int flush();

    // Hands out and removes the oldest warning, else the oldest error, else
    // gives 0 and "Success".
    void deQueue(int& code, std::string& message);
    // Whether a warning or an error waits to be handed out.
    bool hasQueued();

    void clearErrors();

    // Adds a driver's own row to the inherent table; an existing row wins.
    void addIVISpecificDriverMessage(int code, std::string text);

    void populateIVIInherentMessages();
    void populateExceptionMaps();

    const std::map<int, std::string>& inherentMessages() const { return inherentMessages_; }
    const std::map<int, std::string>& driverMessages() const { return driverMessages_; }

private:
    void enqueue(std::deque<Wardline::LUMOException>& queue, const InternalException& e);
    // The code's text in the inherent or the driver table; null for none.
    const std::string* textOf(int code) const;

    std::mutex mutex_;
    std::deque<Wardline::LUMOException> asyncErrors_;
    // Whether asyncErrors_ holds anything; written under the mutex with
    // every change of the queue, read without it by flush(), which every
    // operation calls and which nearly always finds the queue empty.
    std::atomic<bool> asyncErrorsQueued_{false};
    std::deque<Wardline::LUMOException> warnings_;
    FunctionLogger* callLog_;
    std::map<int, std::string> inherentMessages_;
    std::map<int, std::string> driverMessages_;
};
