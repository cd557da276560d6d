// The writable columns a policy takes from its write record: the record's members that are
// stored columns, in the record's order, less the key and what the server sets, with the
// written-out differences applied; a difference that is none fails loudly.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "api/resource.h"

namespace {

struct Note {
  int64_t Id = 0;
  std::string Title;
  std::string Describe_;
  std::string Draft;  // kept out of the table
  int64_t Uid = 0;
  int64_t CreateTime = 0;
  std::string TableName() const { return "note"; }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Note>(
        "Note", UTILS_FIELD(Note, Id).Db("primaryKey;autoIncrement"), UTILS_FIELD(Note, Title),
        UTILS_FIELD(Note, Describe_).Db("column:describe"), UTILS_FIELD(Note, Draft).Db("-"),
        UTILS_FIELD(Note, Uid).Owner(), UTILS_FIELD(Note, CreateTime).Db("autoCreateTime").ReadOnly());
    return r;
  }
};

// Not in the table's order, with members the table lacks or does not store.
struct NoteWrite {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Draft;
  std::string Describe_;
  std::string Tags;
  std::string Title;
  int64_t CreateTime = 0;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<NoteWrite>(
        "NoteWrite", UTILS_FIELD(NoteWrite, Id), UTILS_FIELD(NoteWrite, Uid), UTILS_FIELD(NoteWrite, Draft),
        UTILS_FIELD(NoteWrite, Describe_), UTILS_FIELD(NoteWrite, Tags), UTILS_FIELD(NoteWrite, Title),
        UTILS_FIELD(NoteWrite, CreateTime));
    return r;
  }
};

TEST(WriteColumns, FromTheWriteRecordWithTheDifferencesWrittenOut) {
  struct Case {
    const char* name;
    api::ColumnDiff diff;
    std::vector<std::string> columns;  // empty with `fails`
    bool fails = false;
  };
  const std::vector<Case> cases = {
      // no id, no draft (not stored), no tags (no column), no create_time (the server's)
      {"derived", {}, {"uid", "describe", "title"}},
      {"except", {.except = {"uid"}}, {"describe", "title"}},
      {"extra appended", {.extra = {"create_time"}}, {"uid", "describe", "title", "create_time"}},
      {"both", {.except = {"uid", "title"}, .extra = {"create_time"}}, {"describe", "create_time"}},
      {"except of a column not written", {.except = {"create_time"}}, {}, true},
      {"except of a member without column", {.except = {"tags"}}, {}, true},
      {"extra already written", {.extra = {"title"}}, {}, true},
      {"extra that is no column", {.extra = {"draft"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_THROW((api::WriteColumns<NoteWrite, Note>(c.diff)), std::logic_error);
      continue;
    }
    EXPECT_EQ((api::WriteColumns<NoteWrite, Note>(c.diff)), c.columns);
  }
}

}  // namespace
