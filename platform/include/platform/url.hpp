// Absolute URLs: parsed once into a value that carries their parts, and
// written into texts without the credentials they may hold.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/record_text.hpp"

namespace zelvo_platform {

struct UrlError : RecordDiagnostic<UrlError> {
    UrlError(std::string url, std::string cause) : url(std::move(url)), cause(std::move(cause)) {}

    std::string url;
    std::string cause;  // the URL parser's description, e.g. "No scheme part in the URL"

    // "invalid URL 'example.com/oidc': No scheme part in the URL" (the URL
    // without user-info, see redact_url_user_info)
    std::string display() const;
    // UrlError { url: "example.com/oidc", cause: "No scheme part in the URL" }
    Record to_record() const;
};

// An absolute URL: the text as it was given and its parts as the parser
// read them, so that no later step parses the text again or guesses at it.
// Made by parse_absolute_url (and by the HTTP client's own parse, which
// takes fewer schemes).
class Url {
  public:
    // The text as given: "HTTPS://Id.Example/oidc".
    const std::string& text() const { return text_; }
    // The URL as the parser writes it: "https://Id.Example/oidc"; an
    // authority alone gains its "/" ("http://h" gives "http://h/").
    const std::string& href() const { return href_; }
    // The same without the user-info ("http://u:pw@h/" gives "http://h/").
    const std::string& href_without_user_info() const { return href_without_user_info_; }
    // In lower case: "https".
    const std::string& scheme() const { return scheme_; }
    // In the letter case of the text: "HTTPS".
    const std::string& written_scheme() const { return written_scheme_; }
    const std::string& host() const { return host_; }
    // The port given, else the scheme's default ("443"); empty for a scheme
    // without a default and no port given.
    const std::string& port() const { return port_; }
    // "/" at least.
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    // The user-info, percent-decoded; nothing when the URL holds none. A
    // credential: never write it into a text.
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }

  private:
    Url() = default;
    friend class UrlParser;

    std::string text_;
    std::string href_;
    std::string href_without_user_info_;
    std::string scheme_;
    std::string written_scheme_;
    std::string host_;
    std::string port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
};

// The URL with the user-info part of its authority (a user name and
// password before an "@") replaced by "***":
// "http://user:pw@proxy:3128/" gives "http://***@proxy:3128/". Without a
// "scheme://" the authority starts the text ("user:pw@proxy:3128"). Any
// other text comes back unchanged. Texts are made from this form only, so
// no credential written into a URL reaches a log line or an error text.
std::string redact_url_user_info(std::string_view url);

// The same for every "scheme://" URL found within a free text, such as a
// library's error message that quotes a URL.
std::string redact_user_info_in_text(std::string_view text);

// `text` parsed as an absolute URL: a scheme (any scheme) and what follows
// it.
[[nodiscard]] std::expected<Url, UrlError> parse_absolute_url(std::string_view text);

}  // namespace zelvo_platform
