// The JSON writer against nlohmann-json on a reply of 100,000 assets.
//
//   BM_WriterAssets       our writer: the list of types::Asset to its bytes
//   BM_NlohmannDump       nlohmann's dump() of the same data, already built as an ordered_json DOM
//                         (ordered_json keeps the field order, so both texts hold the same fields)
//   BM_NlohmannBuildDom   building that DOM from the records (the cost a DOM-based writer adds)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/types/asset.h"

namespace {

using dirod::types::Asset;

constexpr int kAssets = 100000;

const std::vector<Asset>& Assets() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> v;
    v.reserve(kAssets);
    for (int i = 0; i < kAssets; ++i) {
      Asset a;
      a.Name = std::to_string(i + 1) + (i % 7 == 0 ? ".mov" : ".jpg");
      char hash[41];
      std::snprintf(hash, sizeof hash, "%08x%08x%08x%08x%08x", i * 2654435761u, i * 40503u,
                    i ^ 0x5bd1e995, i * 97u, i + 12345u);
      a.Hash = hash;
      a.Device = i % 3 == 0 ? "iPhone 12" : "Pixel 7 <work>";
      a.Status = i % 16;
      a.Longitude = 77.5946 + i * 1e-5;
      a.Latitude = 12.9716 - i * 1e-5;
      a.Date = dirod::common::Time::FromUnix(1600000000 + i * 37LL, (i % 1000) * 1000000LL);
      v.push_back(std::move(a));
    }
    return v;
  }();
  return assets;
}

nlohmann::ordered_json BuildDom(const std::vector<Asset>& assets) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Asset& a : assets) {
    nlohmann::ordered_json o;
    o["Name"] = a.Name;
    o["Hash"] = a.Hash;
    o["Device"] = a.Device;
    o["Status"] = a.Status;
    o["Longitude"] = a.Longitude;
    o["Latitude"] = a.Latitude;
    o["Date"] = a.Date.String();
    list.push_back(std::move(o));
  }
  return list;
}

void BM_WriterAssets(benchmark::State& state) {
  const auto& assets = Assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = dirod::json::Marshal(assets);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriterAssets)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto dom = BuildDom(Assets());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = dom.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_NlohmannBuildDom(benchmark::State& state) {
  const auto& assets = Assets();
  for (auto _ : state) {
    auto dom = BuildDom(assets);
    benchmark::DoNotOptimize(dom.size());
  }
}
BENCHMARK(BM_NlohmannBuildDom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
