// Printing and parsing a reply with 1,000 components: our codec against
// libprotobuf's own JSON functions on the same message.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "creator/message/get_download_progress_response_api_response.pb.h"
#include "creator/message/install_info.pb.h"
#include "kit/jsonpb/jsonpb.h"

namespace {

// Builds 1,000 components whose fields cycle with the index: patch version i mod 17, status i mod
// 4, percent i mod 101. Only every fourth component from i=2 has a non-empty msg. Component 6, for
// example, gets version "3.2.6", status 2, 6 percent and the failure message.
message::GetDownloadProgressResponseApiResponse Reply() {
  message::GetDownloadProgressResponseApiResponse reply;
  auto* data = reply.mutable_data();
  data->set_status(1);
  for (int i = 0; i < 1000; ++i) {
    auto* c = data->add_components();
    c->set_name("component-" + std::to_string(i));
    c->set_version("3.2." + std::to_string(i % 17));
    c->set_status(i % 4);
    c->set_percent(i % 101);
    c->set_msg(i % 4 == 2 ? "download failed: connection reset" : "");
  }
  return reply;
}

// Printing primitive fields even at their defaults makes the library also write the zero and empty
// values, such as the empty msg of three components in four.
google::protobuf::util::JsonPrintOptions LibOptions() {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  return options;
}

void BM_Marshal(benchmark::State& state) {
  const auto reply = Reply();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = kit::jsonpb::Marshal(reply);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The size of the last output stands for every iteration, since the same unchanged message is
  // printed each time; throughput is iterations times that size.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_Marshal);

void BM_LibprotobufPrint(benchmark::State& state) {
  const auto reply = Reply();
  const auto options = LibOptions();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(reply, &text, options);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_LibprotobufPrint);

void BM_Unmarshal(benchmark::State& state) {
  // Both parsers read the same text, made by our codec, so their times compare on identical input.
  const std::string text = *kit::jsonpb::Marshal(Reply());
  for (auto _ : state) {
    message::GetDownloadProgressResponseApiResponse reply;
    auto status = kit::jsonpb::Unmarshal(text, &reply);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Unmarshal);

void BM_LibprotobufParse(benchmark::State& state) {
  const std::string text = *kit::jsonpb::Marshal(Reply());
  google::protobuf::util::JsonParseOptions options;
  // Lets the library's parse succeed on keys the message does not define instead of failing on
  // them.
  options.ignore_unknown_fields = true;
  for (auto _ : state) {
    message::GetDownloadProgressResponseApiResponse reply;
    auto status = google::protobuf::util::JsonStringToMessage(text, &reply, options);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_LibprotobufParse);

// A request body with N unknown keys. The time per key at 50,000 keys against
// the time per key at 5,000 stays near 1 when reading is linear; a quadratic
// key lookup makes it about 10.
void BM_UnmarshalManyKeys(benchmark::State& state) {
  // The body grows by one "kN":N pair per key; range 2 gives {"sshPort":22,"k0":0,"k1":1}.
  std::string body = R"({"sshPort":22)";
  for (int64_t i = 0; i < state.range(0); ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  body += "}";
  for (auto _ : state) {
    message::InstallInfo info;
    auto status = kit::jsonpb::Unmarshal(body, &info);
    benchmark::DoNotOptimize(status);
  }
  // Items are keys, so the reported rate is keys per second, the figure the ratio above compares.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnmarshalManyKeys)->Arg(5000)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
