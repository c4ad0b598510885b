#include "src/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/utf8.hpp"

namespace zelvo_system_stats {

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
    Parser(std::string_view text, const Environment& env) : text_(text), env_(env) {}

    bool run() {
        while (true) {
            skip_blank_lines_and_comments();
            if (at_end()) {
                return true;
            }
            auto assignment = parse_assignment();
            if (!assignment) {
                return false;
            }
            auto& [name, value] = *assignment;
            earlier_[name] = value;
            if (!env_.get(name)) {
                env_.set(name, value);
            }
        }
    }

  private:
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
                continue;
            }
            if (c == '$') {
                if (!substitute(value)) {
                    return std::nullopt;
                }
                continue;
            }
            value.push_back(c);
            ++pos_;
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
            if (c == '$') {
                if (!substitute(value)) {
                    return std::nullopt;
                }
                continue;
            }
            value.push_back(c);
            ++pos_;
        }
        while (!value.empty() && (is_blank(value.back()) || value.back() == '\r')) {
            value.pop_back();
        }
        return value;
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
        if (auto from_env = env_.get(name)) {
            value += *from_env;
        } else if (auto it = earlier_.find(name); it != earlier_.end()) {
            value += it->second;
        }
        return true;
    }

    std::string_view text_;
    const Environment& env_;
    std::size_t pos_ = 0;
    std::map<std::string, std::string> earlier_;
};

}  // namespace

Environment process_environment() {
    return Environment{
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr || !zelvo_platform::is_valid_utf8(value)) {
                return std::nullopt;
            }
            return std::string(value);
        },
        [](const std::string& name, const std::string& value) {
            setenv(name.c_str(), value.c_str(), 1);
        },
    };
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::filesystem::path folder = start;
    while (true) {
        std::filesystem::path candidate = folder / ".env";
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) {
                return candidate;
            }
        } else if (errno != ENOENT) {
            return std::nullopt;  // a lookup that fails otherwise ends the search
        }
        if (!folder.has_relative_path()) {
            return std::nullopt;  // the root was searched
        }
        folder = folder.parent_path();
    }
}

bool apply_dotenv_text(std::string_view content, const Environment& env) {
    if (content.starts_with("\xEF\xBB\xBF")) {
        content.remove_prefix(3);
    }
    return Parser(content, env).run();
}

void apply_dotenv() {
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) {
        return;
    }
    auto file = find_dotenv(cwd);
    if (!file) {
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return;
    }
    (void)apply_dotenv_text(content.str(), process_environment());
}

}  // namespace zelvo_system_stats
