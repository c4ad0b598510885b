#include "platform/log.hpp"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace zelvo_platform::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};

namespace {
std::atomic<std::uint32_t> thread_counter{0};
thread_local std::uint32_t this_thread_number = 0;
}  // namespace

std::uint32_t next_thread_number() {
    return thread_counter.fetch_add(1) + 1;
}
void adopt_thread_number(std::uint32_t number) {
    this_thread_number = number;
}
}  // namespace detail

namespace {

std::once_flag installed_once;
bool colour_enabled = false;
bool stdout_is_journal = false;
bool stderr_is_journal = false;
std::mutex stream_lock;
// Held shared while a listener runs, so that many threads may run it at
// once, and exclusively to change it.
std::shared_mutex listener_lock;
void (*error_listener)(std::string_view) = nullptr;

// How each level shows itself: its name and the colour of that name.
struct LevelLook {
    std::string_view name;
    std::string_view colour;
};

// In the order of Level, from Error (1) to Trace (5).
constexpr LevelLook kLevelLooks[] = {
    {"ERROR", "\x1b[31m"},  // red
    {"WARN", "\x1b[33m"},   // yellow
    {"INFO", "\x1b[34m"},   // blue
    {"DEBUG", "\x1b[36m"},  // cyan
    {"TRACE", "\x1b[37m"},  // white
};

LevelLook look_of(Level level) {
    const auto index = static_cast<std::size_t>(level) - 1;
    return index < std::size(kLevelLooks) ? kLevelLooks[index] : LevelLook{};
}

void append_two_digits(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

std::uint32_t utc_seconds_of_day_now() {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    auto of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
    }
    return static_cast<std::uint32_t>(of_day);
}

}  // namespace

void set_error_listener(void (*listener)(std::string_view message)) {
    // Under the lock: once this returns, the old listener is not running.
    std::unique_lock guard(listener_lock);
    error_listener = listener;
}

std::string_view journal_priority_prefix(Level level) {
    switch (level) {
        case Level::Error:
            return "<3>";
        case Level::Warn:
            return "<4>";
        case Level::Info:
            return "<6>";
        case Level::Debug:
        case Level::Trace:
            return "<7>";
    }
    return "<6>";
}

std::string journal_lines(Level level, std::string_view text) {
    const std::string_view prefix = journal_priority_prefix(level);
    std::string lines;
    lines.reserve(prefix.size() + text.size() + 8);
    bool line_start = true;
    for (char c : text) {
        if (line_start) {
            lines += prefix;
            line_start = false;
        }
        switch (c) {
            case '\0':
                lines += "\\0";
                break;
            case '\r':
                lines += "\\r";
                break;
            case '\n':
                lines.push_back(c);
                line_start = true;
                break;
            default:
                lines.push_back(c);
        }
    }
    return lines;
}

std::string_view level_name(Level level) {
    return look_of(level).name;
}

bool colour_allowed(const std::optional<std::string>& term, bool no_color) {
    return term && *term != "dumb" && !no_color;
}

bool install(LoggerOptions options) {
    bool first = false;
    std::call_once(installed_once, [&] {
        colour_enabled = options.colour;
        stdout_is_journal = options.stdout_is_journal;
        stderr_is_journal = options.stderr_is_journal;
        detail::max_level.store(static_cast<std::uint8_t>(options.filter),
                                std::memory_order_release);
        first = true;
    });
    return first;
}

std::uint32_t thread_number() {
    if (detail::this_thread_number == 0) {
        detail::this_thread_number = detail::next_thread_number();
    }
    return detail::this_thread_number;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::uint32_t thread_number, std::optional<std::source_location> where,
                        std::uint32_t utc_seconds_of_day, bool colour) {
    std::string line;
    line.reserve(32 + target.size() + message.size());
    append_two_digits(line, utc_seconds_of_day / 3600);
    line.push_back(':');
    append_two_digits(line, utc_seconds_of_day / 60 % 60);
    line.push_back(':');
    append_two_digits(line, utc_seconds_of_day % 60);
    line.push_back(' ');

    if (colour) {
        line += "\x1b[0m";
        line += look_of(level).colour;
    }
    line.push_back('[');
    line += level_name(level);
    line += "] ";
    if (colour) {
        line += "\x1b[0m";
    }

    if (level == Level::Debug || level == Level::Trace) {
        line.push_back('(');
        line += std::to_string(thread_number);
        line += ") ";
        line += target;
        line += ": ";
    }
    if (level == Level::Trace) {
        line.push_back('[');
        if (where) {
            line += where->file_name();
            line.push_back(':');
            line += std::to_string(where->line());
        } else {
            line += "<unknown>";
        }
        line += "] ";
    }
    line += message;
    line.push_back('\n');
    return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::source_location where) {
    if (!enabled(level)) {
        return;
    }
    std::string line = format_line(level, target, message, thread_number(), where,
                                   utc_seconds_of_day_now(), colour_enabled);
    const bool to_stderr = level == Level::Error;
    if (to_stderr ? stderr_is_journal : stdout_is_journal) {
        line = journal_lines(level, line);
    }
    std::FILE* stream = to_stderr ? stderr : stdout;
    {
        std::lock_guard guard(stream_lock);
        // A line that cannot be written is dropped; there is nobody to tell.
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    }
    // After the line and outside the streams' lock: a listener that takes
    // its time holds up no other thread's line.
    if (to_stderr) {
        std::shared_lock guard(listener_lock);
        if (error_listener != nullptr) {
            error_listener(message);
        }
    }
}

}  // namespace zelvo_platform::log
