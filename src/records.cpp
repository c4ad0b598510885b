#include "records.hpp"

#include "platform/record_text.hpp"
#include "platform/text_format.hpp"

namespace zelvo_system_stats {

using zelvo_platform::Record;

namespace {

// The fields of each record in their one order, handed to
// `field(name, value)`: JSON and record text both follow it.
template <class Field>
void for_each_field(const Spec& hardware, Field&& field) {
    field("boot_time", hardware.boot_time);
    field("cpu_cores", hardware.cpu_cores);
    field("cpu_freq", hardware.cpu_freq);
    field("cpu_model", hardware.cpu_model);
    field("total_ram", hardware.total_ram);
    field("total_swap", hardware.total_swap);
}

template <class Field>
void for_each_field(const Performance& performance, Field&& field) {
    field("load_avg_user", performance.load_avg_user);
    field("load_avg_system", performance.load_avg_system);
    field("load_avg_wait", performance.load_avg_wait);
    field("ram_usage_percent", performance.ram_usage_percent);
    field("swap_usage_percent", performance.swap_usage_percent);
}

template <class Field>
void for_each_field(const Package& package, Field&& field) {
    field("name", package.name);
    field("version", package.version);
    field("store_location", package.store_location);
}

// A field's value in JSON: whole numbers in decimal, floats as
// json_float (null when not finite), texts as JSON strings.
std::string json_value(std::uint64_t value) {
    return std::to_string(value);
}
std::string json_value(float value) {
    return zelvo_platform::json_float(value);
}
std::string json_value(const std::string& value) {
    return zelvo_platform::json_quote(value);
}

// The same in record text: floats as debug_float (NaN, inf), texts quoted.
Record record_value(std::uint64_t value) {
    return Record::atom(std::to_string(value));
}
Record record_value(float value) {
    return Record::atom(zelvo_platform::debug_float(value));
}
Record record_value(const std::string& value) {
    return Record::quoted(value);
}

// A record as one compact JSON object, members in field order.
template <class R>
std::string json_object(const R& record) {
    std::string text = "{";
    for_each_field(record, [&](std::string_view name, const auto& value) {
        text += text.size() == 1 ? "\"" : ",\"";
        text += name;
        text += "\":";
        text += json_value(value);
    });
    return text + "}";
}

// A record as a structure named `name`, fields in field order.
template <class R>
Record structure(std::string name, const R& record) {
    Record out = Record::structure(std::move(name));
    for_each_field(record, [&](std::string_view field, const auto& value) {
        out.field(std::string(field), record_value(value));
    });
    return out;
}

}  // namespace

std::string to_json(const Spec& hardware) {
    return json_object(hardware);
}

std::string to_json(const Performance& performance) {
    return json_object(performance);
}

std::string to_json(const Package& package) {
    return json_object(package);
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

Record to_record(const Spec& hardware) {
    return structure("Spec", hardware);
}

Record to_record(const Performance& performance) {
    return structure("Performance", performance);
}

Record to_record(const Package& package) {
    return structure("Package", package);
}

Record to_record(const SystemPackages& packages) {
    Record list = Record::list();
    for (const Package& package : packages.packages) {
        list.item(to_record(package));
    }
    return Record::tuple("SystemPackages").item(std::move(list));
}

}  // namespace zelvo_system_stats
