#pragma once

// The driver's identity: its constant texts, and the cards' manufacturer,
// model and firmware revision as one per-card result text.

#include "connections/zkp/op.h"
#include "framework/impInherentIdentity.h"

#include <cstddef>

#include <string>

class ImpTamberIdentity : public ImpLumoInherentCapabilityIdentity
{
public:
    explicit ImpTamberIdentity(ImpLumoInherent* owner);
    ~ImpTamberIdentity() override;

    int get_InstrumentFirmwareRevision(std::string& value) override;
    int get_InstrumentManufacturer(std::string& value) override;
    int get_InstrumentModel(std::string& value) override;

protected:
    std::string getDescription() override;
    std::string getSupportedInstruments() override;
    std::string getIdentifier() override;
    std::string getRevision() override;
};

// An array a ZKP reply hands over: the library allocates it while it reads
// the reply (count and pointer start empty) and it is freed here. Card texts
// are read up to their first zero, never past the count the card sent.
template <typename T> struct ZkpReplyArray
{
    ZkpReplyArray() = default;
    ZkpReplyArray(const ZkpReplyArray&) = delete;
    ZkpReplyArray& operator=(const ZkpReplyArray&) = delete;
    ~ZkpReplyArray()
    {
        if (data)
            zkFree(data);
    }

    bool present() const { return data != nullptr; }
    std::string text() const
    {
        if (!data || count <= 0)
            return std::string();
        const char* bytes = reinterpret_cast<const char*>(data);
        std::size_t n = 0;
        while (n < static_cast<std::size_t>(count) && bytes[n] != '\0')
            ++n;
        return std::string(bytes, n);
    }

    int count = 0;
    T* data = nullptr;
};
