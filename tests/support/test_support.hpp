// Helpers shared by the test programs: temporary folders and files,
// running a program with a given environment while capturing its output,
// and parsed URLs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace zelvo_test {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to path()/relative (creating folders); returns the full path.
    std::filesystem::path write(const std::string& relative, const std::string& content,
                                bool executable = false) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The path of a file under tests/fixtures.
std::filesystem::path fixture(const std::string& relative);

struct RunResult {
    int exit_status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    // The child's peak resident memory (its maximum resident set size).
    long peak_memory_kib = 0;
};

struct RunOptions {
    std::vector<std::string> args = {};  // args[0] is the program's path
    // The whole environment of the child (nothing is inherited).
    std::map<std::string, std::string> env = {};
    std::optional<std::filesystem::path> cwd = {};
    // Kill the child after this many seconds (0: wait for ever).
    int timeout_seconds = 30;
    // Signals the child starts with ignored, as a parent may hand them down.
    std::vector<int> ignored_signals = {};
};

RunResult run(const RunOptions& options);

// The built agent program.
std::string agent_binary();

// The first piece of `length` characters of a PEM file's body (its lines
// other than the BEGIN and END lines) that `output` holds, or nothing: a
// piece of a key that must never be shown.
std::optional<std::string> pem_body_piece_in(const std::string& pem, const std::string& output,
                                             std::size_t length = 16);

// `text` parsed as an absolute URL; throws when it does not parse (a fault
// of the test itself).
zelvo_platform::Url parsed_url(const std::string& text);

// The bytes of unpadded base64url text, decoded by OpenSSL. Throws for text
// with padding, characters outside the URL-safe alphabet or a length no
// encoding has.
std::string base64url_decode(std::string_view text);

}  // namespace zelvo_test
