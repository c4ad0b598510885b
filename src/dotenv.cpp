#include "dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>

#include "platform/file.hpp"
#include "platform/network_settings.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "state_folder.hpp"

namespace zelvo_system_stats {

using zelvo_platform::Environment;

namespace {

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.';
}

bool is_reference_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads the file's assignments one by one, keeping the position in the text.
class Parser {
  public:
    Parser(std::string_view text, const Environment& env, const DotenvFilter& applies)
        : text_(text), env_(env), applies_(applies) {}

    // Reads the assignments up to the end or the first line that cannot be
    // parsed, then applies them; applies nothing when the values kept come
    // to more than the limit.
    std::expected<DotenvEnd, DotenvTooLarge> run() {
        DotenvEnd end = read_assignments();
        if (kept_ > kDotenvLimit) {
            return std::unexpected(DotenvTooLarge{});
        }
        for (const auto& [name, value] : staged_) {
            env_.set(name, value);
        }
        return end;
    }

  private:
    DotenvEnd read_assignments() {
        while (true) {
            skip_blank_lines_and_comments();
            if (at_end()) {
                return DotenvEnd::Whole;
            }
            auto assignment = parse_assignment();
            if (!assignment) {
                return DotenvEnd::StoppedAtLine;
            }
            auto& [name, value] = *assignment;
            // Each line's value is kept for later references: what the file
            // holds once expanded is the sum of these, and lines that each
            // name a large value would otherwise cost far more than the file
            // itself. Only this name's share changes.
            kept_ -= kept_for(name);
            if (applies_(name) && !env_.text(name) && !staged_text(name)) {
                staged_[name] = value;
            }
            earlier_[name] = std::move(value);
            kept_ += kept_for(name);
            if (kept_ > kDotenvLimit) {
                return DotenvEnd::StoppedAtLine;
            }
        }
    }

    // What is kept for `name`: its last value, and the value it is to be
    // set to when that is another one.
    std::size_t kept_for(const std::string& name) const {
        std::size_t size = 0;
        auto last = earlier_.find(name);
        if (last != earlier_.end()) {
            size += last->second.size();
        }
        if (auto staged = staged_.find(name);
            staged != staged_.end() && (last == earlier_.end() || staged->second != last->second)) {
            size += staged->second.size();
        }
        return size;
    }

    // The value this file sets `name` to, as the environment would give it
    // once set: only valid text counts, as in `env_.text`.
    const std::string* staged_text(const std::string& name) const {
        auto staged = staged_.find(name);
        return staged != staged_.end() && zelvo_platform::is_valid_utf8(staged->second)
                   ? &staged->second
                   : nullptr;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) {
            ++pos_;
        }
    }

