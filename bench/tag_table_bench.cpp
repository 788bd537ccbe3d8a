// The tag table: the cost of one packet against an existing row as the table grows, and
// the tag tick over a large table. The packets are the simulated reader's, cut out by the
// intake itself, so their texts and values are what the table really gets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "intake/packet_intake.h"
#include "tags/tag_table.h"
#include "tests/support/test_support.h"
#include "tools/sim/reader_traffic.h"

namespace veltora::bench {
namespace {

// Accepted packets with their texts held here; the views point into `text`.
struct Packets {
    std::string text;
    std::vector<PacketFields> fields;
};

// The first `count` accepted packets of a reader hearing `tags` tags, none of them falling
// silent, so every tag has reported once within the first `tags` packets.
const Packets& ReaderPackets(int tags, std::size_t count) {
    static std::map<std::pair<int, std::size_t>, Packets> cache;
    auto [it, added] = cache.try_emplace({tags, count});
    Packets& out = it->second;
    if (!added) return out;

    sim::TrafficOptions options;
    options.tags = tags;
    options.silences = false;
    options.seed = 11;
    sim::ReaderTraffic traffic(options);
    veltora::testing::FakeClock clock;
    veltora::testing::FakeLink link;
    PacketIntake intake(clock, PacketLog(""));
    // Offsets first: `text` grows while packets arrive, so views are made at the end.
    struct Offsets {
        std::size_t payload, length;
        std::array<std::pair<std::size_t, std::size_t>, 4> texts;
    };
    std::vector<Offsets> offsets;
    intake.AddPacketObserver([&](const PacketFields& p, const ClockReading&) {
        if (out.fields.size() == count) return;
        Offsets o{out.text.size(), p.Payload.size(), {}};
        for (std::size_t k = 0; k < 4; ++k) {
            o.texts[k] = {
                o.payload + static_cast<std::size_t>(p.Texts[k].data() - p.Payload.data()),
                p.Texts[k].size()};
        }
        out.text.append(p.Payload);
        offsets.push_back(o);
        out.fields.push_back(p);
    });
    while (out.fields.size() < count) {
        link.Receive(traffic.Next().bytes);
        intake.CheckBuffer(link, false);
    }
    const std::string_view text = out.text;
    for (std::size_t i = 0; i < count; ++i) {
        out.fields[i].Payload = text.substr(offsets[i].payload, offsets[i].length);
        for (std::size_t k = 0; k < 4; ++k) {
            out.fields[i].Texts[k] =
                text.substr(offsets[i].texts[k].first, offsets[i].texts[k].second);
        }
    }
    return out;
}

// One packet for a tag that already has a row. `shuffled` takes the same packets in a
// random order instead of the reader's round, so the rows are visited in no order related
// to where they lie: the worst case for the caches, not a reader's pattern.
void BM_RecordPacket(benchmark::State& state) {
    const auto rows = static_cast<int>(state.range(0));
    const bool shuffled = state.range(1) != 0;
    // At least one full round, and enough packets that a small table does not see the same
    // few over and over.
    const std::size_t count = std::max<std::size_t>(static_cast<std::size_t>(rows), 4096);
    std::vector<PacketFields> packets = ReaderPackets(rows, count).fields;

    // Every row gets a full strength history first, so each timed packet does the steady
    // state's work (drop the oldest sample, add one) whatever the table's size.
    TagTable table;
    for (int round = 0; round <= kHistorySamples; ++round) {
        for (const PacketFields& p : packets) table.RecordPacket(p, 1000);
    }
    if (shuffled) std::shuffle(packets.begin(), packets.end(), std::mt19937_64(3));
    if (table.RecordCount() != static_cast<std::size_t>(rows)) {
        state.SkipWithError("the packets did not give one row per tag");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        table.RecordPacket(packets[i], 1001);
        if (++i == packets.size()) i = 0;
    }
    benchmark::DoNotOptimize(table.Rows().data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPacket)
    ->ArgNames({"rows", "shuffled"})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1});

// The tag tick over 10,000 rows with full strength histories; every other row was last
// heard ten seconds ago, so half are quiet and half are listed.
void BM_CheckTags(benchmark::State& state) {
    constexpr int kRows = 10000;
    constexpr std::size_t kRounds = 11;
    const Packets& reader = ReaderPackets(kRows, kRounds * kRows);
    constexpr std::int64_t kEarlier = 100;
    constexpr std::int64_t kNow = 110;

    TagTable table;
    const std::size_t olderRounds = (kRounds - 1) * kRows;
    for (std::size_t i = 0; i < olderRounds; ++i) table.RecordPacket(reader.fields[i], kEarlier);
    for (std::size_t i = olderRounds; i < reader.fields.size(); ++i) {
        const PacketFields& p = reader.fields[i];
        const auto row = table.Find(p.TagID) - table.Rows().data();
        if (row % 2 == 0) table.RecordPacket(p, kNow);
    }
    const std::string expected = "Active Tags: " + std::to_string(kRows / 2) + "\r\n";
    const auto first = TextOf(table.CheckTags(kNow));
    if (table.RecordCount() != kRows || !first || first->find(expected) == std::string::npos) {
        state.SkipWithError("the table is not half quiet");
        return;
    }
    for (auto _ : state) {
        auto text = table.CheckTags(kNow);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["summary_bytes"] = static_cast<double>(first->size());
}
BENCHMARK(BM_CheckTags)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltora::bench
