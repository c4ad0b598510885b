#include "platform/record_text.hpp"

#include <gtest/gtest.h>

namespace {

using zelvo_platform::Record;

struct Case {
    const char* name;
    Record record;
    const char* compact;
    const char* pretty;
};

TEST(RecordText, BothLayoutsOfEachShape) {
    const Case cases[] = {
        {"atom", Record::atom("NotFound"), "NotFound", "NotFound"},
        {"quoted text", Record::quoted("a \"b\"\n"), "\"a \\\"b\\\"\\n\"", "\"a \\\"b\\\"\\n\""},
        {"unit structure", Record::structure("Empty"), "Empty", "Empty"},
        {"unit tuple", Record::tuple("None"), "None", "None"},
        {"empty list", Record::list(), "[]", "[]"},
        {"structure",
         Record::structure("Os")
             .field("code", Record::atom("2"))
             .field("kind", Record::atom("NotFound")),
         "Os { code: 2, kind: NotFound }", "Os {\n    code: 2,\n    kind: NotFound,\n}"},
        {"tuple of a list of structures",
         Record::tuple("Ok").item(Record::list()
                                      .item(Record::structure("P").field("a", Record::atom("1")))
                                      .item(Record::structure("P").field("a", Record::atom("2")))),
         "Ok([P { a: 1 }, P { a: 2 }])",
         "Ok(\n    [\n        P {\n            a: 1,\n        },\n        P {\n            a: 2,\n"
         "        },\n    ],\n)"},
        {"tuple of two", Record::tuple("T").item(Record::atom("1")).item(Record::atom("\"x\"")),
         "T(1, \"x\")", "T(\n    1,\n    \"x\",\n)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.compact(), c.compact);
        EXPECT_EQ(c.record.pretty(), c.pretty);
    }
}

}  // namespace
