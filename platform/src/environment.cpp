#include "platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/text.hpp"

namespace zelvo_platform {

Environment Environment::process() {
    return Environment(nullptr);
}

Environment Environment::from_map(Variables variables) {
    return Environment(std::make_shared<Variables>(std::move(variables)));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    if (variables_) {
        auto found = variables_->find(name);
        if (found == variables_->end()) {
            return std::nullopt;
        }
        return found->second;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> Environment::text(std::string_view name) const {
    std::optional<std::string> value = get(name);
    if (value && !is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

Environment::Variables Environment::variables() const {
    if (variables_) {
        return *variables_;
    }
    Variables all;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            all.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return all;
}

void Environment::set(const std::string& name, const std::string& value) const {
    if (variables_) {
        (*variables_)[name] = value;
        return;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zelvo_platform
