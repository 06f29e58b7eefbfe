/*
 * Turns codes and arguments into messages and delivers them in two ways: at once, as a
 * LUMOException thrown after a line in the call log, or later, through two bounded queues for
 * errors and warnings. deQueue takes queued entries out one by one, while flush throws a single
 * general error as long as errors wait. One mutex guards both queues. The atomic
 * asyncErrorsQueued_ mirrors whether the error queue holds anything and is updated under that
 * mutex, so flush can answer the empty case without locking.
 */
#include "framework/errorManager.h"

#include "connections/zkp/zkErrorCodesMapping.h"
#include "connections/zkp/zkErrorTables.h"
#include "framework/errorCodes.h"
#include "framework/functionLogging.h"

#include <cstring>
#include <utility>

namespace {

// Length of an argument as a C string: an embedded NUL ends it, exactly as
// a "%s" conversion would read it.
std::size_t cLength(const std::string& s)
{
    return std::strlen(s.c_str());
}

} // namespace

ErrorManagerKR::ErrorManagerKR(FunctionLogger* callLog)
    : callLog_(callLog)
{
    clearErrors();
    populateExceptionMaps();
}

ErrorManagerKR::~ErrorManagerKR()
{
    clearErrors();
    inherentMessages_.clear();
    driverMessages_.clear();
}

// An empty text counts as no text, so the search goes on to the driver table. The result points
// into the table and holds only while that entry stays there.
const std::string* ErrorManagerKR::textOf(int code) const
{
    auto it = inherentMessages_.find(code);
    if (it != inherentMessages_.end() && !it->second.empty())
        return &it->second;
    it = driverMessages_.find(code);
    if (it != driverMessages_.end() && !it->second.empty())
        return &it->second;
    return nullptr;
}

std::string ErrorManagerKR::errorToString(int code) const
{
    if (const std::string* text = textOf(code))
        return *text;
    const char* text = zkErrorToString(code);
    return text != nullptr ? std::string(text) : std::string(ZK_UNDEFINED_ERROR_TEXT);
}

// The ZKP lookup may answer an unknown code with its general "undefined" text instead of null, so
// that text has to be told apart from a real one.
bool ErrorManagerKR::knowsCode(int code) const
{
    if (textOf(code) != nullptr)
        return true;
    const char* text = zkErrorToString(code);
    return text != nullptr && std::strcmp(text, ZK_UNDEFINED_ERROR_TEXT) != 0;
}

std::string ErrorManagerKR::populateErrorString(int code, std::string a1, std::string a2,
                                                std::string a3, std::string a4,
                                                std::string a5) const
{
    const std::string format = errorToString(code);
    const std::string* args[] = {&a1, &a2, &a3, &a4, &a5};

    // The texts hold only "%s" conversions (and possibly "%%"), so the
    // substitution is done here by hand: whatever an argument holds, a card's
    // or a host's text is copied, never read as a format.
    std::string out;
    // An upper bound of the result, since a placeholder gives way to at most its whole argument:
    // the appends below never reallocate.
    out.reserve(format.size() + a1.size() + a2.size() + a3.size() + a4.size() + a5.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 's') {
                // A sixth "%s" has no argument left and is dropped from the message.
                if (next < 5) {
                    const std::string& arg = *args[next];
                    out.append(arg.data(), cLength(arg));
                }
                ++next;
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
        }
        // A lone "%" at the end, or one before any other letter, is kept as it stands.
        out.push_back(c);
    }
    return out;
}

void ErrorManagerKR::logErrorAndThrow(InternalException e) const
{
    try {
        if (callLog_ != nullptr) {
            callLog_->writeToFile(std::string(e.code < 0 ? "Error:  " : "Warning:  ") + e.message);
            callLog_->flushBuffer();
        }
    } catch (const InternalException&) {
        // If the log itself fails, the caller still gets an exception, but it carries
        // kInternalError; the first error survives only as the number in the text.
        throw Wardline::LUMOException(
            tamberCodes::kInternalError,
            "An error occurred while processing another error. The error being processed had error code " +
                std::to_string(e.code) + "\n");
    }
    throw Wardline::LUMOException(e.code, std::move(e.message));
}

