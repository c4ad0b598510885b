// The statistics service client: wraps one record in its envelope, stamped
// with the time the envelope is built (a record kept in the outbox keeps its
// first stamp when it is sent again), and POSTs it as JSON to the service.
//
//   submit_performance_envelope -> base_url + "/v1/a/stats/performance"
//                                  {"data":...,"created_at":"..."} (performance_envelope)
//   submit_packages             -> base_url + "/v1/a/stats/software"
//                                  {"system_packages":[...],"created_at":"..."}
//   submit_specs                -> base_url + "/v1/a/stats/properties"
//                                  {"data":...,"created_at":"..."}
//
// Each call writes its debug line under "zelvo_system_stats::submission",
// opens its own connection, sends "authorization: Bearer <token>" and
// "content-type: application/json", and gives up after 30 seconds in total
// (10 seconds to connect). Nothing is kept, queued or retried. The client
// logs no error of its own: a failure, an answer outside 2xx included, comes
// back as a SubmissionError for the caller to log once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http.hpp"
#include "platform/record_text.hpp"
#include "platform/utc_time.hpp"
#include "platform/variant_error.hpp"
#include "records.hpp"
#include "retry_after.hpp"

namespace zelvo_system_stats {

inline constexpr std::chrono::seconds kSubmissionTimeout{30};
inline constexpr std::chrono::seconds kSubmissionConnectTimeout{10};

// Envelopes: the record and the moment its submission started.
struct NewSystemPerformance {
    Performance data;
    zelvo_platform::UtcTime created_at;
};

struct NewSystemSoftware {
    SystemPackages system_packages;
    zelvo_platform::UtcTime created_at;
};

struct NewSystemProperties {
    Spec data;
    zelvo_platform::UtcTime created_at;
};

// "2024-03-07T09:05:03", then a fraction only when the nanoseconds are not
// zero: 3 digits for whole milliseconds (".120"), 6 for whole microseconds
// (".000250"), otherwise 9 (".123456789"). No zone designator.
std::string format_created_at(zelvo_platform::UtcTime time);

// The request bodies: one compact JSON object, the record first, then
// "created_at" as a string.
std::string to_json(const NewSystemPerformance& envelope);
std::string to_json(const NewSystemSoftware& envelope);
std::string to_json(const NewSystemProperties& envelope);

// The cases of SubmissionError.
struct SubmissionErrorCases {
    struct Request {
        zelvo_platform::http::Error error;
    };
    struct Status {
        zelvo_platform::http::Error error;
    };
    using Variant = std::variant<Request, Status>;
};

// Why a submission failed. The display text is the HTTP client's error text:
//   Request: the request could not be built or got no final answer
//            ("builder error ...", "error sending request for url (...): ...",
//            "error following redirect for url (...)");
//   Status:  the service answered outside 200 to 299
//            ("HTTP status server error (503 Service Unavailable) for url (...)",
//            "HTTP status redirection (304 Not Modified) for url (...)").
// The access token is never part of either text.
class SubmissionError : public zelvo_platform::VariantError<SubmissionError, SubmissionErrorCases> {
  public:
    using VariantError::VariantError;

    const zelvo_platform::http::Error& http_error() const;
    const zelvo_platform::http::Error* transport_error() const { return &http_error(); }

    std::string display() const;
    // Request(Error { ... }), Status(Error { kind: Status(503), ... })
    zelvo_platform::Record to_record() const;
};

// Where submissions go: `base_url`, the scheme, host and optional port/path
// prefix of the service, to which each endpoint's path is appended as plain
// text (a trailing slash gives a double slash), reached with `network`'s
// proxies and trusted certificates.
struct StatsService {
    std::string base_url;
    zelvo_platform::http::NetworkSettings network = {};
    // What the peers of a submission asked with Retry-After (the service for
    // the submission itself, the provider for its token), shared by the
    // tasks; none: nothing is paused.
    std::shared_ptr<PeerPauses> pauses = nullptr;
};

// For each submission: `service`: where it goes. `access_token`: sent as the
// bearer credential, not inspected. `clock`: read once, when the envelope is
// built.

// A performance record in its envelope, stamped now by `clock`: the
// created_at text and the request body, which submit_performance_envelope
// sends as it is, now or later.
struct PerformanceEnvelopeText {
    std::string created_at;
    std::string body;
};
PerformanceEnvelopeText performance_envelope(
    const Performance& data, const zelvo_platform::UtcClock& clock = zelvo_platform::utc_now);

// Sends a performance envelope built earlier by performance_envelope, with
// its own created_at, now or after it was kept in the outbox.
[[nodiscard]] std::expected<void, SubmissionError> submit_performance_envelope(
    const StatsService& service, std::string_view access_token, std::string body);

// What becomes of a record whose submission failed with `error`.
enum class RecordFate {
    // The service answered about the record itself, so that the same record
    // would be refused again whatever the time: 4xx other than 401, 403,
    // 408, 425 and 429. It is dropped.
    Rejected,
    // Any other failure: no answer, 3xx, 5xx, or those five 4xx, which say
    // something of the token, the time or the load. It is tried again later.
    Retryable,
};
[[nodiscard]] RecordFate record_fate(const SubmissionError& error);

[[nodiscard]] std::expected<void, SubmissionError> submit_packages(
    const StatsService& service, std::string_view access_token,
    const SystemPackages& system_packages,
    const zelvo_platform::UtcClock& clock = zelvo_platform::utc_now);

[[nodiscard]] std::expected<void, SubmissionError> submit_specs(
    const StatsService& service, std::string_view access_token, const Spec& data,
    const zelvo_platform::UtcClock& clock = zelvo_platform::utc_now);

}  // namespace zelvo_system_stats
