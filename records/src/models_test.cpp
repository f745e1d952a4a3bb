/*
 * Checks the model records through their written text, with the download sums also tested as
 * numbers. The plans and lists are built by the functions under test and then written, so a change
 * in key order, in the handling of absent values or in the arithmetic shows up as a different
 * string.
 */
#include "quelvo/records/models.h"

#include <gtest/gtest.h>

#include "quelvo/records/dynamic.h"

namespace quelvo::records {
namespace {

// Absent optional values are written as null and not left out, so a reader finds the same keys in
// any state.
TEST(ModelRecords, EmptyStatusWritesAllEightKeys) {
  EXPECT_EQ(write_model_download_status({}),
            R"({"running":false,"current_model":null,"current_downloaded":0,"current_total":0,"completed":[],)"
            R"("error":null,"error_code":null,"error_retryable":false})");
}

// The total is 100 + 50 = 150. Only the second item is not installed, and 20 of its 50 bytes can
// be resumed, which leaves 30.
TEST(ModelRecords, PlanSumsWhatIsMissingAndSaturates) {
  DownloadPlan p = make_download_plan({{"a", "A", "o/a", 100, true, 0}, {"b", "b", "o/b", 50, false, 20}}, 123);
  EXPECT_EQ(p.total_bytes, 150u);
  EXPECT_EQ(p.bytes_to_download, 30u);
  EXPECT_EQ(write_download_plan(p),
            R"({"items":[{"model_id":"a","label":"A","repo":"o/a","size_bytes":100,"installed":true,"resumable_bytes":0},)"
            R"({"model_id":"b","label":"b","repo":"o/b","size_bytes":50,"installed":false,"resumable_bytes":20}],)"
            R"("total_bytes":150,"bytes_to_download":30,"bytes_on_disk":123})");
  // Adding 5 to a sum already at the maximum would wrap to 4; both sums must stay where they are.
  DownloadPlan huge = make_download_plan({{"x", "x", "r", UINT64_MAX, false, 0}, {"y", "y", "r", 5, false, 0}}, 0);
  EXPECT_EQ(huge.total_bytes, UINT64_MAX);
  EXPECT_EQ(huge.bytes_to_download, UINT64_MAX);
}

TEST(ModelRecords, OverviewWithoutManifest) {
  ModelsOverview o;
  o.usage = {{"m", {"rev1", "rev2"}, 9}};
  o.bytes_on_disk = 9;
  // The byte 0xFF never occurs in UTF-8, so it is expected back as U+FFFD, the bytes EF BF BD.
  o.models_dir = "/models/\xff";
  EXPECT_EQ(write_models_overview(o),
            R"({"manifest_present":false,"manifest_error":null,"plan":null,)"
            R"("usage":[{"model_id":"m","revisions":["rev1","rev2"],"size_bytes":9}],"bytes_on_disk":9,)"
            "\"models_dir\":\"/models/\xEF\xBF\xBD\",\"status\":{\"running\":false,\"current_model\":null,"
            R"("current_downloaded":0,"current_total":0,"completed":[],"error":null,"error_code":null,"error_retryable":false}})");
}

// The second id differs from the first by a single dot and so falls through to "generate".
TEST(ModelRecords, BundleModelListKeysInAscendingOrderAndCapabilities) {
  json::Value list = bundle_model_list({{"qwen3-embedding-06b", "e.gguf", "o/e", "r1", 10},
                                        {"qwen3-embedding-0.6b", "g.gguf", "o/g", "r2", 11},
                                        {"reranker", "r.gguf", "o/r", "r3", 12}});
  EXPECT_EQ(write_dynamic(list),
            R"([{"capability":"embed","filename":"e.gguf","hfRepo":"o/e","id":"qwen3-embedding-06b","revision":"r1","size_bytes":10},)"
            R"({"capability":"generate","filename":"g.gguf","hfRepo":"o/g","id":"qwen3-embedding-0.6b","revision":"r2","size_bytes":11},)"
            R"({"capability":"rerank","filename":"r.gguf","hfRepo":"o/r","id":"reranker","revision":"r3","size_bytes":12}])");
  EXPECT_EQ(describe_bundle_models(list),
            "qwen3-embedding-06b (embed), qwen3-embedding-0.6b (generate), reranker (rerank)");
  // A numeric id counts as no id, and the entry is still listed.
  EXPECT_EQ(describe_bundle_models(*json::parse(R"([{"id":5},{"capability":"embed"}])")), "? (?), ? (embed)");
  EXPECT_EQ(model_capability("Reranker"), "generate");
}

}  // namespace
}  // namespace quelvo::records
