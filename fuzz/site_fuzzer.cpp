// Fuzzer of what a site reads from the broker: any bytes as a run of messages (split at
// each newline), each message's first byte choosing its publisher (one of eight), its
// topic and how far the clock moves, the rest its payload. After each message the picture
// must keep within its limits and place every tag at a reader it knows, or none.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "site/site_picture.h"

namespace {

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "\n=== veltora_fuzz_site: %s\n", what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltora::WhereSettings settings;
    settings.windowSeconds = 2;
    settings.holdSeconds = 1;
    settings.awayAfterSeconds = 3;
    settings.maxReaders = 6;
    settings.maxTags = 50;
    veltora::SitePicture site(settings);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    veltora::SiteTime now{0, 1'797'932'533'000};
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view message = input.substr(at, end - at);
        at = end + 1;
        if (message.empty()) continue;
        const auto head = static_cast<unsigned char>(message[0]);
        const std::string reader = "veltora/r" + std::to_string(head & 7);
        const auto kind = static_cast<veltora::SiteTopic>((head >> 3) % 5);
        now.monotonicMs += (head >> 6) * 700;
        now.wallMs += (head >> 6) * 700;
        site.OnMessage(reader, kind, message.substr(1), now);
        if ((head >> 6) == 3) site.Tick(now);
        Check(site.Readers().size() <= settings.maxReaders, "more readers than the limit");
        Check(site.TagCount() <= settings.maxTags, "more tags than the limit");
        for (const veltora::SiteTagView& tag : site.Tags()) {
            bool known = tag.where.empty();
            for (const veltora::SiteReader& r : site.Readers())
                known = known || r.name == tag.where;
            Check(known, "a tag placed at a reader the site does not know");
            Check(tag.gone == tag.where.empty(), "a tag both placed and gone");
        }
        for (const veltora::SiteMove& move : site.TakeMoves())
            Check(move.from != move.to, "a move to where the tag was");
    }
    return 0;
}
