/*
 * Pins down how the llm commands answer on a desktop shell where no language model runs behind
 * them. The fixture binds the commands to the test app's dispatcher, and each test makes calls by
 * name and then compares both the answer text and the log lines captured under one target. The log
 * serves as the witness of whether a command body ran.
 */
#include "commands/llm.h"

#include <gtest/gtest.h>

#include "commands/shell_test_app.h"
#include "core/llm/desktop.h"

namespace quelvo::app::commands {
namespace {

class LlmCommandsTest : public testing_support::ShellAppTest {
 protected:
  // A skip raised in the base SetUp only returns from that function, so the state has to be tested
  // here before the dispatcher is used.
  void SetUp() override {
    ShellAppTest::SetUp();
    if (IsSkipped()) return;
    bind_llm(*dispatcher_);
  }
  std::vector<std::string> llm_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture_->all()) {
      if (r.target == "quelvo_app_ui_lib::commands::llm") out.push_back(r.message);
    }
    return out;
  }
};

TEST_F(LlmCommandsTest, EachFailingCallAnswersTheTextAndLogsOneLine) {
  const std::string text(core::llm::kDesktopLlmUnavailable);
  ASSERT_TRUE(text.starts_with("desktop LLM is not implemented yet \u2014 the Ollama path was removed"));
  struct Case {
    const char* name;
    const char* args;
  };
  // An empty prompt is still a valid string, so it gets the same refusal as "hello" and not an
  // argument error.
  const Case cases[] = {
      {"llm_download_engine", "{}"}, {"llm_download_model", "{}"}, {"llm_load", "{}"},
      {"llm_unload", "{}"},          {"llm_generate", R"({"prompt":"hello"})"}, {"llm_generate", R"({"prompt":""})"},
  };
  std::vector<std::string> want_lines;
  for (const Case& c : cases) {
    EXPECT_EQ(call_text(c.name, c.args), "error: " + text) << c.name;
    want_lines.push_back(std::string(c.name) + " - " + text);
    // The whole list is compared after each call, so a missing, doubled or reordered line shows up
    // at the call that caused it: after the second call exactly two lines must be there.
    EXPECT_EQ(llm_lines(), want_lines) << c.name;
  }
}

TEST_F(LlmCommandsTest, VersionIsNullAndLogsNothing) {
  EXPECT_EQ(call_text("llm_version"), "null");
  EXPECT_EQ(call_text("llm_version"), "null");
  EXPECT_TRUE(llm_lines().empty());
}

TEST_F(LlmCommandsTest, GenerateWithoutAPromptIsRefusedBeforeItRuns) {
  auto missing = call_text("llm_generate", "{}");
  auto wrong = call_text("llm_generate", R"({"prompt":5})");
  EXPECT_TRUE(missing.starts_with("error: invalid args `prompt` for command `llm_generate`")) << missing;
  EXPECT_TRUE(wrong.starts_with("error: invalid args `prompt` for command `llm_generate`")) << wrong;
  // An empty log shows that the refusal came from the argument check, since a body that ran would
  // have logged a line.
  EXPECT_TRUE(llm_lines().empty());
}

}  // namespace
}  // namespace quelvo::app::commands
