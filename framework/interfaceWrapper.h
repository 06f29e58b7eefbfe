#pragma once

#include "framework/LUMOException.h"
#include "framework/errorCodes.h"
#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/impInherent.h"
#include "framework/internalException.h"

#include <string>
#include <utility>

// The frame of one public operation: call line, initialized check, body,
// mapping of what escapes the body to an error code, raise through the
// error manager (error line in the call log, Wardline::LUMOException), and on
// success the error manager's flush(), which reports errors that worker
// threads queued meanwhile.
//
//   return CallFrame::property(self, "put_Output", "Output")
//       .parameter("val", value)
//       .run([&] { ...body... });
//
// Variants: plain (unsupported features read "Operation Not Supported"),
// property P and method M (they report P or M, also for a transfer whose
// only failure is 404 or 405). Modifiers: withoutInitializedCheck,
// without404Rule, parameters, and the endings run (flush), runEndingInZero
// and runValue (the body's value, no flush).
//
// Mapping, first match wins: pilk::CheckTransfer 0x80047001 (thrown at once,
// no call-log line); pilk::EmptyTransfer the variant's report; other
// pilk::BadTransfer 0x80044001 with its text; pilk::BadAccess 0x80044000
// with its text; LUMOStreamException its own code with its message. An
// InternalException is raised as it is and a Wardline::LUMOException passes
// untouched. Any other standard exception (a range error, bad_alloc, ...)
// becomes 0x80044000 with its text, so that a host catching only
// Wardline::LUMOException sees every failure.
class CallFrame
{
public:
    static CallFrame plain(ImpLumoInherent* owner, const char* operation)
    {
        return CallFrame(owner, operation, Report::none, std::string());
    }
    static CallFrame property(ImpLumoInherent* owner, const char* operation, std::string property)
    {
        return CallFrame(owner, operation, Report::property, std::move(property));
    }
    static CallFrame method(ImpLumoInherent* owner, const char* operation, std::string method)
    {
        return CallFrame(owner, operation, Report::method, std::move(method));
    }
    // The same with a name that outlives the frame (a literal): the name is
    // copied only when a report needs it, not on every call.
    static CallFrame property(ImpLumoInherent* owner, const char* operation, const char* property)
    {
        return CallFrame(owner, operation, Report::property, property);
    }
    static CallFrame method(ImpLumoInherent* owner, const char* operation, const char* method)
    {
        return CallFrame(owner, operation, Report::method, method);
    }

    CallFrame& withoutInitializedCheck()
    {
        checkInitialized_ = false;
        return *this;
    }
    CallFrame& without404Rule()
    {
        rule404_ = false;
        return *this;
    }
    // Adds "name = value" to the next call line (booleans as true/false).
    template <typename T>
    CallFrame& parameter(const std::string& name, const T& value)
    {
        owner_->logger.Parameter(name, value);
        return *this;
    }

    template <typename Body>
    int run(Body&& body)
    {
        execute(body);
        return owner_->errorManager.flush();
    }
    template <typename Body>
    int runEndingInZero(Body&& body)
    {
        execute(body);
        return 0;
    }
    template <typename Body>
    auto runValue(Body&& body) -> decltype(body())
    {
        return execute(body);
    }

    // Translates the exception being handled; call only inside a catch
    // block. Throws InternalException for what the error manager must raise,
    // Wardline::LUMOException for 0x80047001, and rethrows what passes
    // through. Exposed for Initialize and Close, which frame themselves.
    [[noreturn]] void mapCurrentException() const;

private:
    enum class Report { none, property, method };

    CallFrame(ImpLumoInherent* owner, const char* operation, Report report, std::string feature)
        : owner_(owner), operation_(operation), report_(report), feature_(std::move(feature)),
          rule404_(report != Report::none)
    {
    }
    CallFrame(ImpLumoInherent* owner, const char* operation, Report report, const char* feature)
        : owner_(owner), operation_(operation), report_(report), featureName_(feature),
          rule404_(report != Report::none)
    {
    }

    template <typename Body>
    auto execute(Body& body) -> decltype(body())
    {
        owner_->logger.Log(operation_);
        try {
            if (checkInitialized_ && !owner_->state->initialized)
                owner_->errorManager.raise(tamberCodes::kNotInitialized);
            try {
                return body();
            } catch (...) {
                mapCurrentException();
            }
        } catch (const InternalException& e) {
            owner_->errorManager.logErrorAndThrow(e);
        }
    }

    [[noreturn]] void raiseUnsupported() const;

    ImpLumoInherent* owner_;
    const char* operation_;
    Report report_;
    // The reported name: featureName_ when the frame was given a pointer,
    // else feature_.
    std::string feature_;
    const char* featureName_ = nullptr;
    bool checkInitialized_ = true;
    bool rule404_;
};

// The log-only form: call line and body, no check, no mapping, returns 0.
template <typename Body>
int logOnlyCall(ImpLumoInherent* owner, const char* operation, Body&& body)
{
    owner->logger.Log(operation);
    body();
    return 0;
}
