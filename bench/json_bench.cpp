// Encoding and decoding of a page of records, the shape of a typical list reply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/article.h"
#include "utils/record.h"

namespace {

struct Row {
  int64_t Id = 0, Uid = 0, Views = 0, Likes = 0, Collect = 0, Comments = 0, CreateTime = 0,
          UpdateTime = 0, DeleteTime = 0, Top = 0;
  std::string Title, Abstract, Content, Covers, Remark, Audit, Tags, Group, Json, Text;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Row>("Row",
        UTILS_FIELD(Row, Id), UTILS_FIELD(Row, Uid), UTILS_FIELD(Row, Views), UTILS_FIELD(Row, Likes),
        UTILS_FIELD(Row, Collect), UTILS_FIELD(Row, Comments), UTILS_FIELD(Row, CreateTime),
        UTILS_FIELD(Row, UpdateTime), UTILS_FIELD(Row, DeleteTime), UTILS_FIELD(Row, Top),
        UTILS_FIELD(Row, Title), UTILS_FIELD(Row, Abstract), UTILS_FIELD(Row, Content),
        UTILS_FIELD(Row, Covers), UTILS_FIELD(Row, Remark), UTILS_FIELD(Row, Audit),
        UTILS_FIELD(Row, Tags), UTILS_FIELD(Row, Group), UTILS_FIELD(Row, Json), UTILS_FIELD(Row, Text));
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

// The page of GET /api/article/find over the seeded articles (bench/lib.sh): ten articles, each
// with its result as a loose value, the author's card, two tags and one group, as the API
// writes it (hidden members left out).
std::vector<model::Article> ArticlePage() {
  auto tag = [](int64_t id) {
    model::ArticleTags t;
    t.Id = id;
    t.Name = "tag " + std::to_string(id);
    t.Describe_ = "about tag " + std::to_string(id);
    t.Serial = id;
    t.Uid = 1;
    t.CreateTime = t.UpdateTime = 1700000000;
    return t;
  };
  std::vector<model::Article> rows(10);
  for (int i = 0; i < 10; ++i) {
    auto& a = rows[i];
    int64_t id = 195 - 7 * i;
    a.Id = id;
    a.Title = "Article " + std::to_string(id);
    a.Abstract = "What article " + std::to_string(id) + " is about";
    a.Visit = id % 50;
    a.Status = "release";
    a.Serial = id % 7;
    a.Visible = "everyone";
    a.Config_.Comment = {"yes", "yes"};
    a.Config_.Editor = "rich-text";
    a.Uid = 1 + id % 5;
    a.CreateTime = a.UpdateTime = 1700000000 + id;
    model::ArticleResult r;
    r.Comment = {1, 1, 0};
    a.Result = r;
    a.User.Id = a.Uid;
    a.User.Nickname = "Author " + std::to_string(a.Uid);
    int64_t t1 = 1 + id % 10, t2 = 1 + (id + 3) % 10;  // by id, as the join reads them
    a.Tags = {tag(std::min(t1, t2)), tag(std::max(t1, t2))};
    model::ArticleGroup g;
    g.Id = 1 + id % 5;
    g.No = "group-" + std::to_string(g.Id);
    g.Name = "group " + std::to_string(g.Id);
    g.Describe_ = "about group " + std::to_string(g.Id);
    g.Serial = g.Id;
    g.Uid = 1;
    g.CreateTime = g.UpdateTime = 1700000000;
    a.Groups = {g};
  }
  return rows;
}

void BM_EncodeArticlePage(benchmark::State& state) {
  auto rows = ArticlePage();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = utils::ApiJson.Encode(rows);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeArticlePage);

// Short texts added to a large buffer kept from earlier writes, as the request log does: the
// cost is the texts', whatever room the buffer has.
void BM_StringsIntoKeptBuffer(benchmark::State& state) {
  std::string buf;
  buf.reserve(1 << 20);
  for (auto _ : state) {
    buf.clear();
    for (int i = 0; i < 20; ++i) {
      utils::jsonw::String(buf, "level");
      buf += ':';
      utils::jsonw::String(buf, "a short message");
    }
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_StringsIntoKeptBuffer);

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
