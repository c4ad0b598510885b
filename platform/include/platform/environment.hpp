// The environment variables the program reads, and the `.env` loader
// writes: the process environment in the program, a map in tests. Every
// module takes an Environment instead of calling getenv.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo_platform {

class Environment {
  public:
    using Variables = std::map<std::string, std::string, std::less<>>;

    // The process environment (getenv and setenv).
    static Environment process();
    // A map of its own, for tests; `set` writes to this copy only.
    static Environment from_map(Variables variables);

    // The value as bytes; nothing when the variable is not set.
    std::optional<std::string> get(std::string_view name) const;
    // The value as text; nothing when the variable is not set or its value
    // is not valid UTF-8.
    std::optional<std::string> text(std::string_view name) const;
    // Sets (or replaces) a variable.
    void set(const std::string& name, const std::string& value) const;
    // Every variable with its value as bytes, in a copy.
    Variables variables() const;

  private:
    explicit Environment(std::shared_ptr<Variables> variables) : variables_(std::move(variables)) {}

    // Empty for the process environment.
    std::shared_ptr<Variables> variables_;
};

}  // namespace zelvo_platform
