// Encoding and decoding of a page of records, the shape of a typical list reply.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "utils/record.h"

namespace {

struct Row {
  int64_t Id = 0, Uid = 0, Views = 0, Likes = 0, Collect = 0, Comments = 0, CreateTime = 0,
          UpdateTime = 0, DeleteTime = 0, Top = 0;
  std::string Title, Abstract, Content, Covers, Remark, Audit, Tags, Group, Json, Text;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Row>("Row",
        UTILS_FIELD(Row, Id).Json("id"), UTILS_FIELD(Row, Uid).Json("uid"),
        UTILS_FIELD(Row, Views).Json("views"), UTILS_FIELD(Row, Likes).Json("likes"),
        UTILS_FIELD(Row, Collect).Json("collect"), UTILS_FIELD(Row, Comments).Json("comments"),
        UTILS_FIELD(Row, CreateTime).Json("createTime"), UTILS_FIELD(Row, UpdateTime).Json("updateTime"),
        UTILS_FIELD(Row, DeleteTime).Json("deleteTime"), UTILS_FIELD(Row, Top).Json("top"),
        UTILS_FIELD(Row, Title).Json("title"), UTILS_FIELD(Row, Abstract).Json("abstract"),
        UTILS_FIELD(Row, Content).Json("content"), UTILS_FIELD(Row, Covers).Json("covers"),
        UTILS_FIELD(Row, Remark).Json("remark"), UTILS_FIELD(Row, Audit).Json("audit"),
        UTILS_FIELD(Row, Tags).Json("tags"), UTILS_FIELD(Row, Group).Json("group"),
        UTILS_FIELD(Row, Json).Json("json"), UTILS_FIELD(Row, Text).Json("text"));
    return r;
  }
};

std::vector<Row> Page() {
  std::vector<Row> rows(10);
  for (int i = 0; i < 10; ++i) {
    auto& r = rows[i];
    r.Id = i + 1;
    r.Uid = 7;
    r.Views = 1234;
    r.CreateTime = r.UpdateTime = 1765000000;
    r.Title = "标题 " + std::to_string(i);
    r.Abstract = "A short abstract with <html> & \"quotes\"";
    r.Content = std::string(300, 'x');
    r.Covers = "[]";
    r.Audit = "pass";
  }
  return rows;
}

void BM_EncodePage(benchmark::State& state) {
  auto rows = Page();
  for (auto _ : state) benchmark::DoNotOptimize(utils::Json.Encode(rows));
}
BENCHMARK(BM_EncodePage);

void BM_DecodePage(benchmark::State& state) {
  auto text = utils::Json.Encode(Page());
  for (auto _ : state) {
    utils::Value v;
    benchmark::DoNotOptimize(utils::Json.Parse(text, v));
    std::vector<Row> rows;
    benchmark::DoNotOptimize(utils::Codec<std::vector<Row>>::from_value(v, rows));
  }
}
BENCHMARK(BM_DecodePage);

}  // namespace
