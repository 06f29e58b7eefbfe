// Arbitrary card words through the packetizer, the packet handlers and the
// assemblers to digitizer, DIO and tachometer clients, read in every form
// with arbitrary capacities. The stream id of each packet is mapped onto
// the streams the card has (or one it does not), so that the words reach
// the handlers. Only the streaming failures may leave a call; no read may
// write past a capacity it was given.
//
// Input layout: the first byte seeds the block sizes and capacities, the
// rest is the stream of big-endian words (a partial last word is dropped).
#include "fuzzChoices.h"
#include "framework/errorManager.h"
#include "streaming/cardIOManager.h"
#include "streaming/clientQueue.h"
#include "streaming/packetAssembler.h"
#include "streaming/packetizer.h"
#include "streaming/streamExceptions.h"
#include "streaming/streamManager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The channel fills the low byte and the other bits are fixed, so streamOf(10) is 0x0001030A and
// streamOf(0, true) is 0x80010300. The filters further down pick entries of kStreams by position,
// so reordering that array changes which client gets which packets.
constexpr std::uint32_t streamOf(unsigned channel, bool dio = false) {
    return channel | 3u << 8 | 1u << 16 | (dio ? 0x80000000u : 0u);
}

// The card's streams, and one of another card.
constexpr std::uint32_t kStreams[] = {streamOf(0), streamOf(1),        streamOf(2),
                                      streamOf(10), streamOf(0, true), 0x00020501u};

// Any other code aborts the run. A new exception code that may legally leave a push or a read has
// to be added here first.
void allowed(const LUMOStreamException& e) {
    if (e.code != streamCodes::kInvalidFrame && e.code != streamCodes::kInternalError &&
        e.code != streamCodes::kFifoOverflow && e.code != streamCodes::kOutOfMemory)
        std::abort();
}

// The swap is its own inverse, so the same call turns a wire word into a host value and a host
// value back into wire order.
std::uint32_t swapped(std::uint32_t w) { return __builtin_bswap32(w); }

// Each packet's stream id word replaced by one of kStreams, walking the
// headers as the packetizer will.
void mapStreams(std::vector<std::uint32_t>& wire) {
    // Counts words, not bytes, and stands on a packet header at the top of each pass.
    std::size_t p = 0;
    while (p < wire.size()) {
        const unsigned size = swapped(wire[p]) & 0xFFFFu;
        // A size of 0 would keep p in place forever, and a size of 1 has no stream id word. The
        // words from here on stay as the input gave them.
        if (size < 2)
            return;
        // The header may be the last word of the input. Otherwise the old id picks the new one by
        // remainder: a word of 7 gives 7 % 6 = 1, hence streamOf(1).
        if (p + 1 < wire.size())
            wire[p + 1] = swapped(kStreams[swapped(wire[p + 1]) % 6]);
        // A packet may claim more words than are left; p then passes the end and the loop stops.
        p += size;
    }
}

// The value is exact in a double, so a plain comparison finds an element that was never written.
const double kCanary = -12345.0;

// Elements before `from` lie within the capacity and may hold anything. A NaN written behind it is
// noticed too, since it compares unequal to the canary.
bool untouched(const std::vector<double>& v, unsigned from) {
    return std::all_of(v.begin() + from, v.end(), [](double d) { return d == kCanary; });
}

void readDigitizer(DigitizerClient& client, Choices& c) {
    const unsigned samples = c.next(40), stamps = c.next(6), texts = c.next(80), cjc = c.next(4);
    // Each buffer is four elements longer than the capacity passed to the client, so a small
    // overrun lands in memory that the check below can inspect.
    std::vector<double> s(samples + 4, kCanary), sec(stamps + 4, kCanary), frac(stamps + 4, kCanary),
        cv(cjc + 4, kCanary), cs(cjc + 4, kCanary), cf(cjc + 4, kCanary);
    std::vector<char> names(texts + 4, 'z'), meta(texts + 4, 'z'), cjcNames(texts + 4, 'z');
    // These go in as capacities and are compared with the same limits after the call, so a count
    // that has grown past its capacity aborts.
    unsigned ns = texts, sc = samples, secc = stamps, fc = stamps, ms = texts, cns = texts,
             cc = cjc, csc = cjc, cfc = cjc;
    if (c.next(2))
        client.read_records(c.next(4), names.data(), ns, s.data(), sc, sec.data(), secc,
                            frac.data(), fc, meta.data(), ms);
    else
        client.read_records_with_cjc(c.next(4), names.data(), ns, s.data(), sc, sec.data(), secc,
                                     frac.data(), fc, meta.data(), ms, cjcNames.data(), cns,
                                     cv.data(), cc, cs.data(), csc, cf.data(), cfc);
    // The plain read leaves the cjc buffers and counts alone, so their checks hold on either
    // branch. In the text buffers, index `texts` is the first byte past the capacity.
    if (!untouched(s, samples) || !untouched(sec, stamps) || !untouched(frac, stamps) ||
        !untouched(cv, cjc) || !untouched(cs, cjc) || !untouched(cf, cjc) || sc > samples ||
        secc > stamps || fc > stamps || cc > cjc || ns > texts || ms > texts || cns > texts ||
        names[texts] != 'z' || meta[texts] != 'z' || cjcNames[texts] != 'z')
        std::abort();
}

