/*
 * Takes the device from its identity file to the address it submits to, each function working on
 * what earlier ones returned: the identity gives the issuer URL, the URL gives discovery,
 * discovery and the key make a client, the client gets a token, and the token opens the directory.
 * No state is kept between calls, so the arguments alone impose that order; listing the packages
 * depends on none of it. Errors of the libraries below are translated here into a StartupFailure,
 * with network_hint wording the advice wherever an HTTP error is at the root. Only discovery, the
 * token and the directory lookup can mark a failure as a network one.
 */
#include "startup_steps.hpp"

#include "log_target.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "restart_backoff.hpp"
#include "retry_after.hpp"
#include "submission.hpp"
#include "zelvo_oidc/tpm_key.hpp"
#include "zelvo_oidc/well_known.hpp"

namespace zelvo_system_stats {

namespace {

namespace http = zelvo_platform::http;

// Returns std::unexpected rather than a StartupFailure, so one helper serves functions with
// different value types. The three texts share a type, so swapping them compiles: the order is
// report, display, hint. The network flag keeps its default of false; a caller that knows better
// sets it through error() before returning.
std::unexpected<StartupFailure> failed(StartupStep step, std::string report, std::string display,
                                       std::string hint) {
    return std::unexpected(
        StartupFailure{step, std::move(report), std::move(display), std::move(hint)});
}

// "id.example:8443" of a URL, or the URL itself when it does not parse,
// escaped: the URL may be one a peer published.
std::string host_of(const std::string& url) {
    auto parsed = zelvo_platform::parse_absolute_url(url);
    // A URL can parse and still have no host; it is then shown whole, since an empty name would
    // leave a hole in the hint.
    if (!parsed || parsed->host().empty())
        return zelvo_platform::debug_escape(url);
    return zelvo_platform::debug_escape(
        parsed->port().empty() ? parsed->host() : parsed->host() + ":" + parsed->port());
}

// What to do about an I/O error on a file the service reads, named by
// `variable`.
std::string file_hint(const zelvo_platform::IoError& error, std::string_view variable,
                      std::string_view what) {
    // With PRIVATE_KEY_PATH this reads "set PRIVATE_KEY_PATH (environment or .env) to the device's
    // private key, or enrol this device".
    if (error.kind() == zelvo_platform::IoKind::NotFound) {
        return "set " + std::string(variable) + " (environment or .env) to " + std::string(what) +
               ", or enrol this device";
    }
    if (error.kind() == zelvo_platform::IoKind::PermissionDenied) {
        return "run the check with the service's own settings (see CHECK in "
               "zelvo-system-stats(8))";
    }
    // An empty hint means there is nothing to add; the cause is still told by the display text.
    return {};
}

// Whether `path` names a file directly in `folder`, by their text alone:
// the service manager names the key by its place in the folder.
bool lies_in(const std::filesystem::path& path,
             const std::optional<std::filesystem::path>& folder) {
    // Relative paths never match, since nothing here resolves them against a working directory.
    // The disk is not consulted either, so symbolic links are not followed.
    if (!folder || !folder->is_absolute() || !path.is_absolute())
        return false;
    // A trailing slash survives normalisation: "/run/creds/" has an empty last name, and
    // parent_path turns it into "/run/creds". Without that step it would never equal the parent of
    // "/run/creds/key".
    std::filesystem::path normal_folder = folder->lexically_normal();
    if (!normal_folder.has_filename())
        normal_folder = normal_folder.parent_path();
    // Normalising first keeps ".." from passing as a file in the folder: "/run/creds/../key"
    // becomes "/run/key", whose parent is "/run". A file in a subfolder does not match either,
    // because only the direct parent is compared.
    const std::filesystem::path normal_path = path.lexically_normal();
    // The has_filename test rejects "/run/creds/", whose parent_path is also "/run/creds" although
    // it names the folder itself.
    return normal_path.has_filename() && normal_path.parent_path() == normal_folder;
}

}  // namespace

// The tests run from the most to the least specific evidence: an HTTP status, then a timeout, then
// the kind of transport failure. The host comes from the error's own URL, so the hint names the
// address that failed even when that is an endpoint the provider published and not a configured
// one.
std::string network_hint(const http::Error& error, std::string_view what,
                         const http::ProxySettings& proxies) {
    const std::string host = host_of(error.url());
    if (error.kind() == http::Error::Kind::Status) {
        return std::string(what) + " at " + host + " answered " +
               http::status_text(error.status()) + ": check the address, or ask its administrator";
    }
    // Must stay ahead of the switch, so that a timeout is reported with its limit whatever
    // failure() says of it.
    if (error.is_timeout()) {
        const std::string limit = error.time_limit()
                                      ? http::describe_time_limit(*error.time_limit())
                                      : std::string("the time limit fired");
        return "no answer from " + host + " in time (" + limit +
               "): check the network path and any proxy or firewall on it";
    }
    // There is no default label, which lets a compiler warn when a new kind of failure is added
    // without a hint.
    switch (error.failure()) {
        case http::Error::Failure::HostNotFound:
            return "the name of " + host +
                   " does not resolve: check the address and the device's DNS";
        case http::Error::Failure::NoConnection:
            return "nothing accepts connections at " + host +
                   ": check the address, that the service runs, and any firewall on the way";
        case http::Error::Failure::Proxy: {
            // The error does not hand over the proxy's name here, so it is worked out again from
            // the URL; that is right only if the caller passes the proxy settings the request was
            // made with.
            const std::string proxy =
                http::proxy_for_url(error.url(), proxies).value_or("the proxy");
            // A proxy_status of zero means the proxy gave no HTTP answer, so the text says it
            // could not be used; any other value is shown as the reason it refused.
            return "the proxy " + proxy + " " +
                   (error.proxy_status() != 0 ? "refused the way to " + host + " (" +
                                                    http::status_text(error.proxy_status()) + ")"
                                              : "could not be used") +
                   ": check its rules for this device, the proxy variables, or NO_PROXY";
        }
        case http::Error::Failure::Certificate:
            return host +
                   "'s certificate is not trusted here: check the trusted certificates "
                   "(SSL_CERT_FILE, SSL_CERT_DIR) and the device's clock";
        case http::Error::Failure::Tls:
            return "no TLS with " + host + ": check that it speaks HTTPS at that address";
        case http::Error::Failure::Unknown:
            break;
    }
    return {};
}

std::expected<ZelvoSystemStatsConfig, StartupFailure> read_identity(const ConfigPaths& paths) {
    const std::string& path = paths.device_config_path;
    auto config = load_agent_config(paths);
    if (config)
        return std::move(*config);
    const zelvo_oidc::DeviceError& error = config.error();
    // The general form, kept for errors that are neither a read nor a parse failure; those also
    // leave the hint empty.
    std::string display = path + ": " + error.display();
    std::string hint;
    if (const auto* read = error.get_if<zelvo_oidc::DeviceError::ConfigReadError>()) {
        display = "cannot read " + path + ": " + read->error.display();
        hint = file_hint(read->error, "DEVICE_CONFIG_PATH",
                         "the identity file written when this device was enrolled");
    } else if (const auto* parse = error.get_if<zelvo_oidc::DeviceError::ConfigParseError>()) {
        display = path + " is not a device identity file: " + parse->error.display();
        hint = "restore the file the device-identity tool wrote, or enrol this device again";
    }
    // The path is appended to the report because service mode ends on that text alone, without the
    // display text beside it.
    return failed(StartupStep::LoadDeviceConfig,
                  "Failed to load device config: " + error.diagnostic() +
                      " (device identity file: " + path + ")",
                  std::move(display), std::move(hint));
}

std::expected<zelvo_platform::Url, StartupFailure> parse_issuer(
    const ZelvoSystemStatsConfig& config) {
    // A bare "id.example" has no scheme and so fails here, before any request is attempted.
    auto issuer_url = zelvo_platform::parse_absolute_url(config.issuer_url);
    if (issuer_url)
        return std::move(*issuer_url);
    return failed(
        StartupStep::ParseIssuerUrl,
        "Failed to parse issuer URL: " + issuer_url.error().diagnostic(),
        "\"" + config.issuer_url + "\" is not an absolute URL: " + issuer_url.error().display(),
        "the identity file's host must be an absolute URL, such as https://id.example");
}

std::expected<zelvo_oidc::Discovery, StartupFailure> discover(
    const zelvo_platform::Url& issuer_url, const http::NetworkSettings& network) {
    auto discovery = zelvo_oidc::discover_provider(issuer_url, network);
    if (discovery)
        return std::move(*discovery);
    using Error = zelvo_oidc::DiscoveryError;
    const Error& error = discovery.error();
    std::string hint;
    // Request and Status both carry an http::Error, so both go to network_hint, which tells an
    // answered request from a failed one by the error's kind.
    if (const auto* request = error.get_if<Error::Request>()) {
        hint = network_hint(request->error, "the provider", network.proxies);
    } else if (const auto* status = error.get_if<Error::Status>()) {
        hint = network_hint(status->error, "the provider", network.proxies);
    } else if (const auto* mismatch = error.get_if<Error::IssuerMismatch>()) {
        // The name found is text from the peer, so it is quoted and escaped before it reaches an
        // operator's terminal or log.
        hint = "the provider calls itself " + zelvo_platform::debug_quote(mismatch->found) +
               ": the identity file's host must name that provider";
    } else {
        hint =
            "the address does not serve this device's provider: check the identity file's "
            "host, or ask the provider's administrator";
    }
    // "Failed to discover OIDC metadata: " and the reason, such as the
    // endpoint refused for its scheme.
    auto failure =
        failed(StartupStep::DiscoverProvider, error.diagnostic(), error.display(), std::move(hint));
    // Set after the fact because failed() leaves the flag false. It decides whether the next start
    // backs off, so dropping this line would make a passing outage look like a lasting fault.
    failure.error().network = is_network_failure(error);
    return failure;
}

// Judges the settings only: no file is opened and no TPM is asked, so a source returned here may
// still fail in read_device_key.
std::expected<KeySource, StartupFailure> key_source(
    const std::string& private_key_path, const std::optional<std::string>& private_key_uri,
    const std::optional<std::string>& conflict) {
    // Must come before the URI test, which would otherwise settle the conflict silently in favour
    // of the TPM.
    if (conflict) {
        return failed(StartupStep::ReadPrivateKey, *conflict, std::string(kKeyConflict),
                      std::string(kKeyConflictAdvice));
    }
    if (private_key_uri)
        return KeySource{KeySource::Holder::Tpm, *private_key_uri};
    return KeySource{KeySource::Holder::File, private_key_path};
}

std::expected<DeviceKey, StartupFailure> read_device_key(
    const KeySource& source, const std::optional<std::filesystem::path>& credentials_folder) {
    // Both outcomes return inside this branch, so the code below can take the location to be a
    // file path.
    if (source.holder == KeySource::Holder::Tpm) {
        auto key = zelvo_oidc::open_tpm_key(source.location);
        if (!key) {
            return failed(StartupStep::ReadPrivateKey,
                          "Failed to open the device key in the TPM: " + key.error().display() +
                              " (PRIVATE_KEY_URI)",
                          key.error().display(),
                          "check PRIVATE_KEY_URI, that the TPM is reachable through "
                          "TPM2OPENSSL_TCTI, and that the key was made as the manual page shows");
        }
        ZELVO_LOG(Debug, kLogTarget, "The device key is held by the TPM: " + source.location);
        // Read before the key is moved out: the initialisers below run in order, so asking for the
        // size in .size_warning would query a moved-from key.
        const int bits = key->bits();
        return DeviceKey{.key = std::move(*key),
                         .source = source,
                         .file = std::nullopt,
                         .size_warning = zelvo_oidc::key_size_warning(bits)};
    }
    const std::string& private_key_path = source.location;
    auto file = zelvo_oidc::read_key_file(private_key_path);
    if (file) {
        // A key directly in the service manager's credentials folder gets no warning about its
        // permissions, though they are still recorded in the facts. The size warning applies
        // wherever the key lies.
        auto warning =
            lies_in(private_key_path, credentials_folder)
                ? std::nullopt
                : zelvo_oidc::key_file_access_warning(private_key_path, file->permissions);
        const int bits = file->key.bits();
        return DeviceKey{.key = std::move(file->key),
                         .source = source,
                         .file = KeyFileFacts{.permissions = file->permissions,
                                              .owner = file->owner,
                                              .access_warning = std::move(warning)},
                         .size_warning = zelvo_oidc::key_size_warning(bits)};
    }
    // Has to precede the dereference of io_error() below, which relies on an error that is not
    // about the format being an I/O error. A further kind of key file error would need its own
    // branch before that point.
    if (file.error().is_invalid_key_format()) {
        // "Invalid key format - ensure the file contains a valid RSA PEM key"
        return failed(StartupStep::ReadPrivateKey, file.error().display(),
                      private_key_path + " holds no usable RSA private key",
                      "PRIVATE_KEY_PATH must name the device's unencrypted RSA private key in PEM "
                      "(PKCS#1 or PKCS#8)");
    }
    const zelvo_platform::IoError& io = *file.error().io_error();
    return failed(StartupStep::ReadPrivateKey,
                  file.error().diagnostic() + " (private key file: " + private_key_path + ")",
                  "cannot read " + private_key_path + ": " + io.display(),
                  file_hint(io, "PRIVATE_KEY_PATH", "the device's private key"));
}

// Needs discovery and the key to have succeeded already. The key is taken by value and moved on,
// so a caller that moves its key in must not use it afterwards. Nothing is sent here.
zelvo_oidc::OpenIdconnectClient device_client(const ZelvoSystemStatsConfig& config,
                                              const zelvo_oidc::Discovery& discovery,
                                              zelvo_oidc::SigningKey key,
                                              const http::NetworkSettings& network) {
    return zelvo_oidc::OpenIdconnectClient{.client_id = config.client_id.to_string(),
                                           .provider_metadata = discovery.metadata,
                                           .private_key = std::move(key),
                                           .network = network};
}

// Gives the plain DeviceError and not a StartupFailure, because submissions ask for tokens this
// way too; start-up and the check pass the error to token_failure. Only the token's text is kept
// from the response.
std::expected<std::string, zelvo_oidc::DeviceError> get_access_token(
    const zelvo_oidc::OpenIdconnectClient& client) {
    auto response = client.device_access_token();
    if (!response)
        return std::unexpected(std::move(response.error()));
    return std::move(response->access_token);
}

StartupFailure token_failure(const zelvo_oidc::DeviceError& error,
                             const zelvo_oidc::OpenIdconnectClient& client) {
    std::string display = error.display();
    std::string hint;
    if (const auto* request = error.get_if<zelvo_oidc::DeviceError::TokenRequest>()) {
        // A reason from the provider means it was reached and said no, so advice about the network
        // would mislead; the key's registration and the clock are the things to look at. Without a
        // reason the HTTP error itself is explained.
        if (request->provider_reason) {
            display = "the provider refused the device's assertion: " + *request->provider_reason;
            hint = "check that the key is the one registered for client " + client.client_id +
                   " at this provider, and the device's clock";
        } else {
            hint = network_hint(request->error, "the provider's token endpoint",
                                client.network.proxies);
        }
    }
    StartupFailure failure{StartupStep::GetAccessToken, error.diagnostic(), std::move(display),
                           std::move(hint), is_network_failure(error)};
    // Asked of the error as a whole, not just of a TokenRequest, so any kind that has a transport
    // error behind it can carry the wait its peer asked for.
    if (const http::Error* transport = error.transport_error())
        failure.retry_after = asked_wait(*transport);
    return failure;
}

std::expected<std::string, StartupFailure> find_stats_service(
    const zelvo_oidc::ProviderMetadata& metadata, const std::string& token,
    const zelvo_platform::Url& issuer_url, const http::NetworkSettings& network) {
    using Error = zelvo_oidc::WellKnownApplicationsError;
    auto entry = zelvo_oidc::get_well_known_application_by_client_identifier(
        metadata, token, kStatsClientIdentifier, network);
    // The lookup and the making of the URL fail with the same error type, so they are joined into
    // one result and a single block below explains both. An entry that was found but gives no
    // usable URL therefore ends in the last branch, as an unusable entry.
    std::expected<std::string, Error> url =
        entry ? entry->url(issuer_url) : std::unexpected(std::move(entry.error()));
    if (url)
        return std::move(*url);
    const Error& error = url.error();
    std::string display = error.display();
    std::string hint;
    // Replaces the general text, since the request itself worked: the directory answered and
    // "stats-api" is not in it, which only a registration there can change.
    if (error.get_if<Error::NotFound>()) {
        display =
            std::string("the directory has no application \"") + kStatsClientIdentifier + "\"";
        hint = std::string(
                   "ask the provider's administrator to register the statistics service "
                   "as \"") +
               kStatsClientIdentifier + "\"";
    } else if (const auto* request = error.get_if<Error::RequestError>()) {
        hint = network_hint(request->error, "the directory", network.proxies);
    } else {
        hint = "the directory's entry is unusable: ask the provider's administrator";
    }
    auto failure = failed(StartupStep::FindStatsService, error.diagnostic(), std::move(display),
                          std::move(hint));
    failure.error().network = is_network_failure(error);
    // Only a failed request can bring a wait asked for by the peer; a missing or unusable entry
    // leaves retry_after alone.
    if (const auto* request = error.get_if<Error::RequestError>())
        failure.error().retry_after = asked_wait(request->error);
    return failure;
}

// Success gives the connection's times, not an open connection to reuse. The failure keeps the
// network flag at false: the flag steers how service mode restarts, and this step belongs to the
// check.
std::expected<http::LinkTimes, StartupFailure> reach_stats_service(
    const std::string& stats_server_url, const http::NetworkSettings& network) {
    auto connection = http::open_connection(stats_server_url, kSubmissionConnectTimeout, network);
    if (connection)
        return *connection;
    const http::Error& error = connection.error();
    return failed(StartupStep::ReachStatsService, error.diagnostic(), error.display(),
                  network_hint(error, "the statistics service", network.proxies));
}

std::expected<Inventory, StartupFailure> list_packages(const PackageSources& sources) {
    // Shared by both calls below, so finding the manager and listing its packages fail with the
    // same advice. A failed command is tested first; otherwise `io` stays in scope for the timeout
    // branch too, and may be null there, hence its repeated test.
    auto failure = [](const PackageError& error) {
        std::string hint;
        if (const auto* command = error.command_failure()) {
            hint = "run `" + command->command +
                   "` as the service's user to see what stops it, and mend that";
        } else if (const auto* io = error.io_error();
                   io && io->kind() == zelvo_platform::IoKind::NotFound) {
            hint =
                "the package manager's program is not on PATH: check PATH in the service's "
                "environment";
        } else if (io && io->kind() == zelvo_platform::IoKind::TimedOut) {
            hint =
                "the listing did not end in time: look for a package manager that is busy "
                "or waits for a lock";
        }
        return failed(StartupStep::ListPackages, error.diagnostic(), error.display(),
                      std::move(hint));
    };
    auto os = get_os_type(sources);
    if (!os)
        return failure(os.error());
    // Uses the system found above, so it must not run when that failed; the two calls share the
    // same sources and so look at the same system.
    auto listed = get_packages_of(*os, sources);
    if (!listed)
        return failure(listed.error());
    return Inventory{*os, std::move(*listed)};
}

}  // namespace zelvo_system_stats
