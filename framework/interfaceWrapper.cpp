#include "framework/interfaceWrapper.h"

#include "streaming/streamExceptions.h"
#include "values/client.h"

#include <exception>

void CallFrame::raiseUnsupported() const
{
    const std::string feature = featureName_ != nullptr ? std::string(featureName_) : feature_;
    switch (report_) {
    case Report::property:
        owner_->errorManager.raise(tamberCodes::kPropertyNotSupported, feature);
    case Report::method:
        owner_->errorManager.raise(tamberCodes::kMethodNotSupported, feature);
    case Report::none:
        break;
    }
    owner_->errorManager.raise(tamberCodes::kInternalError, "Operation Not Supported");
}

void CallFrame::mapCurrentException() const
{
    try {
        throw;
    } catch (const pilk::CheckTransfer&) {
        // The card has queued errors of its own: the host is told to ask the
        // error query, and the call log gets no line for it.
        throw Wardline::LUMOException(
            tamberCodes::kInstrumentError,
            owner_->errorManager.populateErrorString(tamberCodes::kInstrumentError));
    } catch (const pilk::EmptyTransfer&) {
        raiseUnsupported();
    } catch (const pilk::BadTransfer& e) {
        // Only a lone 404 or 405 means the card lacks the feature; with
        // further codes something else went wrong as well.
        if (rule404_ && e.codes.size() == 1 &&
            (*e.codes.begin() == 404 || *e.codes.begin() == 405))
            raiseUnsupported();
        owner_->errorManager.raise(tamberCodes::kNetworkError, e.what());
    } catch (const pilk::BadAccess& e) {
        owner_->errorManager.raise(tamberCodes::kInternalError, e.what());
    } catch (const LUMOStreamException& e) {
        owner_->errorManager.raise(e.code, e.message);
    } catch (const InternalException&) {
        throw;
    } catch (const Wardline::LUMOException&) {
        throw;
    } catch (const std::exception& e) {
        owner_->errorManager.raise(tamberCodes::kInternalError, e.what());
    }
}
