#include "delivery.hpp"

#include <cstddef>
#include <iterator>
#include <optional>

#include "log_target.hpp"
#include "platform/log.hpp"

namespace zelvo_system_stats {

namespace {

// What the log says of each kind, and whether a refusal drops what was
// refused. The start-up inventory's token is fetched as a start-up step,
// whose failure ends start-up, so its token text is the package task's.
struct DeliveryTexts {
    std::string_view token_failure;
    std::string_view submit_failure;
    bool refusal_drops;
};

// In the order of DeliveryKind.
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
static_assert(std::size(kTexts) == static_cast<std::size_t>(DeliveryKind::Performance) + 1,
              "one row of texts for each kind of delivery");

// Why a submission failed: its text, and the status when the service
// refused it for itself.
struct SubmitFailure {
    ErrorText text;
    std::optional<int> refused_with;
};

Delivery deliver_with(DeliveryKind kind, const TokenStep& token,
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
    if (!texts.refusal_drops || !failure->refused_with)
        return Delivery::SubmitFailed;
    ZELVO_LOG(Warn, kLogTarget,
              "The statistics service refused " + std::string(what) + " with status " +
                  std::to_string(*failure->refused_with) + ": it is dropped and not sent again");
    return Delivery::Refused;
}

}  // namespace

Delivery deliver(
    DeliveryKind kind, const TokenStep& token,
    const std::function<std::expected<void, SubmissionError>(const std::string& token)>& submit,
    std::string_view what) {
    return deliver_with(
        kind, token,
        [&](const std::string& access_token) -> std::optional<SubmitFailure> {
            auto submitted = submit(access_token);
            if (submitted)
                return std::nullopt;
            const SubmissionError& error = submitted.error();
            return SubmitFailure{
                log_text(error),
                is_refusal(error) ? std::optional<int>(error.http_error().status()) : std::nullopt};
        },
        what);
}

Delivery deliver(
    DeliveryKind kind, const TokenStep& token,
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
