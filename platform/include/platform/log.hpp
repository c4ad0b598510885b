// The process-wide terminal logger.
//
// Every record has a level, a target (the module path of the code that logs,
// such as "zelvo_system_stats::submission") and a message. Until `install` is
// called records are dropped; afterwards each record that passes the level
// filter becomes one line:
//
//   09:15:02 [ERROR] Failed to get installed packages
//   09:15:02 [DEBUG] (3) zelvo_system_stats: No package changes detected
//   09:15:02 [TRACE] (1) zelvo_oidc: [src/device.cpp:42] message
//
// Error lines go to standard error, all others to standard output, each
// flushed at once under one lock so lines of different threads never mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace zelvo_platform::log {

// Record levels, most severe first.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A filter passes every record at least as severe as itself; Off passes none.
enum class LevelFilter : std::uint8_t {
    Off = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// How a line is laid out and where it goes. Colour follows the environment:
// allowed when TERM is set and not "dumb" and NO_COLOR is not set.
struct LoggerOptions {
    LevelFilter filter = LevelFilter::Info;
    bool colour = false;
    // The stream is the service manager's journal: each line on it starts
    // with its syslog priority (journal_priority_prefix), which the journal
    // takes off and keeps as the entry's priority.
    bool stdout_is_journal = false;
    bool stderr_is_journal = false;
};

// Hears the message of every error record the logger writes, after the line
// and outside the lock on the streams, so other threads' lines go on while
// it runs; it may run on several threads at once and must not log. One
// listener for the process; a later call replaces it and returns once the
// old one runs nowhere. Service mode shows the last error in its status.
void set_error_listener(void (*listener)(std::string_view message));

// "<3>" for error, "<4>" warn, "<6>" info, "<7>" debug and trace.
std::string_view journal_priority_prefix(Level level);

// `text` (one or more lines, each ending with "\n") as the journal is to
// read it: every line starts with the level's priority prefix, since the
// journal takes each line for an entry of its own; NUL, which ends a line
// for the journal too, and CR, which sends a terminal showing the entry
// back over it, are written "\0" and "\r".
std::string journal_lines(Level level, std::string_view text);

// Colour as the environment allows it, from the value of TERM and whether
// NO_COLOR is set: TERM is set (to any bytes) and is not "dumb", and NO_COLOR
// is not set at all (also not to the empty text). Whether the stream is a
// terminal is deliberately not tested.
bool colour_allowed(const std::optional<std::string>& term, bool no_color);

// Installs the terminal logger once for the life of the process. A second
// call changes nothing and returns false.
bool install(LoggerOptions options);

namespace detail {
extern std::atomic<std::uint8_t> max_level;  // 0 until installed
std::uint32_t next_thread_number();
void adopt_thread_number(std::uint32_t number);
}  // namespace detail

// The only cost of a record below the filter: one relaxed load and a compare.
inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Writes one record (callers go through ZELVO_LOG so the message is built
// only for records that pass the filter).
void write(Level level, std::string_view target, std::string_view message,
           std::source_location where = std::source_location::current());

// The line for a record, without colour decisions of its own: the pieces
// the logger writes, exposed so the layout can be checked exactly.
// `utc_seconds_of_day` is the time of day in whole seconds (0..86399).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::uint32_t thread_number, std::optional<std::source_location> where,
                        std::uint32_t utc_seconds_of_day, bool colour);

// Small positive number of the calling thread. The main thread claims 1 at
// start-up; threads started with `start_thread` get the next number at the
// moment they are created. Any other thread gets one when it first asks.
std::uint32_t thread_number();

// Starts a thread that carries the next thread number. `body` takes the
// thread's stop token; the returned thread requests a stop and joins when
// it goes.
template <typename F>
std::jthread start_thread(F&& body) {
    std::uint32_t number = detail::next_thread_number();
    return std::jthread([number, body = std::forward<F>(body)](std::stop_token stop) mutable {
        detail::adopt_thread_number(number);
        body(std::move(stop));
    });
}

}  // namespace zelvo_platform::log

// ZELVO_LOG(Level, target, message-expression): the message expression is
// evaluated only when the level passes the filter.
#define ZELVO_LOG(level, target, message)                                               \
    do {                                                                                \
        if (::zelvo_platform::log::enabled(::zelvo_platform::log::Level::level)) {      \
            ::zelvo_platform::log::write(::zelvo_platform::log::Level::level, (target), \
                                         (message));                                    \
        }                                                                               \
    } while (false)
