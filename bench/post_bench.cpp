// The time of one post that moves a record to a new place in key order, on keyed tables of
// 1 000 and 100 000 records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "db/table.h"
#include "engine/format/writer.h"
#include "engine/runtime/engine.h"

namespace fs = std::filesystem;

namespace {

fs::path Pristine(int records) {
  const fs::path dir = fs::temp_directory_path() / ("px-post-bench-" + std::to_string(records));
  if (fs::exists(dir / "T.DB")) return dir;
  fs::create_directories(dir);
  engine::TableDesign design;
  engine::FieldDesc k, v;
  k.name = "Key";
  k.type = engine::FieldType::Long;
  k.sizeByte = 4;
  v.name = "Value";
  v.type = engine::FieldType::Long;
  v.sizeByte = 4;
  design.fields = {k, v};
  design.keyFields = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByValue", "", "", 1, {}, {}});
  (void)engine::CompleteFields(design.fields);
  std::vector<engine::WriteRecord> recs;
  for (int i = 0; i < records; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(8, 0);
    // The first key moves past a thousand others when 1000 is added to it.
    engine::EncodeSortableInt(r.bytes.data(), 4, i == 0 ? 1 : 10 * i + 5);
    engine::EncodeSortableInt(r.bytes.data() + 4, 4, 2 * i);  // +1000 lands inside the index
    recs.push_back(std::move(r));
  }
  if (!engine::CreateTable((dir / "T.DB").string(), design, recs).ok()) std::abort();
  return dir;
}

void BM_PostMovingRecord(benchmark::State& state) {
  (void)engine::Start();
  const fs::path pristine = Pristine(static_cast<int>(state.range(0)));
  const fs::path work = fs::temp_directory_path() / "px-post-bench-work";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::copy(pristine, work);
    ::sync();  // the copy's own writes are not the post's to flush
    db::TTable t;
    t.TableName = (work / "T.DB").string();
    t.SetActive(true);
    t.Edit();
    for (int i = 0; i < t.FieldCount(); ++i)
      t.Fields(i)->SetAsInteger(t.Fields(i)->AsInteger() + 1000);
    state.ResumeTiming();
    t.Post();
    state.PauseTiming();
    t.SetActive(false);
    state.ResumeTiming();
  }
  fs::remove_all(work);
}
BENCHMARK(BM_PostMovingRecord)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
