#include "delivery.hpp"

#include <cstddef>
#include <iterator>
#include <optional>

#include "log_target.hpp"
#include "platform/log.hpp"

namespace zelvo_system_stats {

namespace {

// What the log says of each kind, and whether a rejection drops what was
// rejected. The start-up inventory's token is fetched as a start-up step,
// whose failure ends start-up, so its token text is the package task's.
struct DeliveryTexts {
    std::string_view token_failure;
    std::string_view submit_failure;
    bool rejection_drops;
};

// In the order of SubmissionKind.
constexpr DeliveryTexts kTexts[] = {
    {"Failed to get access token for package submission: ",
     "Failed to submit package information: ", false},
    {"Failed to get access token for package submission: ", "Failed to submit package changes: ",
     false},
    {"Failed to get access token for system specs submission: ", "Failed to submit system specs: ",
     true},
    {"Failed to get access token for performance submission: ",
     "Failed to submit performance metrics: ", true},
};
static_assert(std::size(kTexts) == static_cast<std::size_t>(SubmissionKind::Performance) + 1,
              "one row of texts for each kind of submission");

// Why a submission failed: its text, and the status when the service
// rejected it for good.
struct SubmitFailure {
    ErrorText text;
    std::optional<int> rejected_with;
};

Delivery deliver_with(SubmissionKind kind, const TokenStep& token,
                      const std::function<std::optional<SubmitFailure>(const std::string&)>& submit,
                      std::string_view what) {
    const DeliveryTexts& texts = kTexts[static_cast<std::size_t>(kind)];
    auto access_token = token();
    if (!access_token) {
        ZELVO_LOG(Error, kLogTarget, std::string(texts.token_failure) + access_token.error());
        return Delivery::TokenFailed;
    }
    const std::optional<SubmitFailure> failure = submit(*access_token);
    if (!failure)
        return Delivery::Delivered;
    ZELVO_LOG(Error, kLogTarget, std::string(texts.submit_failure) + failure->text);
    if (!texts.rejection_drops || !failure->rejected_with)
        return Delivery::SubmitFailed;
    ZELVO_LOG(Warn, kLogTarget,
              "The statistics service refused " + std::string(what) + " with status " +
                  std::to_string(*failure->rejected_with) + ": it is dropped and not sent again");
    return Delivery::Rejected;
}

}  // namespace

Delivery deliver(
    SubmissionKind kind, const TokenStep& token,
    const std::function<std::expected<void, SubmissionError>(const std::string& token)>& submit,
    std::string_view what) {
    return deliver_with(
        kind, token,
        [&](const std::string& access_token) -> std::optional<SubmitFailure> {
            auto submitted = submit(access_token);
            if (submitted)
                return std::nullopt;
            const SubmissionError& error = submitted.error();
            return SubmitFailure{log_text(error),
                                 record_fate(error) == RecordFate::Rejected
                                     ? std::optional<int>(error.http_error().status())
                                     : std::nullopt};
        },
        what);
}

Delivery deliver(
    SubmissionKind kind, const TokenStep& token,
    const std::function<std::expected<void, ErrorText>(const std::string& token)>& submit) {
    return deliver_with(kind, token,
                        [&](const std::string& access_token) -> std::optional<SubmitFailure> {
                            auto submitted = submit(access_token);
                            if (submitted)
                                return std::nullopt;
                            return SubmitFailure{submitted.error(), std::nullopt};
                        },
                        {});
}

}  // namespace zelvo_system_stats
