// One way to deliver a submission: a fresh access token, the submission
// with it, and the log lines of a failure, worded by the kind of submission
// from one table. Start-up and both periodic tasks deliver through it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "submission.hpp"
#include "submission_kind.hpp"

namespace zelvo_system_stats {

// A failure as the periodic work logs it (log_text).
using ErrorText = std::string;

// What a log line says of `error`: its display text, and for a request that
// timed out, which limit fired, its value, how long the request ran and the
// round trip it was measured on.
template <typename Error>
ErrorText log_text(const Error& error) {
    ErrorText text = error.display();
    if constexpr (requires { error.transport_error(); }) {
        if (const zelvo_platform::http::Error* transport = error.transport_error())
            text += zelvo_platform::http::time_limit_note(*transport);
    }
    return text;
}

// `result` with its error replaced by its log text.
template <typename Value, typename Error>
std::expected<Value, ErrorText> as_error_text(std::expected<Value, Error> result) {
    if (!result)
        return std::unexpected(log_text(result.error()));
    if constexpr (std::is_void_v<Value>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// What became of a delivery: the record reached the service, or it was
// rejected for good (dropped), or it failed in a way worth another try (no
// token, or a failed submission that is Retryable, record_fate).
enum class Delivery { Delivered, TokenFailed, SubmitFailed, Rejected };

// A fresh access token.
using TokenStep = std::function<std::expected<std::string, ErrorText>()>;

// Gets a token with `token` and submits with it by `submit`. A token that
// cannot be had or a submission that fails is logged at error level with
// the kind's text and the error's display text. For a performance record
// or the hardware properties, a submission the service rejects for good
// (record_fate) is Rejected: a WARN says that `what` ("the system specs",
// "the performance record of <created_at>") is dropped and not sent again.
// For an inventory a rejection is a failure like any other: the inventory is
// tried again while it is not known to the service.
Delivery deliver(
    SubmissionKind kind, const TokenStep& token,
    const std::function<std::expected<void, SubmissionError>(const std::string& token)>& submit,
    std::string_view what);

// The same for a submission whose failure is known by its text alone,
// which is never a rejection.
Delivery deliver(
    SubmissionKind kind, const TokenStep& token,
    const std::function<std::expected<void, ErrorText>(const std::string& token)>& submit);

}  // namespace zelvo_system_stats
