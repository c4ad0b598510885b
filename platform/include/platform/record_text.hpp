// The record text every type uses to show itself: in one line as the
// diagnostic form of an error ("Os { code: 2, kind: NotFound }"), and over
// several lines, four spaces a level, in demo mode and debug log lines:
//
//   Os {                    Ok(                  [
//       code: 2,                Spec {               "a",
//       kind: NotFound,             cpu_cores: 4,    "b",
//   }                           },               ]
//                           )
//
// A type describes itself once as a `Record` and takes both layouts from it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_platform {

class Record {
  public:
    // A value shown as written: a number, a kind name such as NotFound.
    static Record atom(std::string text);
    // A text as a quoted string literal (debug_quote): "a \"b\"".
    static Record quoted(std::string_view text);
    // "Name { field: value, ... }"; with no fields, just "Name".
    static Record structure(std::string name);
    // "Name(value, ...)"; with no values, just "Name".
    static Record tuple(std::string name);
    // "[value, ...]"; "[]" when empty.
    static Record list();

    // A named field of a structure.
    Record& field(std::string name, Record value) &;
    Record&& field(std::string name, Record value) &&;
    // A value of a tuple or a list.
    Record& item(Record value) &;
    Record&& item(Record value) &&;

    // The one-line layout.
    std::string compact() const;
    // The multi-line layout, without a line break after the last line.
    std::string pretty() const;

  private:
    enum class Kind { Atom, Structure, Tuple, List };

    Record(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    void write(std::string& out, bool multi_line, std::size_t depth) const;

    Kind kind_;
    // The atom's text, or the structure's or tuple's name.
    std::string text_;
    // Field names are empty in tuples and lists.
    std::vector<std::pair<std::string, Record>> children_;
};

// The diagnostic form every error type shares: its record in one line. An
// error type derives from `RecordDiagnostic` of itself and defines
// `to_record()`:
//
//   class IoError : public RecordDiagnostic<IoError> {
//     public:
//       std::string display() const;
//       Record to_record() const;
//   };
//
//   IoError::from_errno(2).diagnostic();
//   // Os { code: 2, kind: NotFound, message: "No such file or directory" }
template <class Error>
class RecordDiagnostic {
  public:
    std::string diagnostic() const {
        return static_cast<const Error&>(*this).to_record().compact();
    }
};

}  // namespace zelvo_platform
