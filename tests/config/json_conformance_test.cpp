// The reader against JSONTestSuite's parsing corpus: every y_ document accepted, every n_
// document rejected, and every i_ document (where RFC 8259 leaves the choice open) handled as
// json_reader.h documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/json_reader.h"

namespace ovra {
namespace {

namespace fs = std::filesystem;

struct Sample {
    std::string name;
    std::string bytes;
};

class Conformance : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(OVRA_JSON_TEST_SUITE_DIR) / "test_parsing";
        if (!fs::is_directory(dir_)) {
            GTEST_SKIP() << "no JSONTestSuite at " << dir_;
        }
    }

    // Every sample whose file name starts with `prefix`, in name order.
    std::vector<Sample> samples(std::string_view prefix) const {
        std::vector<Sample> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".json")) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                out.push_back({name, bytes.str()});
            }
        }
        std::sort(out.begin(), out.end(),
                  [](const Sample& a, const Sample& b) { return a.name < b.name; });
        return out;
    }

    fs::path dir_;
};

TEST_F(Conformance, AcceptsEveryValidDocument) {
    const auto all = samples("y_");
    ASSERT_GT(all.size(), 90u);
    for (const Sample& s : all) {
        Status err = validateJson(s.bytes);
        EXPECT_FALSE(err) << s.name << ": " << err->text();
    }
}

TEST_F(Conformance, RejectsEveryInvalidDocument) {
    const auto all = samples("n_");
    ASSERT_GT(all.size(), 150u);
    for (const Sample& s : all) {
        EXPECT_TRUE(validateJson(s.bytes)) << s.name << " was accepted";
    }
}

// The outcome for each implementation-defined sample under the reader's documented choices:
// numbers of any size are valid, escaped lone surrogates are valid, invalid UTF-8, a BOM and
// UTF-16 are not. A sample missing from the table fails the test until it has been decided.
TEST_F(Conformance, DecidesImplementationDefinedDocumentsAsDocumented) {
    const std::map<std::string, bool> accepted{
        {"i_number_double_huge_neg_exp.json", true},
        {"i_number_huge_exp.json", true},
        {"i_number_neg_int_huge_exp.json", true},
        {"i_number_pos_double_huge_exp.json", true},
        {"i_number_real_neg_overflow.json", true},
        {"i_number_real_pos_overflow.json", true},
        {"i_number_real_underflow.json", true},
        {"i_number_too_big_neg_int.json", true},
        {"i_number_too_big_pos_int.json", true},
        {"i_number_very_big_negative_int.json", true},
        {"i_object_key_lone_2nd_surrogate.json", true},
        {"i_string_1st_surrogate_but_2nd_missing.json", true},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
        {"i_string_UTF-16LE_with_BOM.json", false},
        {"i_string_UTF-8_invalid_sequence.json", false},
        {"i_string_UTF8_surrogate_U+D800.json", false},
        {"i_string_incomplete_surrogate_and_escape_valid.json", true},
        {"i_string_incomplete_surrogate_pair.json", true},
        {"i_string_incomplete_surrogates_escape_valid.json", true},
        {"i_string_invalid_lonely_surrogate.json", true},
        {"i_string_invalid_surrogate.json", true},
        {"i_string_invalid_utf-8.json", false},
        {"i_string_inverted_surrogates_U+1D11E.json", true},
        {"i_string_iso_latin_1.json", false},
        {"i_string_lone_second_surrogate.json", true},
        {"i_string_lone_utf8_continuation_byte.json", false},
        {"i_string_not_in_unicode_range.json", false},
        {"i_string_overlong_sequence_2_bytes.json", false},
        {"i_string_overlong_sequence_6_bytes.json", false},
        {"i_string_overlong_sequence_6_bytes_null.json", false},
        {"i_string_truncated-utf-8.json", false},
        {"i_string_utf16BE_no_BOM.json", false},
        {"i_string_utf16LE_no_BOM.json", false},
        {"i_structure_500_nested_arrays.json", true},
        {"i_structure_UTF-8_BOM_empty_object.json", false},
    };
    const auto all = samples("i_");
    ASSERT_FALSE(all.empty());
    for (const Sample& s : all) {
        Status err = validateJson(s.bytes);
        auto it = accepted.find(s.name);
        if (it == accepted.end()) {
            ADD_FAILURE() << s.name << " is not classified; the reader "
                          << (err ? "rejects it: " + err->text() : "accepts it");
            continue;
        }
        EXPECT_EQ(!err, it->second) << s.name << (err ? ": " + err->text() : " was accepted");
    }
}

}  // namespace
}  // namespace ovra