// The containers start with leftovers on purpose: a read has to cope with strings and vectors that
// are not empty.
void readVectors(DigitizerClient& digitizer, DioClient& dio, Choices& c) {
    std::string names = "x", metadata = "y", cjcNames;
    std::vector<double> samples(c.next(8), 1.0), seconds(c.next(4), 2.0), fractions, values,
        cjcSeconds, cjcFractions;
    if (c.next(2))
        digitizer.read_records_with_cjc(c.next(4), names, samples, seconds, fractions, metadata,
                                        cjcNames, values, cjcSeconds, cjcFractions);
    else
        digitizer.read_records(c.next(4), names, samples, seconds, fractions, metadata);
    // Seconds may start with old values while fractions starts empty, so a read that touches
    // neither passes. Once fractions has entries the sizes must match: two old seconds kept in
    // front of three new ones would give 5 against 3 and abort.
    if (seconds.size() != fractions.size() && !fractions.empty())
        std::abort();
    dio.read_records(c.next(4), names, samples, seconds, fractions, metadata);
    std::vector<char> text(16, 'z');
    std::vector<double> few(4, kCanary);
    // One array serves three outputs: doubles 0 and 1, then 2, then 3. The text is shared the same
    // way, bytes 0 to 7 and 8 to 15, so an overrun of one part runs into the next.
    dio.read_records(c.next(4), text.data(), 8, few.data(), 2, few.data() + 2, 1, few.data() + 3,
                     1, text.data() + 8, 8);
    // Byte 15 is the last one inside the second text's capacity: it is either untouched or the
    // terminator, never a character of the text.
    if (text[8 + 7] != 'z' && text[8 + 7] != '\0')
        std::abort();
}

void readTach(TachClient& tach, Choices& c) {
    // The two lengths are chosen separately, so each vector is checked against its own starting
    // size. The read must append: with 2 old values and n = 3, the vector ends with 5.
    std::vector<double> values(c.next(3), 5.0), times(c.next(3), 6.0);
    const std::size_t before = values.size(), beforeTimes = times.size();
    const unsigned max = c.next(10);
    const int n = tach.read_tach(max, values, times);
    if (n < 0 || static_cast<unsigned>(n) > max || values.size() != before + n ||
        times.size() != beforeTimes + n)
        std::abort();
    tach.check_fifo_overflow();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    Choices choices(data[0]);
    // Rounds down to whole words: 11 bytes of input leave 10 after the seed, which make 2 words
    // and drop 2 bytes.
    std::vector<std::uint32_t> wire((size - 1) / 4);
    if (!wire.empty())
        std::memcpy(wire.data(), data + 1, wire.size() * 4);
    // Has to run before the loop below, which copies its blocks out of `wire`.
    mapStreams(wire);

    ErrorManagerKR errors(nullptr);
    StreamManager streams(errors, nullptr);
    AssemblerManager assemblers(nullptr);
    Packetizer packetizer(103, streams.raw_data_flag, assemblers, errors);
    // The last entry is left out, so packets mapped to 0x00020501 arrive with no handler set up
    // and no stream enabled for them.
    std::vector<int> ids(std::begin(kStreams), std::end(kStreams) - 1);
    packetizer.init_packet_handlers(ids);
    std::set<stream_id_t> enabled;
    for (int id : ids)
        enabled.insert(stream_id_t(id));
    assemblers.set_enabled_stream_ids(enabled);

    boost::intrusive_ptr<DigitizerClient> digitizer(new DigitizerClient(&errors, &streams));
    boost::intrusive_ptr<DigitizerClient> vectors(new DigitizerClient(&errors, &streams));
    boost::intrusive_ptr<DioClient> dio(new DioClient(&errors, &streams));
    boost::intrusive_ptr<TachClient> tach(new TachClient(&errors, &streams));
    // The list needs one element type, hence the casts to the common base.
    for (BaseClient* client : {static_cast<BaseClient*>(digitizer.get()),
                               static_cast<BaseClient*>(vectors.get()),
                               static_cast<BaseClient*>(dio.get()),
                               static_cast<BaseClient*>(tach.get())})
        assemblers.create_assembler(client);
    // Both digitizer clients take the same three streams; one is read only through raw pointers,
    // the other only into vectors.
    for (DigitizerClient* d : {digitizer.get(), vectors.get()}) {
        d->set_packet_filter(std::set<stream_id_t>{stream_id_t(kStreams[0]),
                                                   stream_id_t(kStreams[1]),
                                                   stream_id_t(kStreams[2])});
        d->set_optional_stream_ids(std::set<stream_id_t>{stream_id_t(kStreams[0])});
    }
    dio->set_packet_filter(std::set<stream_id_t>{stream_id_t(kStreams[4])});
    tach->set_packet_filter(std::set<stream_id_t>{stream_id_t(kStreams[3])});

    CardBuffer pool(64, 4);
    std::size_t pos = 0;
    while (pos < wire.size()) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        // At least one word per block, so the loop always advances, and never more than is left.
        // Packets may therefore begin and end anywhere in a block.
        const unsigned n = static_cast<unsigned>(
            std::min<std::size_t>(1 + choices.next(64), wire.size() - pos));
        std::memcpy(block->data, wire.data() + pos, n * 4);
        // Moves on before the push, so a block that is refused is not offered again.
        pos += n;
        try {
            packetizer.push_block(block, n);
        } catch (const LUMOStreamException& e) {
            allowed(e);
            // The rest of the refused block is skipped, so the next one may start in the middle of
            // a packet and its words are then taken as they come.
            packetizer.reset();
        }
        // A separate try, so a failed read does not end the run and a read can still follow a
        // refused block.
        try {
            switch (choices.next(4)) {
            case 0:
                readDigitizer(*digitizer, choices);
                break;
            case 1:
                readVectors(*vectors, *dio, choices);
                break;
            case 2:
                readTach(*tach, choices);
                break;
            // No read this round, so packets can pile up over several blocks before a client is
            // asked for them.
            default:
                break;
            }
        } catch (const LUMOStreamException& e) {
            allowed(e);
        }
    }
    return 0;
}
