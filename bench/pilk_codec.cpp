// Encode and decode throughput of the pilk encoding beside msgpack-c, on the
// same data in the same run. The table at the end gives, per case, the
// msgpack time divided by the pilk time: above 1 means pilk is faster.
//
// Data: 1 M random 64-bit integers in an array, 1 M random reals in an
// array, 10 k short strings (4 to 16 bytes) in an array, and one object of
// 20 mixed members. pilk encodes from and decodes into pilk::Object with a
// writer and a reader that are re-armed with init for every round; msgpack
// packs from plain C++ containers with msgpack_packer into a reused
// msgpack_sbuffer, and unpacks with msgpack_unpack_next into a
// msgpack_unpacked (zone allocated, strings referenced in place).
#include "bench/caseTimes.h"
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A xorshift generator with a fixed seed, so each run measures the same data. The state must not
// be zero: shifts and exclusive-ors would then yield zero forever.
struct Rng {
    std::uint64_t s = 0x2545F4914F6CDD1DULL;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Carries a field for each kind, but only the one that kind selects is encoded. The Data
// constructor and msgpackPack both switch on kind and must agree, or the two libraries would be
// given different objects.
struct Member {
    std::string name;
    int kind;  // 0 integer, 1 real, 2 boolean, 3 string, 4 array of integers
    long long integer;
    double real;
    bool boolean;
    std::string text;
    std::vector<long long> list;
};

// Holds each data set twice, as plain containers for msgpack and as a pilk::Object copied from
// them. All values come from one generator in sequence, so adding or removing a draw changes
// everything generated after it.
struct Data {
    std::vector<long long> integers;
    std::vector<double> reals;
    std::vector<std::string> strings;
    std::vector<Member> members;
    pilk::Object integersValue, realsValue, stringsValue, mixedValue;

