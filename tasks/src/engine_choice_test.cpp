/*
 * Drives ocr_engine_choose through its branches with fake engines and a temporary folder of dummy
 * model files, and checks the strict reading of the environment variable. The candidates'
 * callbacks read the fixture's fields when called, so a test changes a field and asks again. The
 * process-wide cache in ocr_engine is left out, since it would hold the first answer for all later
 * checks.
 */
#include "quelvo/tasks/engine_choice.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;

// Stands in for a real engine: its name tells which factory made it, and recognize fails because
// no test here reads an image.
class Named : public TextRecognizer {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }
  std::string os() const override { return "linux"; }
  Result<EngineReading, RecognizeFailure> recognize(std::string_view, const std::vector<std::string>&) const override {
    return fail(RecognizeFailure::engine_failed);
  }

 private:
  std::string n_;
};

struct ChoiceTest : ::testing::Test {
  void SetUp() override {
    folder = fsys::temp_directory_path() / ("quelvo-choice-" + *crypto::random_uuid_v4());
    fsys::create_directories(folder);
    for (const char* f : {"text-detection.onnx", "text-recognition.onnx"}) std::ofstream(folder / f) << "x";
    c.platform_text = "linux 6.1";
    c.system_name = "sys";
    c.builtin_name = "own";
    // An error text, when set, wins over the language list, so a test can switch from success to
    // failure without replacing the callback.
    c.system_languages = [this]() -> Result<std::vector<std::string>, std::string> {
      if (!langs_error.empty()) return fail(langs_error);
      return langs;
    };
    c.make_system = [](const std::string&) { return std::make_shared<Named>("sys"); };
    c.resource_folder = [this]() -> Result<fsys::path, std::string> { return folder; };
    c.make_builtin = [](const fsys::path&, const std::string&) { return std::make_shared<Named>("own"); };
  }
  void TearDown() override { fsys::remove_all(folder); }
  std::string chosen() {
    Recognizer r = ocr_engine_choose(c);
    return r ? r->name() : "none";
  }
  fsys::path folder;
  EngineCandidates c;
  std::vector<std::string> langs{"en"};
  std::string langs_error;
  log::Capture logs;
};

// The steps build on each other. The language list is already empty when the error is set, and the
// error is still set when the model file is removed, so the last choice goes to the built-in
// engine and finds it incomplete.
TEST_F(ChoiceTest, Paths) {
  EXPECT_EQ(chosen(), "sys");
  EXPECT_TRUE(logs.contains("tasks: ocr sys: linux 6.1, OCR languages en"));
  c.force_fallback = true;
  EXPECT_EQ(chosen(), "own");
  c.force_fallback = false;
  langs.clear();
  EXPECT_EQ(chosen(), "own");
  langs_error = "boom";
  EXPECT_EQ(chosen(), "own");
  EXPECT_TRUE(logs.contains("tasks: ocr sys: the OCR languages could not be listed: boom — the app's own engine (own) reads"));
  fsys::remove(folder / "text-recognition.onnx");
  EXPECT_EQ(chosen(), "none");
  EXPECT_TRUE(logs.contains("tasks: ocr own: text-recognition.onnx is not in the package — files go without text"));
}

// Near misses such as "01" or a trailing space must not count, because the value is compared as a
// whole string and not parsed as a number.
TEST(ForceFallback, OnlyExactlyOne) {
  for (const char* v : {"true", "01", "1 "}) {
    ::setenv("QUELVO_OCR_FORCE_FALLBACK", v, 1);
    EXPECT_FALSE(force_fallback_asked()) << v;
  }
  ::setenv("QUELVO_OCR_FORCE_FALLBACK", "1", 1);
  EXPECT_TRUE(force_fallback_asked());
  ::unsetenv("QUELVO_OCR_FORCE_FALLBACK");
}

}  // namespace
}  // namespace quelvo::tasks
