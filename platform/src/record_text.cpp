#include "platform/record_text.hpp"

#include "platform/text_format.hpp"

namespace zelvo_platform {

Record Record::atom(std::string text) {
    return Record(Kind::Atom, std::move(text));
}

Record Record::quoted(std::string_view text) {
    return Record(Kind::Atom, debug_quote(text));
}

Record Record::structure(std::string name) {
    return Record(Kind::Structure, std::move(name));
}

Record Record::tuple(std::string name) {
    return Record(Kind::Tuple, std::move(name));
}

Record Record::list() {
    return Record(Kind::List, {});
}

Record& Record::field(std::string name, Record value) & {
    children_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Record&& Record::field(std::string name, Record value) && {
    return std::move(field(std::move(name), std::move(value)));
}

Record& Record::item(Record value) & {
    children_.emplace_back(std::string(), std::move(value));
    return *this;
}

Record&& Record::item(Record value) && {
    return std::move(item(std::move(value)));
}

std::string Record::compact() const {
    std::string out;
    write(out, false, 0);
    return out;
}

std::string Record::pretty() const {
    std::string out;
    write(out, true, 0);
    return out;
}

void Record::write(std::string& out, bool multi_line, std::size_t depth) const {
    out += text_;
    if (kind_ == Kind::Atom || (children_.empty() && kind_ != Kind::List)) {
        return;
    }
    const char* open = kind_ == Kind::Structure ? " {" : kind_ == Kind::Tuple ? "(" : "[";
    const char* close = kind_ == Kind::Structure ? "}" : kind_ == Kind::Tuple ? ")" : "]";
    out += open;
    if (children_.empty()) {
        out += close;
        return;
    }
    bool first = true;
    for (const auto& [name, value] : children_) {
        if (multi_line) {
            out += '\n';
            out.append((depth + 1) * 4, ' ');
        } else {
            out += first ? (kind_ == Kind::Structure ? " " : "") : ", ";
        }
        first = false;
        if (!name.empty()) {
            out += name;
            out += ": ";
        }
        value.write(out, multi_line, depth + 1);
        if (multi_line) {
            out += ',';
        }
    }
    if (multi_line) {
        out += '\n';
        out.append(depth * 4, ' ');
    } else if (kind_ == Kind::Structure) {
        out += ' ';
    }
    out += close;
}

}  // namespace zelvo_platform
