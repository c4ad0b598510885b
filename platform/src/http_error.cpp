#include "platform/http_error.hpp"

#include <cstddef>
#include <string_view>

#include "http_status.hpp"
#include "platform/http.hpp"
#include "platform/text_format.hpp"
#include "platform/url.hpp"

namespace zelvo_platform::http {

namespace {

// Per kind, in the order of Error::Kind: its name in the record, and the
// words that start its display text (a Status error words its own).
struct KindWords {
    std::string_view name;
    std::string_view text;
};

constexpr KindWords kKindWords[] = {
    {"Builder", "builder error"},
    {"Request", "error sending request"},
    {"Redirect", "error following redirect"},
    {"Status", ""},
    {"Decode", "error decoding response body"},
};

const KindWords& words_of(Error::Kind kind) {
    return kKindWords[static_cast<std::size_t>(kind)];
}

}  // namespace

Error::Error(Kind kind, std::string url, std::string cause, int status)
    : kind_(kind),
      url_(redact_url_user_info(url)),
      cause_(redact_user_info_in_text(cause)),
      status_(status) {}

Error Error::builder(std::string url, std::string cause) {
    return Error(Kind::Builder, std::move(url), std::move(cause));
}

Error Error::request(std::string url, std::string cause, bool timed_out) {
    Error error(Kind::Request, std::move(url), std::move(cause));
    error.timed_out_ = timed_out;
    return error;
}

Error Error::timed_out(std::string url, TimeLimitHit hit) {
    Error error = request(std::move(url), "operation timed out", true);
    error.time_limit_ = hit;
    return error;
}

Error Error::redirect(std::string url, std::string cause) {
    return Error(Kind::Redirect, std::move(url), std::move(cause));
}

Error Error::status_code(std::string url, int status) {
    return Error(Kind::Status, std::move(url), std::string(), status);
}

Error Error::decode(std::string cause) {
    return Error(Kind::Decode, std::string(), std::move(cause));
}

Error Error::with_failure(Failure failure, int proxy_status) && {
    failure_ = failure;
    proxy_status_ = proxy_status;
    return std::move(*this);
}

Error Error::with_retry_after(std::string value) && {
    retry_after_ = std::move(value);
    return std::move(*this);
}

std::string Error::display() const {
    std::string text = kind_ == Kind::Status ? std::string(status_class_text(status_)) + " (" +
                                                   status_text(status_) + ")"
                                             : std::string(words_of(kind_).text);
    // The URL may be a peer's (an endpoint from discovery, a redirect's
    // target): it is not shown raw. A cause quotes what it quotes escaped
    // already.
    if (!url_.empty())
        text += " for url (" + debug_escape(url_) + ")";
    if (!cause_.empty())
        text += ": " + cause_;
    return text;
}

Record Error::to_record() const {
    Record kind = Record::atom(std::string(words_of(kind_).name));
    if (kind_ == Kind::Status)
        kind = Record::tuple("Status").item(Record::atom(std::to_string(status_)));
    Record record = Record::structure("Error").field("kind", std::move(kind));
    if (!url_.empty())
        record.field("url", Record::quoted(url_));
    if (!cause_.empty())
        record.field("cause", Record::quoted(cause_));
    if (timed_out_)
        record.field("timed_out", Record::atom("true"));
    if (time_limit_) {
        record.field("limit", Record::atom(link_limit_name(time_limit_->limit)))
            .field("limit_ms", Record::atom(std::to_string(time_limit_->value.count())))
            .field("elapsed_ms", Record::atom(std::to_string(time_limit_->elapsed.count())))
            .field("round_trip_ms", Record::atom(std::to_string(time_limit_->round_trip.count())));
    }
    return record;
}

namespace {

// "39.0 s"
std::string seconds_text(std::chrono::milliseconds time) {
    const long long tenths = (time.count() + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::string describe_time_limit(const Error::TimeLimitHit& hit) {
    std::string text =
        std::string("the ") + link_limit_name(hit.limit) + " limit of " + seconds_text(hit.value);
    const bool grown = link_allowance(hit.limit, hit.round_trip).count() > 0;
    if (grown)
        text += " (grown for a round trip of " + seconds_text(hit.round_trip) + ")";
    text += " fired after " + seconds_text(hit.elapsed);
    if (!grown) {
        text += hit.round_trip.count() > 0 ? " (round trip " + seconds_text(hit.round_trip) + ")"
                                           : " (no round trip measured)";
    }
    return text;
}

std::string time_limit_note(const Error& error) {
    if (!error.time_limit())
        return {};
    return " (" + describe_time_limit(*error.time_limit()) + ")";
}

}  // namespace zelvo_platform::http
