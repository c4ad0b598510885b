#include "submission.hpp"

#include <charconv>
#include <cstdint>

#include "platform/log.hpp"

namespace zelvo_system_stats {

namespace http = zelvo_platform::http;
using zelvo_platform::UtcClock;

namespace {

constexpr std::string_view kTarget = "zelvo_system_stats::submission";

std::string zero_padded(long long value, int width) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    std::string text(digits, end);
    if (static_cast<int>(text.size()) < width) {
        text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    }
    if (value < 0)
        text.insert(0, 1, '-');
    return text;
}

std::string envelope(std::string_view record_key, const std::string& record_json,
                     zelvo_platform::UtcTime created_at) {
    std::string body = "{\"";
    body += record_key;
    body += "\":";
    body += record_json;
    body += ",\"created_at\":\"";
    body += format_created_at(created_at);
    body += "\"}";
    return body;
}

std::expected<void, SubmissionError> post(const StatsService& service, std::string_view path,
                                          std::string_view access_token, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = service.base_url + std::string(path);
    request.headers = {{"authorization", "Bearer " + std::string(access_token)},
                       {"content-type", "application/json"}};
    request.body = std::move(body);
    request.total_timeout = kSubmissionTimeout;
    request.connect_timeout = kSubmissionConnectTimeout;
    request.network = service.network;

    // A service that asked to be left alone (Retry-After) is not asked
    // before its time: the submission fails unsent, and is tried again as
    // any failed one.
    if (service.pauses) {
        if (auto left = service.pauses->service.left(std::chrono::steady_clock::now())) {
            return std::unexpected(SubmissionError::Request{http::Error::request(
                request.url, "not sent: the statistics service asked to wait (Retry-After), " +
                                 std::to_string(left->count()) + " s more")});
        }
    }
    auto response = http::send(request);
    if (!response)
        return std::unexpected(SubmissionError::Request{response.error()});
    // A rejected submission is a failure: the caller keeps the record as
    // unsent (for packages, the change is tried again at the next check).
    if (auto rejected = http::unsuccessful_status_error(*response)) {
        if (service.pauses)
            service.pauses->service.hold_as_asked(*rejected);
        return std::unexpected(SubmissionError::Status{*rejected});
    }
    return {};
}

// Where each kind of record goes, and the debug line of its submission.
struct Endpoint {
    std::string_view path;
    std::string_view debug_message;
};

constexpr Endpoint kPerformance{"/v1/a/stats/performance", "Submitting performance metrics..."};
constexpr Endpoint kSoftware{"/v1/a/stats/software", "Submitting package information..."};
constexpr Endpoint kProperties{"/v1/a/stats/properties", "Submitting system specs..."};

// One submission: the debug line, the record in its envelope stamped now,
// the POST.
template <class Envelope, class Data>
std::expected<void, SubmissionError> submit(const Endpoint& endpoint, const StatsService& service,
                                            std::string_view access_token, const Data& record,
                                            const UtcClock& clock) {
    ZELVO_LOG(Debug, kTarget, endpoint.debug_message);
    const Envelope envelope_value{record, clock()};
    return post(service, endpoint.path, access_token, to_json(envelope_value));
}

}  // namespace

std::string format_created_at(zelvo_platform::UtcTime time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{time - day};
    const long long nanos = clock.subseconds().count();

    std::string text = zero_padded(static_cast<int>(date.year()), 4) + "-" +
                       zero_padded(static_cast<unsigned>(date.month()), 2) + "-" +
                       zero_padded(static_cast<unsigned>(date.day()), 2) + "T" +
                       zero_padded(clock.hours().count(), 2) + ":" +
                       zero_padded(clock.minutes().count(), 2) + ":" +
                       zero_padded(clock.seconds().count(), 2);
    if (nanos == 0)
        return text;
    if (nanos % 1'000'000 == 0)
        return text + "." + zero_padded(nanos / 1'000'000, 3);
    if (nanos % 1'000 == 0)
        return text + "." + zero_padded(nanos / 1'000, 6);
    return text + "." + zero_padded(nanos, 9);
}

std::string to_json(const NewSystemPerformance& envelope_value) {
    return envelope("data", to_json(envelope_value.data), envelope_value.created_at);
}

std::string to_json(const NewSystemSoftware& envelope_value) {
    return envelope("system_packages", to_json(envelope_value.system_packages),
                    envelope_value.created_at);
}

std::string to_json(const NewSystemProperties& envelope_value) {
    return envelope("data", to_json(envelope_value.data), envelope_value.created_at);
}

const http::Error& SubmissionError::http_error() const {
    return std::visit([](const auto& e) -> const http::Error& { return e.error; }, value());
}

std::string SubmissionError::display() const {
    return http_error().display();
}

zelvo_platform::Record SubmissionError::to_record() const {
    using zelvo_platform::Record;
    const char* name = get_if<Request>() ? "Request" : "Status";
    return Record::tuple(name).item(http_error().to_record());
}

PerformanceEnvelopeText performance_envelope(const Performance& data, const UtcClock& clock) {
    const NewSystemPerformance envelope_value{data, clock()};
    return {format_created_at(envelope_value.created_at), to_json(envelope_value)};
}

std::expected<void, SubmissionError> submit_performance_envelope(const StatsService& service,
                                                                 std::string_view access_token,
                                                                 std::string body) {
    ZELVO_LOG(Debug, kTarget, kPerformance.debug_message);
    return post(service, kPerformance.path, access_token, std::move(body));
}

RecordFate record_fate(const SubmissionError& error) {
    const auto* status = error.get_if<SubmissionError::Status>();
    if (!status)
        return RecordFate::Retryable;
    const int code = status->error.status();
    switch (code) {
        case 401:
        case 403:
        case 408:
        case 425:
        case 429:
            return RecordFate::Retryable;
        default:
            return code >= 400 && code < 500 ? RecordFate::Rejected : RecordFate::Retryable;
    }
}

std::expected<void, SubmissionError> submit_packages(const StatsService& service,
                                                     std::string_view access_token,
                                                     const SystemPackages& system_packages,
                                                     const UtcClock& clock) {
    return submit<NewSystemSoftware>(kSoftware, service, access_token, system_packages, clock);
}

std::expected<void, SubmissionError> submit_specs(const StatsService& service,
                                                  std::string_view access_token, const Spec& data,
                                                  const UtcClock& clock) {
    return submit<NewSystemProperties>(kProperties, service, access_token, data, clock);
}

}  // namespace zelvo_system_stats
