#pragma once

// The driver's identity: its constant texts, and the cards' manufacturer,
// model and firmware revision as one per-card result text.

#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"
#include "framework/impInherentIdentity.h"

#include <cstddef>
#include <functional>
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

// Hands a ZKP card's reply texts (card path, first text, second text) over.
using ZkpTextsAnswered = std::function<void(const std::string&, const ZkpReplyArray<char>&,
                                            const ZkpReplyArray<char>&)>;

// One ZKP text query per ZKP card of the card list, every card asked; node
// gives a card's node. The reply holds the status and one text, or two when
// twoTexts (the second stays empty otherwise). A card whose reply came in
// whole hands its texts to `answered`; the code of the last failing card (0
// when none failed; the last error's when any card gave one) is returned.
int queryZkpCardTexts(ImpLumoInherent* owner, const zkwire::Operation& query, bool twoTexts,
                      const std::function<int(const std::string&)>& node,
                      const ZkpTextsAnswered& answered);