    void skip_blank_lines_and_comments() {
        while (!at_end()) {
            std::size_t line_start = pos_;
            while (!at_end() && (is_blank(peek()) || peek() == '\r')) {
                ++pos_;
            }
            if (at_end()) {
                return;
            }
            if (peek() == '\n') {
                ++pos_;
            } else if (peek() == '#') {
                skip_to_line_end();
            } else {
                pos_ = line_start;
                return;
            }
        }
    }

    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') {
            ++pos_;
        }
        if (!at_end()) {
            ++pos_;
        }
    }

    // After a value: blanks, an optional comment, then the end of the line.
    bool finish_line() {
        skip_blanks();
        if (!at_end() && peek() == '\r') {
            ++pos_;
        }
        if (at_end()) {
            return true;
        }
        if (peek() == '#') {
            skip_to_line_end();
            return true;
        }
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        return false;
    }

    std::optional<std::pair<std::string, std::string>> parse_assignment() {
        skip_blanks();
        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
            is_blank(text_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks();
        }
        if (at_end() || !is_name_start(peek())) {
            return std::nullopt;
        }
        std::size_t name_start = pos_;
        while (!at_end() && is_name_char(peek())) {
            ++pos_;
        }
        std::string name(text_.substr(name_start, pos_ - name_start));
        skip_blanks();
        if (at_end() || peek() != '=') {
            return std::nullopt;
        }
        ++pos_;
        skip_blanks();

        std::optional<std::string> value;
        if (!at_end() && peek() == '\'') {
            value = parse_single_quoted();
        } else if (!at_end() && peek() == '"') {
            value = parse_double_quoted();
        } else {
            value = parse_unquoted();
        }
        if (!value || !finish_line()) {
            return std::nullopt;
        }
        return std::pair{std::move(name), std::move(*value)};
    }

    std::optional<std::string> parse_single_quoted() {
        ++pos_;
        auto close = text_.find('\'', pos_);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string value(text_.substr(pos_, close - pos_));
        pos_ = close + 1;
        return value;
    }

    std::optional<std::string> parse_double_quoted() {
        ++pos_;
        std::string value;
        while (!at_end()) {
            char c = peek();
            if (c == '"') {
                ++pos_;
                return value;
            }
            if (c == '\\') {
                if (pos_ + 1 >= text_.size()) {
                    return std::nullopt;
                }
                char escaped = text_[pos_ + 1];
                switch (escaped) {
                    case 'n':
                        value.push_back('\n');
                        break;
                    case 'r':
                        value.push_back('\r');
                        break;
                    case 't':
                        value.push_back('\t');
                        break;
                    case '"':
                    case '\\':
                    case '$':
                    case '\'':
                        value.push_back(escaped);
                        break;
                    default:
                        return std::nullopt;
                }
                pos_ += 2;
                if (value.size() > kDotenvLimit) {
                    return std::nullopt;
                }
                continue;
            }
            if (!take_character(value)) {
                return std::nullopt;
            }
        }
        return std::nullopt;  // no closing quote
    }

    std::optional<std::string> parse_unquoted() {
        std::string value;
        while (!at_end() && peek() != '\n') {
            char c = peek();
            if (c == '#' && (value.empty() || is_blank(value.back()))) {
                break;  // a comment begins
            }
            if (c == '\'' || c == '"') {
                return std::nullopt;  // a stray quote inside an unquoted value
            }
            if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '$') {
                value.push_back('$');
                pos_ += 2;
                continue;
            }
            if (!take_character(value)) {
                return std::nullopt;
            }
        }
        while (!value.empty() && (is_blank(value.back()) || value.back() == '\r')) {
            value.pop_back();
        }
        return value;
    }

    // Appends the character at the position to a double-quoted or unquoted
    // value, or at a "$" what it references. False where `substitute` fails.
    bool take_character(std::string& value) {
        if (peek() == '$') {
            return substitute(value);
        }
        value.push_back(peek());
        ++pos_;
        return value.size() <= kDotenvLimit;  // literal text after references
    }

    // At a "$": appends the referenced variable's value, or the "$" itself
    // when no name follows. False for an unterminated "${".
    bool substitute(std::string& value) {
        ++pos_;
        std::string name;
        if (!at_end() && peek() == '{') {
            auto close = text_.find('}', pos_);
            if (close == std::string_view::npos) {
                return false;
            }
            name = text_.substr(pos_ + 1, close - pos_ - 1);
            pos_ = close + 1;
        } else {
            while (!at_end() && is_reference_char(peek())) {
                name.push_back(peek());
                ++pos_;
            }
            if (name.empty()) {
                value.push_back('$');
                return true;
            }
        }
        // As if the earlier lines had been applied already: the environment,
        // then what this file sets, then the file's other lines.
        std::optional<std::string> referenced = env_.text(name);
        if (!referenced) {
            if (const std::string* staged = staged_text(name)) {
                referenced = *staged;
            } else if (auto it = earlier_.find(name); it != earlier_.end()) {
                referenced = it->second;
            }
        }
        // A chain of references can double a value each line: the sum is
        // checked, never a difference that wraps once the value is past the
        // limit.
        if (referenced) {
            if (value.size() + referenced->size() > kDotenvLimit) {
                return false;
            }
            value += *referenced;
        }
        return true;
    }

    std::string_view text_;
    const Environment& env_;
    const DotenvFilter& applies_;
    std::size_t pos_ = 0;
    std::map<std::string, std::string> earlier_;
    // The assignments to apply once the whole file is read: what the
    // environment would hold had each line been applied as it came.
    std::map<std::string, std::string> staged_;
    // The bytes of the values kept (kept_for of every name).
    std::size_t kept_ = 0;
};

// Why an entry described by `info` may have been written by someone other
// than root or the agent's user, if it may: its owner or its write bits, by
// the state folder's rule with root trusted as well.
std::optional<std::string> others_may_write(const struct stat& info) {
    const OtherWriters writers = other_writers(info, FolderOwner::this_user_or_root());
    if (writers.stranger) {
        return "owned by another user (uid " + std::to_string(*writers.stranger) + ")";
    }
    if (writers.others) {
        return "writable by others";
    }
    if (writers.group) {
        return "writable by group";
    }
    return std::nullopt;
}

// Why a `.env` file described by `info` must not be applied, if it must not.
std::optional<std::string> unsafe_because(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    return others_may_write(info);
}