    Data() {
        Rng rng;
        integers.resize(1000000);
        for (auto& v : integers)
            v = static_cast<long long>(rng.next());
        reals.resize(1000000);
        // The signed cast gives both signs, and the division brings the values to within about
        // 3.07e9 either side of zero, mostly with a fractional part.
        for (auto& v : reals)
            v = static_cast<double>(static_cast<long long>(rng.next())) / 3.0e9;
        strings.resize(10000);
        for (auto& s : strings) {
            // The remainder is 0 to 12, which gives lengths of 4 to 16.
            s.resize(4 + rng.next() % 13);
            for (auto& c : s)
                c = static_cast<char>('a' + rng.next() % 26);
        }
        for (int i = 0; i < 20; ++i) {
            Member m;
            // Starting at 100 keeps all the names at nine characters, member100 to member119.
            m.name = "member" + std::to_string(100 + i);
            // Twenty members over five kinds gives four of each.
            m.kind = i % 5;
            m.integer = static_cast<long long>(rng.next() % 100000);
            m.real = static_cast<double>(rng.next() % 100000) / 7.0;
            m.boolean = rng.next() % 2 == 0;
            m.text = "CH" + std::to_string(i) + "/resistance";
            for (int k = 0; k < 4; ++k)
                m.list.push_back(static_cast<long long>(rng.next() % 1000));
            members.push_back(m);
        }

        integersValue.length(static_cast<unsigned>(integers.size()));
        for (unsigned i = 0; i < integers.size(); ++i)
            integersValue[i] = pilk::Object(integers[i]);
        realsValue.length(static_cast<unsigned>(reals.size()));
        for (unsigned i = 0; i < reals.size(); ++i)
            realsValue[i] = pilk::Object(reals[i]);
        stringsValue.length(static_cast<unsigned>(strings.size()));
        for (unsigned i = 0; i < strings.size(); ++i)
            stringsValue[i] = pilk::Object(strings[i]);
        for (auto const& m : members) {
            // A reference to the entry inside mixedValue, so the assignments below fill the object
            // in place.
            pilk::Object& v = mixedValue[m.name];
            switch (m.kind) {
            case 0:
                v = pilk::Object(m.integer);
                break;
            case 1:
                v = pilk::Object(m.real);
                break;
            case 2:
                v = pilk::Object(m.boolean);
                break;
            case 3:
                v = pilk::Object(m.text);
                break;
            default:
                for (unsigned k = 0; k < m.list.size(); ++k)
                    v[k] = pilk::Object(m.list[k]);
                break;
            }
        }
    }
};

// Built on the first call and shared from then on. main makes that call before any benchmark runs,
// as filling two million numbers would otherwise land in the first one.
Data& data() {
    static Data d;
    return d;
}

// These values index caseName, so both lists must keep the same order.
enum Case { Integers, Reals, Strings, Mixed };
const char* caseName[] = {"1M integers", "1M reals", "10k strings", "20-member object"};

// Returns a reference into the shared data, so a caller neither copies nor owns the value.
pilk::Object const& pilkValue(Case c) {
    Data& d = data();
    switch (c) {
    case Integers:
        return d.integersValue;
    case Reals:
        return d.realsValue;
    case Strings:
        return d.stringsValue;
    default:
        return d.mixedValue;
    }
}

// Writes the whole case as one top-level msgpack object. A header announces the count and the
// packer does not check it, so each loop must write exactly that many elements, or name and value
// pairs for the map. The 20-member object is a map header of 20 followed by 20 such pairs.
void msgpackPack(Case c, msgpack_packer* pk) {
    Data& d = data();
    switch (c) {
    case Integers:
        msgpack_pack_array(pk, d.integers.size());
        for (long long v : d.integers)
            msgpack_pack_int64(pk, v);
        break;
    case Reals:
        msgpack_pack_array(pk, d.reals.size());
        for (double v : d.reals)
            msgpack_pack_double(pk, v);
        break;
    case Strings:
        msgpack_pack_array(pk, d.strings.size());
        for (auto const& s : d.strings) {
            // A string goes out in two calls, its length and then its bytes; the two sizes must
            // agree or the decoder loses its place.
            msgpack_pack_str(pk, s.size());
            msgpack_pack_str_body(pk, s.data(), s.size());
        }
        break;
    case Mixed:
        msgpack_pack_map(pk, d.members.size());
        for (auto const& m : d.members) {
            msgpack_pack_str(pk, m.name.size());
            msgpack_pack_str_body(pk, m.name.data(), m.name.size());
            switch (m.kind) {
            case 0:
                msgpack_pack_int64(pk, m.integer);
                break;
            case 1:
                msgpack_pack_double(pk, m.real);
                break;
            case 2:
                if (m.boolean)
                    msgpack_pack_true(pk);
                else
                    msgpack_pack_false(pk);
                break;
            case 3:
                msgpack_pack_str(pk, m.text.size());
                msgpack_pack_str_body(pk, m.text.data(), m.text.size());
                break;
            default:
                msgpack_pack_array(pk, m.list.size());
                for (long long v : m.list)
                    msgpack_pack_int64(pk, v);
                break;
            }
        }
        break;
    }
}

// Drains the writer in pieces of up to 64 KiB until it reports done. A store that returns zero or
// less ends the loop early and leaves the result short, which the round trip check in decodePilk
// would report.
std::string pilkBytes(Case c) {
    pilk::Serialize writer(pilkValue(c));
    std::string out;
    char buffer[65536];
    while (!writer.done()) {
        int n = writer.store(buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string msgpackBytes(Case c) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpackPack(c, &pk);
    // Copied out before the destroy below, which frees the memory sb.data points to.
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

// The counts must follow the sizes set in Data. The mixed object counts as its 20 members; the
// elements of its lists are not counted.
std::size_t itemsOf(Case c) {
    return c == Integers || c == Reals ? 1000000 : c == Strings ? 10000 : 20;
}

void encodePilk(benchmark::State& state, Case c) {
    pilk::Object const& value = pilkValue(c);
    // Sized from a trial encoding, so the timed loop never has to grow it. The 64 spare bytes keep
    // the room offered to store above zero to the end, and are subtracted again for the byte rate.
    std::vector<char> buffer(pilkBytes(c).size() + 64);
    pilk::Serialize writer;  // one per connection handle, as the transfer client keeps it
    for (auto _ : state) {
        writer.init(value);
        int total = 0;
        while (!writer.done()) {
            int n = writer.store(buffer.data() + total, static_cast<int>(buffer.size()) - total);
            // Without this exit, a store that makes no progress would keep the inner loop running
            // forever.
            if (n <= 0) {
                state.SkipWithError("pilk store failed");
                break;
            }
            total += n;
        }
        // Together these two make the compiler treat the written bytes as used, so it cannot drop
        // the encoding as dead work.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size() - 64));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * itemsOf(c)));
}

void encodeMsgpack(benchmark::State& state, Case c) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpackPack(c, &pk);  // grow the buffer once; later rounds reuse it
    for (auto _ : state) {
        // Resets the size to zero but keeps the allocation. Without it each round would append to
        // the previous one's bytes.
        msgpack_sbuffer_clear(&sb);
        msgpackPack(c, &pk);
        benchmark::DoNotOptimize(sb.data);
        benchmark::ClobberMemory();
    }
    // sb.size is the length of one encoding, as the buffer was cleared before each round. It has
    // to be read before the destroy.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sb.size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * itemsOf(c)));
    msgpack_sbuffer_destroy(&sb);
}

void decodePilk(benchmark::State& state, Case c) {
    std::string bytes = pilkBytes(c);
    {
        // Checked once, untimed: the reader must take every byte, report done and rebuild an equal
        // value. The block's scope frees this copy before the timing starts.
        pilk::Object check;
        pilk::Deserialize reader(check);
        if (reader.load(bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()) ||
            !reader.done() || !(check == pilkValue(c)))
            state.SkipWithError("pilk round trip failed");
    }
    pilk::Deserialize reader;  // reused like the writer
    for (auto _ : state) {
        // The target is new in each round, so building and freeing it are timed, as they are for
        // msgpack. init has to point the reader at it before load, because the previous round's
        // target no longer exists.
        pilk::Object value;
        reader.init(value);
        int n = reader.load(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * itemsOf(c)));
}

void decodeMsgpack(benchmark::State& state, Case c) {
    std::string bytes = msgpackBytes(c);
    for (auto _ : state) {
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        // msgpack_unpack_next starts at this offset and moves it past the object it read, so it
        // goes back to zero for each round.
        std::size_t off = 0;
        msgpack_unpack_return r = msgpack_unpack_next(&result, bytes.data(), bytes.size(), &off);
        if (r != MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("msgpack unpack failed");
        benchmark::DoNotOptimize(result.data);
        // Frees the zone that holds the decoded arrays and maps; without it each round would leak
        // them. The strings in result point into bytes, which therefore has to outlive it.
        msgpack_unpacked_destroy(&result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * itemsOf(c)));
}

// Used both to register a case and to look up its time for the table, so the two names cannot
// drift apart. An example is encode/1M reals/pilk.
std::string name(const char* op, Case c, const char* lib) {
    return std::string(op) + "/" + caseName[c] + "/" + lib;
}

}  // namespace

int main(int argc, char** argv) {
    data();  // build the data before timing
    for (Case c : {Integers, Reals, Strings, Mixed}) {
        benchmark::RegisterBenchmark(name("encode", c, "pilk").c_str(), encodePilk, c)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("encode", c, "msgpack").c_str(), encodeMsgpack, c)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("decode", c, "pilk").c_str(), decodePilk, c)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("decode", c, "msgpack").c_str(), decodeMsgpack, c)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchSupport::CaseTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The column widths match the rows below: 11 characters and " us" fill 14, and 9 characters
    // and "x" fill 10.
    std::printf("\n%-8s %-18s %14s %14s %10s\n", "", "case", "pilk", "msgpack-c", "ratio");
    for (const char* op : {"encode", "decode"}) {
        for (Case c : {Integers, Reals, Strings, Mixed}) {
            double p = reporter.time(name(op, c, "pilk"));
            double m = reporter.time(name(op, c, "msgpack"));
            // A case without a positive time on either side, such as one filtered out on the
            // command line, gets no row, which also avoids dividing by zero.
            if (p <= 0 || m <= 0)
                continue;
            // The msgpack time is on top: 300 us against 200 us for pilk prints 1.50x.
            std::printf("%-8s %-18s %11.2f us %11.2f us %9.2fx\n", op, caseName[c], p, m, m / p);
        }
    }
    std::printf("ratio = msgpack-c time / pilk time (above 1: pilk faster)\n");
    benchmark::Shutdown();
    return 0;
}
