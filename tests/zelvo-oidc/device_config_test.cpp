#include "zelvo_oidc/device_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "support/test_support.hpp"

namespace {

using zelvo_oidc::DeviceConfig;
using zelvo_oidc::DeviceError;
using zelvo_oidc::load_device_config;
using zelvo_oidc::parse_device_config;

// A valid identity file, one key a line in declaration order (so `host` is
// on line 3 and `is_managed` on line 6).
const std::pair<const char*, const char*> base_lines[] = {
    {"client_id", "client_id: 67e55044-10b1-426f-9247-bb680e5fe0c8"},
    {"domain", "domain: example.org"},
    {"host", "host: https://id.example.org"},
    {"id", "id: 9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70"},
    {"initiated_on", "initiated_on: \"2024-03-18\""},
    {"is_managed", "is_managed: false"},
    {"key_security", "key_security: software"},
    {"key_type", "key_type: rsa"},
    {"location", "location: lab"},
    {"role", "role: server"},
    {"title", "title: build-host"},
};

// The valid file with some keys' lines replaced (nullopt removes the key)
// and `extra` appended.
std::string device_yaml(const std::map<std::string, std::optional<std::string>>& changes = {},
                        const std::string& extra = "") {
    std::string text;
    for (const auto& [key, line] : base_lines) {
        const auto change = changes.find(key);
        if (change == changes.end()) {
            text += std::string(line) + "\n";
        } else if (change->second) {
            text += *change->second + "\n";
        }
    }
    return text + extra;
}

// A case for a file that must parse. `check` looks at the fields that matter to the case, and only
// the plain file has all of them compared.
struct Accepted {
    const char* name;
    std::string yaml;
    std::function<void(const DeviceConfig&)> check;
};

TEST(ParseDeviceConfig, AcceptsWhatTheFormatAllows) {
    const Accepted cases[] = {
        {"the plain file", device_yaml(),
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.client_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
             EXPECT_EQ(c.domain, "example.org");
             EXPECT_EQ(c.host, "https://id.example.org");
             EXPECT_EQ(c.id.to_string(), "9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70");
             EXPECT_EQ(c.initiated_on, "2024-03-18");
             EXPECT_FALSE(c.is_managed);
             EXPECT_EQ(c.key_security, "software");
             EXPECT_EQ(c.key_type, "rsa");
             EXPECT_EQ(c.location, "lab");
             EXPECT_EQ(c.role, "server");
             EXPECT_EQ(c.title, "build-host");
         }},
        {"keys in another order",
         "title: t\nrole: r\nlocation: l\nkey_type: k\nkey_security: s\nis_managed: true\n"
         "initiated_on: i\nid: 9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70\nhost: h\ndomain: d\n"
         "client_id: 67e55044-10b1-426f-9247-bb680e5fe0c8\n",
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.title, "t");
             EXPECT_EQ(c.host, "h");
             // The base file says false, so true here shows that the value was read from this
             // text.
             EXPECT_TRUE(c.is_managed);
         }},
        {"unknown keys of every shape, repeated too",
         device_yaml({},
                     "serial: 7\nserial: 8\ntags: [a, b]\nmeta: {x: 1}\n~: null-key\n"
                     "\"\": empty key\n42: numeric key\nextra:\n"),
         [](const DeviceConfig& c) { EXPECT_EQ(c.title, "build-host"); }},
        {"client_id in upper case",
         device_yaml({{"client_id", "client_id: 67E55044-10B1-426F-9247-BB680E5FE0C8"}}),
         [](const DeviceConfig& c) {
             // to_string() gives the lower-case form however the file spells the digits, so the
             // same expected text serves several spellings.
             EXPECT_EQ(c.client_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
         }},
        {"client_id braced",
         device_yaml({{"client_id", "client_id: '{67e55044-10b1-426f-9247-bb680e5fe0c8}'"}}),
         [](const DeviceConfig& c) {
             // The YAML value is quoted because a plain one starting with a brace would open a
             // flow mapping.
             EXPECT_EQ(c.client_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
         }},
        {"client_id with urn prefix and 32-digit id",
         device_yaml({{"client_id", "client_id: urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
                      {"id", "id: 9E107D9D372B4B688FD17A2C4D5E6F70"}}),
         [](const DeviceConfig& c) {
             EXPECT_EQ(c.client_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
             // The 32 digits come back grouped as 8-4-4-4-12, the same form that the hyphenated
             // spelling gives.
             EXPECT_EQ(c.id.to_string(), "9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70");
         }},
        {"unquoted date and time stamp stay their text",
         device_yaml({{"initiated_on", "initiated_on: 2024-03-18"},
                      {"location", "location: 2024-03-18T09:30:00.5Z"}}),
         [](const DeviceConfig& c) {
             // YAML readers may turn an unquoted date into a date value; here the characters of
             // the file have to survive, down to the fraction of a second in the next field.
             EXPECT_EQ(c.initiated_on, "2024-03-18");
             EXPECT_EQ(c.location, "2024-03-18T09:30:00.5Z");
         }},
        {"numbers, booleans and null words in string fields stay their text",
         device_yaml({{"key_type", "key_type: 0x1F"},
                      {"domain", "domain: 007"},
                      {"key_security", "key_security: yes"},
                      {"location", "location: ~   # unknown"},
                      {"role", "role: null"},
                      {"title", "title: \"true\""}}),
         [](const DeviceConfig& c) {
             // The text is not read as a number first: 0x1F does not become 31, nor 007 become 7.
             EXPECT_EQ(c.key_type, "0x1F");
             EXPECT_EQ(c.domain, "007");
             EXPECT_EQ(c.key_security, "yes");
             // The comment after the value and the spaces before it are not part of the text. A
             // null word is kept in a string field, while is_managed refuses it.
             EXPECT_EQ(c.location, "~");
             EXPECT_EQ(c.role, "null");
             EXPECT_EQ(c.title, "true");
         }},
        {"empty values are empty text", device_yaml({{"role", "role:"}, {"title", "title:"}}),
         [](const DeviceConfig& c) {
             // A key with nothing after the colon has a null value in YAML. In a string field that
             // counts as present and empty, not as a missing field.
             EXPECT_EQ(c.role, "");
             EXPECT_EQ(c.title, "");
         }},
        {"aliases",
         device_yaml({{"domain", "domain: &d example.org"}, {"location", "location: *d"}}),
         [](const DeviceConfig& c) { EXPECT_EQ(c.location, "example.org"); }},
        {"flow mapping",
         "{client_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, domain: d, host: h, "
         "id: 9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70, initiated_on: i, is_managed: TRUE, "
         "key_security: s, key_type: k, location: l, role: r, title: t}",
         [](const DeviceConfig& c) { EXPECT_TRUE(c.is_managed); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = parse_device_config(c.yaml);
        // ASSERT rather than EXPECT, as the next line dereferences the result. It leaves the whole
        // test, so cases after a failing one are not run.
        ASSERT_TRUE(config.has_value()) << config.error().display();
        c.check(*config);
    }
}

// The other side, refusals of yes, on, 1, tRUE and of quoted words, is in the table of rejected
// files below.
TEST(ParseDeviceConfig, BooleansOnlyAsTheSixPlainSpellings) {
    const std::pair<const char*, bool> spellings[] = {
        {"true", true},   {"True", true},   {"TRUE", true},
        {"false", false}, {"False", false}, {"FALSE", false},
    };
    for (const auto& [spelling, value] : spellings) {
        auto config = parse_device_config(
            device_yaml({{"is_managed", std::string("is_managed: ") + spelling}}));
        ASSERT_TRUE(config.has_value()) << spelling << ": " << config.error().display();
        EXPECT_EQ(config->is_managed, value) << spelling;
    }
}

// A case for a file that must be refused. Lines and columns count from 1, which leaves 0 free to
// mean that the position is not compared; `column` is then ignored as well.
struct Rejected {
    const char* name;
    std::string yaml;
    // Each part is looked for as a substring, so a case can name just the wording that matters to
    // it.
    std::vector<std::string> message_parts;
    int line;  // 0: no position expected
    int column;
};

// The file is refused with every part of the message, and at the position
// when one is expected.
void expect_refused(const Rejected& c) {
    auto config = parse_device_config(c.yaml);
    // In this helper ASSERT returns only from the helper, so the caller's loop still goes on to
    // the next case.
    ASSERT_FALSE(config.has_value());
    const auto& error = config.error();
    // EXPECT in the loop reports all missing parts of a message at once, not just the first.
    for (const auto& part : c.message_parts) {
        EXPECT_NE(error.message.find(part), std::string::npos)
            << "message: " << error.message << "\nlacks: " << part;
    }
    if (c.line != 0) {
        EXPECT_EQ(error.line, c.line) << error.display();
        EXPECT_EQ(error.column, c.column) << error.display();
    }
}

TEST(ParseDeviceConfig, RejectsWithAMessageNamingTheCause) {
    const Rejected cases[] = {
        {"missing title", device_yaml({{"title", std::nullopt}}), {"missing field `title`"}, 1, 1},
        {"missing client_id reported before later ones",
         device_yaml({{"client_id", std::nullopt}, {"title", std::nullopt}}),
         {"missing field `client_id`"},
         1,
         1},
        {"duplicate host",
         device_yaml({}, "host: https://other.example.org\n"),
         {"duplicate field `host`"},
         12,
         1},
        {"duplicate reported at the repeat even before a missing key",
         device_yaml({{"title", std::nullopt}}, "  \nrole: again\n"),
         {"duplicate field `role`"},
         12,
         1},
        {"quoted true",
         device_yaml({{"is_managed", "is_managed: \"true\""}}),
         {"is_managed: invalid type: string of 4 characters, expected a boolean"},
         6,
         13},
        {"single-quoted false",
         device_yaml({{"is_managed", "is_managed: 'false'"}}),
         {"expected a boolean"},
         6,
         13},
        {"yes",
         device_yaml({{"is_managed", "is_managed: yes"}}),
         {"is_managed: invalid type: string of 3 characters, expected a boolean"},
         6,
         13},
        {"on", device_yaml({{"is_managed", "is_managed: on"}}), {"expected a boolean"}, 6, 13},
        {"odd case",
         device_yaml({{"is_managed", "is_managed: tRUE"}}),
         {"expected a boolean"},
         6,
         13},
        {"number", device_yaml({{"is_managed", "is_managed: 1"}}), {"expected a boolean"}, 6, 13},
        {"null boolean",
         device_yaml({{"is_managed", "is_managed: ~"}}),
         {"invalid type: null, expected a boolean"},
         6,
         13},
        {"sequence boolean",
         device_yaml({{"is_managed", "is_managed: [true]"}}),
         {"invalid type: sequence, expected a boolean"},
         6,
         13},
        {"client_id not a UUID",
         device_yaml({{"client_id", "client_id: 67e55044-10b1-426f-9247-bb680e5fe0cz"}}),
         {"client_id: invalid value: string of 36 characters, expected a UUID (invalid "
          "character `z` at position 35)"},
         1,
         12},
        {"id empty", device_yaml({{"id", "id:"}}), {"id: invalid value", "expected a UUID"}, 0, 0},
        {"id as a sequence",
         device_yaml({{"id", "id: [1, 2]"}}),
         {"id: invalid type: sequence, expected a UUID"},
         4,
         5},
        {"string field as a map",
         device_yaml({{"title", "title: {a: 1}"}}),
         {"title: invalid type: map, expected a string"},
         11,
         8},
        {"top level sequence",
         "- a\n- b\n",
         {"invalid type: sequence, expected struct DeviceConfig"},
         1,
         1},
        {"top level scalar",
         "hello\n",
         {"invalid type: string of 5 characters, expected struct DeviceConfig"},
         1,
         1},
        {"top level scalar of one character, not ASCII",
         "\"\u00e9\"\n",
         {"invalid type: string of 1 character, expected struct DeviceConfig"},
         1,
         1},
        {"null document", "--- ~\n", {"invalid type: null, expected struct DeviceConfig"}, 0, 0},
        {"empty file", "", {"expected struct DeviceConfig"}, 0, 0},
        {"only a comment", "# nothing yet\n", {"expected struct DeviceConfig"}, 0, 0},
        {"sequence as a key",
         device_yaml({}, "[a, b]: 1\n"),
         {"invalid type: sequence, expected a field identifier"},
         12,
         1},
        {"map as a key",
         device_yaml({}, "? {a: 1}\n: 2\n"),
         {"invalid type: map, expected a field identifier"},
         12,
         3},
        {"not YAML", device_yaml({}, "tags: [a, b\n"), {"end of sequence flow not found"}, 13, 1},
        {"two documents",
         device_yaml() + "---\n" + device_yaml(),
         {"more than one YAML document"},
         13,
         1},
        // A "," where no flow collection is open: where the reader meets it.
        {"a comma after a sequence", "- a\n,", {"did not find expected '-' indicator"}, 2, 1},
        {"a comma alone", ",", {"did not find expected node content"}, 1, 1},
        {"a comma after a scalar", "\"x\",- b", {"more than one YAML document"}, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c);
    }
}

// Files made to cost time or memory end at once with an error naming the
// limit and where it was passed: repeats of a large anchor (aliases may
// repeat 64 KiB in all) and deep nesting (16 levels; the YAML parser's own
// work grows with the depth). Each file is within the size limit.
TEST(ParseDeviceConfig, RefusesAliasRepeatsAndNestingPastTheLimits) {
    // Exactly the 65,536 bytes that aliases may repeat: the first repeat uses up the whole
    // allowance and the second passes it.
    const std::string large(64 * 1024, 'x');
    // Builds the long inputs from one short line, so the table shows the pattern and the count
    // instead of the text.
    auto repeated = [](const std::string& line, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += line;
        }
        return text;
    };
    const std::string deep(200'000, '[');  // 200,000 nested sequences, 400 KB with their ends
    const std::string ends(200'000, ']');
    const Rejected cases[] = {
        {"an anchored 64 KiB scalar repeated by two thousand alias pairs",
         "big: &a " + large + "\n" + repeated("*a : *a\n", 2000),
         {"aliases repeat more than 65536 bytes"},
         3,
         1},
        {"a field's value repeated from a large anchor",
         device_yaml({{"title", "title: &a " + large}}) + repeated("title: *a\n", 2000),
         {"aliases repeat more than 65536 bytes"},
         13,
         8},
        {"nesting at the start of a value",
         device_yaml({{"title", "title: " + deep + ends}}),
         {"collections nested more than 16 deep"},
         11,
         8 + 15},
        {"nesting in the middle of a value",
         device_yaml({{"title", "title: [a, {b: [c, " + deep + ends + "]}]"}}),
         {"collections nested more than 16 deep"},
         11,
         20 + 12},
        {"nesting under a key that names no field",
         device_yaml({}, "extra: " + deep + ends + "\n"),
         {"collections nested more than 16 deep"},
         12,
         8 + 15},
        {"nesting as the document", deep + ends, {"collections nested more than 16 deep"}, 1, 17},
        {"nesting without an end", deep, {"collections nested more than 16 deep"}, 1, 17},
        {"nested block sequences",
         repeated("- ", 100'000) + "a\n",
         {"collections nested more than 16 deep"},
         1,
         33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a case from growing past the size limit unnoticed, where a loaded file would be
        // refused for its size and not for the limit under test.
        ASSERT_LE(c.yaml.size(), zelvo_oidc::kMaxIdentityFileSize);
        expect_refused(c);
    }
}

// What sits under a key that names no field is passed over, not copied:
// aliases there count against no limit, and nesting up to the limit is fine.
TEST(ParseDeviceConfig, PassesOverWhatUnknownKeysHold) {
    const std::string large(64 * 1024, 'x');
    // The anchor sits in a known field, so its text is really read once; only the aliases that
    // follow are passed over.
    std::string text = device_yaml({{"title", "title: &a " + large}});
    // Copied out, these repeats would come to 2000 times 65,536 bytes, about 131 MB. The repeated
    // unknown key is no duplicate error either.
    for (int i = 0; i < 2000; ++i) {
        text += "notes: *a\n";
    }
    // With the mapping around it as level 1, fifteen brackets reach level 16 exactly, the deepest
    // that is allowed.
    text += "deep: " + std::string(15, '[') + std::string(15, ']') + "\n";
    auto config = parse_device_config(text);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    // Defining the anchor does not count as a repeat, so a field of the full 64 KiB comes through
    // whole.
    EXPECT_EQ(config->title, large);
}

// The issuer is plain text put together, so what the host holds shows up in it: a trailing slash
// gives two slashes, an /oidc already there is followed by another, and a space is not encoded.
// Tidying the URL in get_issuer_url() would break these cases.
TEST(DeviceConfigIssuerUrl, IsHostFollowedByOidcWithoutNormalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://id.example.org", "https://id.example.org/oidc"},
        {"https://id.example.org/", "https://id.example.org//oidc"},
        {"https://id.example.org/oidc", "https://id.example.org/oidc/oidc"},
        {"id.example.org", "id.example.org/oidc"},
        {"https://id.example.org/a b", "https://id.example.org/a b/oidc"},
        {"", "/oidc"},
    };
    for (const auto& [host, issuer] : cases) {
        // The host is set directly on a fresh object, without the parser, so an empty host or one
        // without a scheme can be tried too.
        DeviceConfig config;
        config.host = host;
        EXPECT_EQ(config.get_issuer_url(), issuer) << host;
    }
}

// Goes from a file on disk to the parsed fields in one step. The expected values repeat the
// content of the fixture, so the two have to be changed together.
TEST(LoadDeviceConfig, ReadsTheToolsFile) {
    auto config = load_device_config(zelvo_test::fixture("identity/device.yml"));
    ASSERT_TRUE(config.has_value()) << config.error().diagnostic();
    EXPECT_EQ(config->client_id.to_string(), "0f3c2a8e-5b1d-4e6f-9a7b-2c4d6e8f0a1b");
    EXPECT_EQ(config->id.to_string(), "9e107d9d-372b-4b68-8fd1-7a2c4d5e6f70");
    // Here the text has a time as well as a date, and it is kept to the letter like the shorter
    // form in the parse tests.
    EXPECT_EQ(config->initiated_on, "2024-03-18T09:30:00Z");
    EXPECT_TRUE(config->is_managed);
    EXPECT_EQ(config->location, "Rack 4, Hall B");
    EXPECT_EQ(config->get_issuer_url(), "https://id.example.org/oidc");
}

// Failures before any YAML is looked at: the file cannot be read, is not UTF-8 or is too long.
// They must arrive as ConfigReadError, with the system's error number when the system refused and
// 0 when the loader did.
TEST(LoadDeviceConfig, FileFailuresAreConfigReadErrors) {
    zelvo_test::TempDir dir;
    // The single byte F6 is an o with two dots in Latin-1, but followed by "ln" it is no UTF-8
    // sequence. The hex escape ends by itself there, since l is no hex digit.
    const auto not_utf8 = dir.write("latin1.yml", device_yaml({{"location", "location: K\xf6ln"}}));
    // A valid file padded with a comment past the size an identity file may have.
    const std::string padded = device_yaml({}) + "#";
    // The filler brings the file to kMaxIdentityFileSize + 1 bytes, one more than allowed. It
    // belongs to the comment begun by "#", so the YAML stays valid and the size is the only reason
    // to refuse it.
    const auto too_large =
        dir.write("large.yml",
                  padded + std::string(zelvo_oidc::kMaxIdentityFileSize + 1 - padded.size(), 'x'));
    struct Case {
        const char* name;
        std::filesystem::path path;
        int code;  // 0: an error of its own
        std::string display;
    };
    // The texts hold Linux error numbers, 2 for ENOENT and 21 for EISDIR. An empty path has to
    // fail just like a missing file.
    const Case cases[] = {
        {"missing", dir.path() / "absent.yml", ENOENT,
         "Device reading config error: No such file or directory (os error 2)"},
        {"empty path", "", ENOENT,
         "Device reading config error: No such file or directory (os error 2)"},
        {"a directory", dir.path(), EISDIR,
         "Device reading config error: Is a directory (os error 21)"},
        {"not UTF-8", not_utf8, 0,
         "Device reading config error: stream did not contain valid UTF-8"},
        {"longer than an identity file may be", too_large, 0,
         "Device reading config error: " + too_large.string() + " holds more than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = load_device_config(c.path);
        ASSERT_FALSE(config.has_value());
        const auto* read = config.error().get_if<DeviceError::ConfigReadError>();
        // get_if() gives null when the error is of another kind, so this has to stop the test
        // before `read` is used below.
        ASSERT_NE(read, nullptr) << config.error().diagnostic();
        EXPECT_EQ(read->error.code(), c.code);
        EXPECT_EQ(config.error().display(), c.display);
    }
}

// The device's private key named as the identity file (one swapped path):
// the error names the kind and length of what the file holds, and no piece
// of the key's body reaches either of its texts.
TEST(LoadDeviceConfig, APrivateKeyGivenAsTheIdentityFileIsNeverQuoted) {
    // Both fixtures parse as YAML, which is why a parse error is expected: the first line starts
    // with dashes that no space follows, so it opens neither a list nor a document, and the whole
    // file becomes one plain string.
    for (const char* name : {"rsa_pkcs1.pem", "rsa_pkcs8.pem"}) {
        SCOPED_TRACE(name);
        const auto path = zelvo_test::fixture(std::string("identity/") + name);
        auto config = load_device_config(path);
        ASSERT_FALSE(config.has_value());
        ASSERT_NE(config.error().get_if<DeviceError::ConfigParseError>(), nullptr)
            << config.error().diagnostic();
        const std::string display = config.error().display();
        const std::string diagnostic = config.error().diagnostic();
        // The number between this beginning and the ending checked below depends on the key file,
        // so it is left open.
        EXPECT_TRUE(display.starts_with("Device config parsing error: invalid type: string of "))
            << display;
        EXPECT_TRUE(
            display.ends_with(" characters, expected struct DeviceConfig at line 1 column 1"))
            << display;
        // Searches both texts together for any 16 characters in a row from a body line of the key,
        // so even a shortened quotation would be found.
        const auto piece =
            zelvo_test::pem_body_piece_in(zelvo_test::read_file(path), display + diagnostic);
        // The message after << is evaluated only when the check fails, and then `piece` holds a
        // value.
        EXPECT_EQ(piece, std::nullopt) << *piece;
    }
}

// The file reads well here and fails in the parser, so the kind of error must change to
// ConfigParseError while the parser's message and position are carried along.
TEST(LoadDeviceConfig, ContentFailuresAreConfigParseErrors) {
    zelvo_test::TempDir dir;
    // The same fault as the first rejected case above, now written to disk, so the texts below
    // show what loading adds to the parser's own error.
    const auto path = dir.write("device.yml", device_yaml({{"title", std::nullopt}}));
    auto config = load_device_config(path);
    ASSERT_FALSE(config.has_value());
    ASSERT_NE(config.error().get_if<DeviceError::ConfigParseError>(), nullptr);
    EXPECT_EQ(config.error().display(),
              "Device config parsing error: missing field `title` at line 1 column 1");
    // Unlike display(), the diagnostic names the kind of error and gives the line and column as
    // separate fields, with the message in quotes.
    EXPECT_EQ(config.error().diagnostic(),
              "ConfigParseError(Error(\"missing field `title`\", line: 1, column: 1))");
}

}  // namespace
