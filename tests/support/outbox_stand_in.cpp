// A stand-in for the performance task, for the outbox's kill test: it makes
// records, "submits" each to a service that is a file (ARRIVED), failing at
// random, keeps what failed in an outbox on FOLDER, and catches up; it writes
// each record it kept to KEPT once keep() has returned. The test kills it at
// random moments and starts it again on the same folder. With DRAIN it
// delivers everything kept and exits.
//
// Usage: outbox_stand_in FOLDER ARRIVED KEPT FIRST_ID [drain]
// Once the outbox is loaded it writes one byte to descriptor 3, when open,
// so the test knows that the work has begun.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "outbox.hpp"
#include "submission.hpp"

int main(int argc, char** argv) {
    if (argc < 5)
        return 2;
    const std::string arrived = argv[2];
    const std::string kept = argv[3];
    const std::uint64_t first_id = std::stoull(argv[4]);
    const bool drain = argc > 5 && std::string(argv[5]) == "drain";
    const auto append = [](const std::string& file, const std::string& line) {
        std::ofstream(file, std::ios::app) << line << '\n' << std::flush;
    };

    zelvo_system_stats::Outbox outbox{std::filesystem::path(argv[1])};
    if (::write(3, "+", 1) == 1)
        ::close(3);
    if (drain) {
        while (const auto* record = outbox.next_due()) {
            append(arrived, record->body);
            outbox.remove_oldest(record->sequence);
        }
        return 0;
    }
    std::mt19937_64 random(first_id);
    for (std::uint64_t id = first_id;; ++id) {
        const std::string body = std::to_string(id);
        if (random() % 2 == 0) {
            append(arrived, body);
        } else {
            outbox.keep(zelvo_system_stats::format_created_at(
                            zelvo_platform::UtcTime{std::chrono::nanoseconds(id)}),
                        body);
            append(kept, body);
        }
        for (int n = 0; n < 3; ++n) {
            const auto* record = outbox.next_due();
            if (!record || random() % 10 < 3)
                break;
            append(arrived, record->body);
            outbox.remove_oldest(record->sequence);
        }
    }
}
