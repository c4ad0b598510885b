#include "records.hpp"

#include "platform/text_format.hpp"

namespace zelvo_system_stats {

using zelvo_platform::debug_float;
using zelvo_platform::debug_quote;
using zelvo_platform::json_float;
using zelvo_platform::json_quote;

namespace {

// Builds a record text: "Name {", one "    field: value," line per field, "}".
class RecordText {
  public:
    explicit RecordText(std::string_view name) : text_(name) { text_ += " {\n"; }

    RecordText& field(std::string_view name, std::string_view value) {
        text_ += "    ";
        text_ += name;
        text_ += ": ";
        text_ += zelvo_platform::indent_following_lines(value, 4);
        text_ += ",\n";
        return *this;
    }

    std::string finish() {
        text_ += "}";
        return std::move(text_);
    }

  private:
    std::string text_;
};

// Builds a compact JSON object member by member.
class JsonObject {
  public:
    JsonObject& member(std::string_view name, std::string_view json_value) {
        text_ += text_.size() == 1 ? "\"" : ",\"";
        text_ += name;
        text_ += "\":";
        text_ += json_value;
        return *this;
    }

    std::string finish() {
        text_ += "}";
        return std::move(text_);
    }

  private:
    std::string text_ = "{";
};

}  // namespace

std::string to_json(const Spec& hardware) {
    return JsonObject()
        .member("boot_time", std::to_string(hardware.boot_time))
        .member("cpu_cores", std::to_string(hardware.cpu_cores))
        .member("cpu_freq", std::to_string(hardware.cpu_freq))
        .member("cpu_model", json_quote(hardware.cpu_model))
        .member("total_ram", std::to_string(hardware.total_ram))
        .member("total_swap", std::to_string(hardware.total_swap))
        .finish();
}

std::string to_json(const Performance& performance) {
    return JsonObject()
        .member("load_avg_user", json_float(performance.load_avg_user))
        .member("load_avg_system", json_float(performance.load_avg_system))
        .member("load_avg_wait", json_float(performance.load_avg_wait))
        .member("ram_usage_percent", json_float(performance.ram_usage_percent))
        .member("swap_usage_percent", json_float(performance.swap_usage_percent))
        .finish();
}

std::string to_json(const Package& package) {
    return JsonObject()
        .member("name", json_quote(package.name))
        .member("version", json_quote(package.version))
        .member("store_location", json_quote(package.store_location))
        .finish();
}

std::string to_json(const SystemPackages& packages) {
    std::string out = "[";
    for (const Package& package : packages.packages) {
        if (out.size() > 1) {
            out.push_back(',');
        }
        out += to_json(package);
    }
    out.push_back(']');
    return out;
}

std::string record_text(const Spec& hardware) {
    return RecordText("Spec")
        .field("boot_time", std::to_string(hardware.boot_time))
        .field("cpu_cores", std::to_string(hardware.cpu_cores))
        .field("cpu_freq", std::to_string(hardware.cpu_freq))
        .field("cpu_model", debug_quote(hardware.cpu_model))
        .field("total_ram", std::to_string(hardware.total_ram))
        .field("total_swap", std::to_string(hardware.total_swap))
        .finish();
}

std::string record_text(const Performance& performance) {
    return RecordText("Performance")
        .field("load_avg_user", debug_float(performance.load_avg_user))
        .field("load_avg_system", debug_float(performance.load_avg_system))
        .field("load_avg_wait", debug_float(performance.load_avg_wait))
        .field("ram_usage_percent", debug_float(performance.ram_usage_percent))
        .field("swap_usage_percent", debug_float(performance.swap_usage_percent))
        .finish();
}

std::string record_text(const Package& package) {
    return RecordText("Package")
        .field("name", debug_quote(package.name))
        .field("version", debug_quote(package.version))
        .field("store_location", debug_quote(package.store_location))
        .finish();
}

std::string record_text(const SystemPackages& packages) {
    std::string list;
    if (packages.packages.empty()) {
        list = "[]";
    } else {
        list = "[\n";
        for (const Package& package : packages.packages) {
            list += "    ";
            list += zelvo_platform::indent_following_lines(record_text(package), 4);
            list += ",\n";
        }
        list += "]";
    }
    return "SystemPackages(\n    " + zelvo_platform::indent_following_lines(list, 4) + ",\n)";
}

}  // namespace zelvo_system_stats