// A path as one line of text: control characters become "?".
std::string printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::filesystem::path folder = start;
    while (true) {
        std::filesystem::path candidate = folder / ".env";
        struct stat info {};
        if (lstat(candidate.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) {
                return candidate;
            }
            // A symbolic link, folder, FIFO or device named ".env" is passed
            // over: a link's target is whatever its writer chose.
        } else if (errno != ENOENT) {
            return std::nullopt;  // a lookup that fails otherwise ends the search
        }
        if (!folder.has_relative_path()) {
            return std::nullopt;  // the root was searched
        }
        folder = folder.parent_path();
    }
}

namespace {

// Whether kDotenvVariables holds `name` exactly, or in lower case.
constexpr bool dotenv_lists(std::string_view name, bool lower) {
    auto matches = [&](std::string_view listed) {
        if (listed.size() != name.size()) {
            return false;
        }
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char wanted = lower && name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i];
            if (listed[i] != wanted) {
                return false;
            }
        }
        return true;
    };
    return std::ranges::any_of(kDotenvVariables, matches);
}

// The file may set every proxy variable the HTTP client reads, in both
// letter cases.
static_assert(std::ranges::all_of(zelvo_platform::http::kProxyVariables, [](std::string_view name) {
    return dotenv_lists(name, false) && dotenv_lists(name, true);
}));

}  // namespace

bool is_dotenv_variable(std::string_view name) {
    return std::ranges::find(kDotenvVariables, name) != std::end(kDotenvVariables);
}

std::string DotenvTooLarge::display() const {
    return "its values come to more than " + std::to_string(kDotenvLimit / 1024) +
           " KiB once references are expanded";
}

std::string DotenvTooLarge::diagnostic() const {
    return "DotenvTooLarge { limit: " + std::to_string(kDotenvLimit) + " }";
}

std::expected<DotenvEnd, DotenvTooLarge> apply_dotenv_assignments(std::string_view content,
                                                                  const Environment& env,
                                                                  const DotenvFilter& applies) {
    if (content.starts_with("\xEF\xBB\xBF")) {
        content.remove_prefix(3);
    }
    return Parser(content, env, applies).run();
}

bool apply_dotenv_text(std::string_view content, const Environment& env,
                       const DotenvFilter& applies) {
    auto end = apply_dotenv_assignments(content, env, applies);
    return end && *end == DotenvEnd::Whole;
}

DotenvUse load_dotenv(const std::filesystem::path& start, const Environment& env,
                      const DotenvFilter& applies) {
    std::optional<std::filesystem::path> file = find_dotenv(start);
    if (!file) {
        return {};
    }
    auto ignoring = [&](const std::string& why) {
        return DotenvUse{std::nullopt, "ignoring " + printable(file->string()) + ": " + why,
                         "make it a regular file owned by root (or the service's user) and "
                         "writable by its owner only"};
    };
    // The folder first: whoever may write it may have put the file there.
    // The file is then opened in the very folder that was checked.
    zelvo_platform::UniqueFd folder(
        open(file->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder_info {};
    if (folder.get() < 0 || fstat(folder.get(), &folder_info) != 0) {
        return {};
    }
    if (std::optional<std::string> why = others_may_write(folder_info)) {
        return ignoring("folder " + *why);
    }
    // Opened without following a link and without waiting, in case the
    // entry has been replaced by a link or a FIFO since it was found; a link
    // there now makes the open fail, and no file is used.
    zelvo_platform::UniqueFd fd(
        openat(folder.get(), ".env", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        return {};
    }
    // What decides is the file that was opened, whatever the path names now.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        return {};
    }
    if (std::optional<std::string> why = unsafe_because(info)) {
        return ignoring(*why);
    }
    // One byte more than the limit tells a file that goes on past it.
    std::string content(kDotenvLimit + 1, '\0');
    std::expected<std::size_t, zelvo_platform::IoError> size =
        zelvo_platform::read_into(fd.get(), content);
    if (!size) {
        return {};
    }
    content.resize(*size);
    if (content.size() > kDotenvLimit) {
        // Only whole lines within the limit: the line the limit cuts cannot
        // be read, and loading ends before it.
        content.resize(kDotenvLimit);
        std::size_t last_line_end = content.rfind('\n');
        content.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
    }
    if (auto applied = apply_dotenv_assignments(content, env, applies); !applied) {
        DotenvUse use = ignoring(applied.error().display());
        use.mend = "keep its values under " + std::to_string(kDotenvLimit / 1024) +
                   " KiB in all, references expanded";
        return use;
    }
    return DotenvUse{std::move(*file), std::nullopt};
}

DotenvUse apply_dotenv() {
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) {
        return {};
    }
    DotenvUse use = load_dotenv(cwd, Environment::process());
    if (use.ignored) {
        std::fputs((*use.ignored + "\n").c_str(), stderr);
    }
    return use;
}

}  // namespace zelvo_system_stats
