#pragma once

#include "framework/lumoInherent.h"
#include "values/pilk.h"

#include <deque>
#include <string>

struct json_t;

class ImpLumoInherent;

// The framework's identity capability. A driver derives from it and supplies
// its description, identifier and supported models; it may replace any other
// producer and the three instrument queries.
class ImpLumoInherentCapabilityIdentity : public lumoInherentCapabilityIdentity
{
public:
    explicit ImpLumoInherentCapabilityIdentity(ImpLumoInherent* owner);
    ~ImpLumoInherentCapabilityIdentity() override;

    int get_Description(std::string& value) override;
    int get_Revision(std::string& value) override;
    int get_Vendor(std::string& value) override;
    int get_GroupCapabilities(std::string& value) override;
    int get_Identifier(std::string& value) override;
    int get_InstrumentFirmwareRevision(std::string& value) override;
    int get_InstrumentManufacturer(std::string& value) override;
    int get_InstrumentModel(std::string& value) override;
    int get_SpecificationMajorVersion(int& value) override;
    int get_SpecificationMinorVersion(int& value) override;
    int get_SupportedInstrumentModels(std::string& value) override;

    // What a query answers for a card it cannot ask.
    static constexpr const char* kCannotQueryText = "Cannot query from instrument";

protected:
    virtual std::string getDescription() = 0;
    virtual std::string getSupportedInstruments() = 0;
    virtual std::string getIdentifier() = 0;
    virtual std::string getRevision();
    virtual std::string getVendor();
    virtual std::string getGroupCapabilities();
    virtual int getSpecMajorVersion();
    virtual int getSpecMinorVersion();

    // The framework's instrument query: the one card's answer for path
    // ("version", "vendor", "model") below its "common/" directory.
    std::string queryInstrument(const std::string& path);

    ImpLumoInherent* owner;
};

// The per-card result text: the text of one JSON object with a member per
// card, named by the card's id (chassis * 100 + slot) in decimal, members in
// the order added, written on one line. The driver's identity, hardware
// revision and self-test queries answer in it.
namespace perCardText {

// The member name of a card path: its card id in decimal.
std::string memberName(ImpLumoInherent* owner, const std::string& cardPath);

// Adds one string member per value of a group read over the pilk cards: the
// k-th value belongs to the k-th card path. More values than card paths, or
// a value that is not a text, raise InternalException 0x80044050.
void addGroupValues(ImpLumoInherent* owner, json_t* object, const std::deque<pilk::Object>& values);

} // namespace perCardText