void ErrorManagerKR::logErrorAndThrow(int code, std::string a1, std::string a2, std::string a3,
                                      std::string a4, std::string a5) const
{
    logErrorAndThrow(InternalException(
        code, populateErrorString(code, std::move(a1), std::move(a2), std::move(a3),
                                  std::move(a4), std::move(a5))));
}

void ErrorManagerKR::enqueue(std::deque<Wardline::LUMOException>& queue,
                             const InternalException& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A full queue drops the new entry and keeps the oldest, which are nearest to the first cause.
    // Nothing has changed then, so the flag can stay as it is.
    if (queue.size() >= kQueueLimit)
        return;
    queue.emplace_back(e.code, e.message);
    asyncErrorsQueued_.store(!asyncErrors_.empty(), std::memory_order_release);
}

void ErrorManagerKR::queueAsyncError(const InternalException& e)
{
    enqueue(asyncErrors_, e);
}

void ErrorManagerKR::queueAsyncError(int code, std::string a1, std::string a2, std::string a3,
                                     std::string a4, std::string a5)
{
    // Formatted before the lock is taken.
    queueAsyncError(InternalException(
        code, populateErrorString(code, std::move(a1), std::move(a2), std::move(a3),
                                  std::move(a4), std::move(a5))));
}

void ErrorManagerKR::queueWarning(const InternalException& e)
{
    enqueue(warnings_, e);
}

void ErrorManagerKR::queueWarning(int code, std::string a1, std::string a2, std::string a3,
                                  std::string a4, std::string a5)
{
    queueWarning(InternalException(
        code, populateErrorString(code, std::move(a1), std::move(a2), std::move(a3),
                                  std::move(a4), std::move(a5))));
}

int ErrorManagerKR::flush()
{
    // Only errors set the flag; waiting warnings never make flush throw.
    if (!asyncErrorsQueued_.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have drained the queue between the flag's load and the lock.
    if (asyncErrors_.empty())
        return 0;
    // The queued errors stay where they are, so each further call throws again until deQueue or
    // clearErrors has emptied the error queue.
    throw Wardline::LUMOException(tamberCodes::kThreadErrorsQueued,
                                  populateErrorString(tamberCodes::kThreadErrorsQueued));
}

bool ErrorManagerKR::hasQueued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !warnings_.empty() || !asyncErrors_.empty();
}

void ErrorManagerKR::deQueue(int& code, std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Wardline::LUMOException>* queue = nullptr;
    // Warnings go first, even when an error was queued before them.
    if (!warnings_.empty())
        queue = &warnings_;
    else if (!asyncErrors_.empty())
        queue = &asyncErrors_;
    if (queue == nullptr) {
        // An empty queue is no failure: it reads as code 0 with the text "Success", which tells a
        // draining loop to stop.
        code = tamberCodes::kSuccess;
        message = populateErrorString(tamberCodes::kSuccess);
        return;
    }
    code = queue->front().code;
    // The text is moved out before pop_front destroys its entry.
    message = std::move(queue->front().message);
    queue->pop_front();
    // Taking the last error clears the flag, and flush stops throwing.
    asyncErrorsQueued_.store(!asyncErrors_.empty(), std::memory_order_release);
}

void ErrorManagerKR::clearErrors()
{
    std::lock_guard<std::mutex> lock(mutex_);
    asyncErrors_.clear();
    warnings_.clear();
    asyncErrorsQueued_.store(false, std::memory_order_release);
}

void ErrorManagerKR::addIVISpecificDriverMessage(int code, std::string text)
{
    // emplace leaves an existing entry alone, so a code already in the inherent table keeps its
    // text. A code known only to the driver table gets the new text, as the inherent table is
    // searched first.
    inherentMessages_.emplace(code, std::move(text));
}
