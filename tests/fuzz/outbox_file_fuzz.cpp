// The outbox file's bytes: the records read are in the order of their
// sequences, below the limit, each stamped with a timestamp; written again
// in the file's format they read back equal and whole; a file of a newer
// format gives no record; the damage text, shown to the operator, is
// printable ASCII.
#include "outbox_format.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo_system_stats;
    const ParsedOutbox parsed = parse_outbox(zelvo_fuzz::as_text(data, size));

    for (char c : parsed.damage)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    if (parsed.newer_version != 0)
        FUZZ_CHECK(parsed.records.empty() && parsed.newer_version > kOutboxFormatVersion);
    std::uint64_t previous = 0;
    std::string again = outbox_header();
    for (const auto& record : parsed.records) {
        FUZZ_CHECK(record.sequence > previous && record.sequence < kOutboxSequenceLimit);
        FUZZ_CHECK(record.sequence <= parsed.last_sequence);
        FUZZ_CHECK(is_created_at(record.created_at));
        previous = record.sequence;
        again += record_entry(record);
    }

    const ParsedOutbox reread = parse_outbox(again);
    FUZZ_CHECK(reread.damage.empty());
    FUZZ_CHECK(reread.records.size() == parsed.records.size());
    for (std::size_t i = 0; i < reread.records.size(); ++i) {
        FUZZ_CHECK(reread.records[i].sequence == parsed.records[i].sequence);
        FUZZ_CHECK(reread.records[i].created_at == parsed.records[i].created_at);
        FUZZ_CHECK(reread.records[i].body == parsed.records[i].body);
    }
    return 0;
}
