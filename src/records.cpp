#include "records.hpp"

#include "platform/record_text.hpp"
#include "platform/text_format.hpp"

namespace zelvo_system_stats {

using zelvo_platform::debug_float;
using zelvo_platform::debug_quote;
using zelvo_platform::json_float;
using zelvo_platform::json_quote;
using zelvo_platform::Record;

namespace {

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

namespace {

Record number(auto value) {
    return Record::atom(std::to_string(value));
}
Record quoted(std::string_view text) {
    return Record::atom(debug_quote(text));
}
Record decimal(float value) {
    return Record::atom(debug_float(value));
}

}  // namespace

Record to_record(const Spec& hardware) {
    return Record::structure("Spec")
        .field("boot_time", number(hardware.boot_time))
        .field("cpu_cores", number(hardware.cpu_cores))
        .field("cpu_freq", number(hardware.cpu_freq))
        .field("cpu_model", quoted(hardware.cpu_model))
        .field("total_ram", number(hardware.total_ram))
        .field("total_swap", number(hardware.total_swap));
}

Record to_record(const Performance& performance) {
    return Record::structure("Performance")
        .field("load_avg_user", decimal(performance.load_avg_user))
        .field("load_avg_system", decimal(performance.load_avg_system))
        .field("load_avg_wait", decimal(performance.load_avg_wait))
        .field("ram_usage_percent", decimal(performance.ram_usage_percent))
        .field("swap_usage_percent", decimal(performance.swap_usage_percent));
}

Record to_record(const Package& package) {
    return Record::structure("Package")
        .field("name", quoted(package.name))
        .field("version", quoted(package.version))
        .field("store_location", quoted(package.store_location));
}

Record to_record(const SystemPackages& packages) {
    Record list = Record::list();
    for (const Package& package : packages.packages) {
        list.item(to_record(package));
    }
    return Record::tuple("SystemPackages").item(std::move(list));
}

}  // namespace zelvo_system_stats
