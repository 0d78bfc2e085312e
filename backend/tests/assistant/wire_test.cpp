/*
 * Checks the assistant's building blocks without a server: decoding model replies, writing request
 * bodies, splitting an answer into sections, building the context and choosing where a request
 * goes. Most tests walk a table of inputs and expected results, with a trace naming the row that
 * failed. Key lookups and the cloud route are passed in as plain values or lambdas, so results do
 * not depend on the machine's environment.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/answer_text.hpp"
#include "assistant/context.hpp"
#include "assistant/model_wire.hpp"
#include "assistant/runtime.hpp"

namespace tarn::backend::assistant {
namespace {

using nlohmann::json;

// One reply as a server would send it, with what the decoder must make of it. The content type is
// part of the input because the same wire can arrive streamed or whole.
struct DecodeCase {
  const char* name;
  Wire wire;
  const char* content_type;
  std::string body;
  std::string text;     // expected text; empty with `error` set
  bool error = false;
  // Left without a value, it demands that the decoder report no count at all; a count of 0 would
  // fail the comparison.
  std::optional<std::int64_t> output_tokens;
};

TEST(AssistantWire, DecodesEveryShapeWhicheverWayTheBytesAreSplit) {
  // In the row with lines under a JSON type, the header promises one document but two arrive, so
  // the decoder cannot rely on the content type alone. The last four rows must end in an error
  // with no text, including valid JSON of the wrong shape.
  const std::vector<DecodeCase> cases{
      {"openai sse", Wire::openai_chat, "text/event-stream",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
       "Hello", false, 2},
      {"openai whole", Wire::openai_chat, "application/json",
       R"({"choices":[{"message":{"content":"Hello"}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})", "Hello", false, 2},
      {"ollama ndjson", Wire::ollama_chat, "application/x-ndjson",
       "{\"message\":{\"content\":\"Hel\"},\"done\":false}\n{\"message\":{\"content\":\"lo\"},\"done\":false}\n"
       "{\"done\":true,\"prompt_eval_count\":5,\"eval_count\":2}\n",
       "Hello", false, 2},
      {"ollama whole", Wire::ollama_chat, "application/json", R"({"message":{"content":"Hello"},"done":true,"eval_count":2})",
       "Hello", false, 2},
      {"ollama lines under a JSON type", Wire::ollama_chat, "application/json",
       "{\"message\":{\"content\":\"Hel\"}}\n{\"message\":{\"content\":\"lo\"},\"done\":true,\"eval_count\":2}\n", "Hello", false, 2},
      {"anthropic sse", Wire::anthropic_messages, "text/event-stream",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m\",\"usage\":{\"input_tokens\":5}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2}}\n\n",
       "Hello", false, 2},
      {"google sse", Wire::google_generate, "text/event-stream",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hello\"}]}}],\"usageMetadata\":{\"promptTokenCount\":5,"
       "\"candidatesTokenCount\":2}}\n\n",
       "Hello", false, 2},
      {"not json", Wire::openai_chat, "application/json", "this is not json {", "", true, std::nullopt},
      {"empty body", Wire::ollama_chat, "application/json", "", "", true, std::nullopt},
      {"a stream of garbage", Wire::openai_chat, "text/event-stream", "data: nope\n\ndata: {broken\n\n", "", true, std::nullopt},
      {"json array", Wire::openai_chat, "application/json", "[1,2]", "", true, std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    // The first step is longer than the body and so feeds it in one go; the others feed single
    // bytes and groups of seven. With seven, the first feed of the "openai sse" row is just "data:
    // {", so the decoder has to keep unfinished lines between calls.
    for (std::size_t step : {c.body.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      AnswerDecoder d(c.wire, c.content_type);
      for (std::size_t i = 0; i < c.body.size(); i += step) d.feed(std::string_view(c.body).substr(i, step));
      // finish() returns a message when the reply could not be read and nothing when it could. The
      // empty body never enters the feed loop, so this call alone has to notice that nothing came.
      auto bad = d.finish();
      EXPECT_EQ(bad.has_value(), c.error) << bad.value_or("");
      EXPECT_EQ(d.text(), c.text);
      EXPECT_EQ(d.usage().output_tokens, c.output_tokens);
    }
  }
}

TEST(AssistantWire, AnErrorInsideASuccessfulAnswerIsReportedNotShownAsText) {
  AnswerDecoder d(Wire::ollama_chat, "application/x-ndjson");
  d.feed("{\"error\":\"model 'x' not found, try pulling it first\"}\n");
  // A readable error object is not a decoding failure, so finish() reports nothing even though
  // there is no text. Callers therefore have to look at inline_error() as well before they treat
  // the reply as an answer.
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(d.inline_error(), "model 'x' not found, try pulling it first");
  EXPECT_EQ(d.text(), "");
}

TEST(AssistantWire, RequestBodiesCarryTheModelThePromptAndTheStreamChoice) {
  ModelPrompt p{"sys", "question", "m1", 100};
  for (Wire w : {Wire::openai_chat, Wire::ollama_chat, Wire::anthropic_messages, Wire::google_generate}) {
    const json b = json::parse(request_body(w, p, true));
    const std::string dumped = b.dump();
    EXPECT_NE(dumped.find("question"), std::string::npos);
    EXPECT_NE(dumped.find("sys"), std::string::npos);
    // Google's API takes the model and the choice to stream from the request address, so its body
    // is only checked for the two texts.
    if (w != Wire::google_generate) {
      EXPECT_EQ(b["model"], "m1");
      EXPECT_EQ(b["stream"], true);
    }
  }
  // OpenAI-style servers add token counts to a stream only when asked, and without this option the
  // usage would be missing.
  EXPECT_EQ(json::parse(request_body(Wire::openai_chat, p, true))["stream_options"]["include_usage"], true);
}

TEST(AssistantAnswer, SplitsTheThreeSectionsInTheFormsModelsWriteThem) {
  struct Case {
    const char* text;
    std::optional<AnswerSections> want;
  };
  const std::vector<Case> cases{
      {"WHAT I'M SEEING: a\nWHY IT MATTERS: b\nNEXT STEP: c", AnswerSections{"a", "b", "c"}},
      {"## What I'm seeing\n- a\n- a2\n\n**Why it matters:** b\n\n### Recommended next step\nc", AnswerSections{"- a\n- a2", "b", "c"}},
      {"Sure!\nWHAT I AM SEEING:\nonly this", AnswerSections{"only this", "", ""}},
      {"Spend looks fine; nothing to do.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = split_sections(c.text);
    // This has to be a fatal check: once both sides are known to agree, the test on got also
    // covers the access to c.want below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->what_im_seeing, c.want->what_im_seeing);
    EXPECT_EQ(got->why_it_matters, c.want->why_it_matters);
    EXPECT_EQ(got->recommended_next_step, c.want->recommended_next_step);
  }
}

TEST(AssistantContext, TakesOnlyPickedFiguresStaysBoundedAndNeverCarriesSecrets) {
  const std::string token(64, 'a');
  ContextInputs in;
  in.mode = "live";
  in.stats = {{"total_cost", 12.5}, {"total_requests", 40}, {"rpm", 3}, {"providers", json::object()}};
  // Provider p0 costs 0 and p399 costs 399, far more entries than 3000 bytes can hold. That forces
  // the builder to drop some, and the cost shows which ones it chose.
  for (int i = 0; i < 400; ++i) in.stats["providers"]["p" + std::to_string(i)] = {{"cost", i}, {"requests", i}};
  // The address, the chat id and the recipient each have a matching string in the list of absent
  // ones below. They sit at different depths, so a builder that copied whole settings members
  // would be caught.
  in.settings = {{"budget_limit", 100},
                 {"webhook_url", "https://hooks.example/T000/B000/secretpath"},
                 {"telegram_chat_id", "12345"},
                 {"warning_notifications", {{"channels", {{"email", {{"recipient", "me@example.com"}}}}}}},
                 {"provider_killswitches", {{"openai", true}, {"google", false}}}};
  in.feed = {json{{"level", "block"}, {"kind", "proxy_block"}, {"message", "Blocked: daily budget reached"}}};
  // The two pasted strings test different paths: the token is also listed in in.secrets and can be
  // removed by its value, while the sk- string is not listed and has to be recognised by its form.
  in.request = {{"current_view", "limits"}, {"page_context", "user pasted " + token + " and sk-AbCdEfGh1234567890AbCdEfGh1234567890"}};
  in.secrets = {token};
  BuiltContext c = build_context(in, 3000);
  EXPECT_LE(c.text.size(), 3000u + 200u);  // the size note itself may run a little over
  // Sixteen letters are searched for instead of all 64, so a token that was merely cut short is
  // found too. "12345" also occurs inside the sk- string, so it covers a leftover of that as well.
  for (const char* absent : {"hooks.example", "12345", "me@example.com", "sk-AbCd", "aaaaaaaaaaaaaaaa"})
    EXPECT_EQ(c.text.find(absent), std::string::npos) << absent;
  // Parsing proves that the size limit was met by leaving out entries and not by cutting the text,
  // which would break the JSON.
  const json doc = json::parse(c.text);
  EXPECT_EQ(doc["spend"]["total_cost"], 12.5);
  EXPECT_EQ(doc["view"]["current_view"], "limits");
  // The settings map names to true or false, and only those set to true are listed, so google is
  // left out.
  EXPECT_EQ(doc["limits"]["provider_kill_switches_engaged"], json::array({"openai"}));
  EXPECT_EQ(doc["recent_alerts"][0]["message"], "Blocked: daily budget reached");
  EXPECT_EQ(doc["providers"]["p399"]["cost"], 399);  // the biggest spenders are the ones kept
  // 400 providers less the 392 counted here means that eight were kept.
  EXPECT_EQ(doc["providers"]["_more"], 392);
  EXPECT_FALSE(doc["spend"].contains("total_tokens"));  // absent stays absent, never 0
}

TEST(AssistantRuntime, BaseAddressesArePlainHttpToThisMachineOrHttps) {
  // Plain HTTP is accepted for loopback hosts only, so a private network address is refused while
  // HTTPS may go to another host. The whole host has to match: 127.0.0.1.evil.com merely begins
  // like a loopback address. Login details, a query and other schemes are refused too.
  const std::vector<std::pair<std::string, bool>> cases{
      {"http://127.0.0.1:11434", true},  {"http://localhost:8080/v1/", true}, {"http://[::1]:8080", true},
      {"https://llm.example.com/v1", true}, {"http://192.168.1.5:8080", false}, {"http://127.0.0.1.evil.com", false},
      {"http://user:pw@127.0.0.1:1", false}, {"file:///etc/passwd", false},   {"ftp://127.0.0.1", false},
      {"http://127.0.0.1:1/a?x=1", false}, {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_base_url(url).has_value(), ok) << url;
  // The trailing slash is removed, so a path can be appended without doubling it.
  EXPECT_EQ(*check_base_url("http://localhost:8080/v1/"), "http://localhost:8080/v1");
}

TEST(AssistantRuntime, RuntimeTypesAndTheirAddresses) {
  for (const char* t : {"openai", "llama_cpp", "llamacpp", "lmstudio", "vllm", "LocalAI"})
    EXPECT_EQ(normalize_runtime_type(t), "openai_compatible") << t;
  // A type that is not recognised falls back to ollama and is not refused.
  for (const char* t : {"ollama", "", "something"}) EXPECT_EQ(normalize_runtime_type(t), "ollama") << t;
  EnvironmentKeys none([](const char*) -> const char* { return nullptr; });
  // std::get throws if the result is a Refusal, so an unexpected refusal fails the test without a
  // check of its own.
  auto url_of = [&](LocalChoice c) { return std::get<Target>(resolve_local(c, std::nullopt, none, {})).url; };
  EXPECT_EQ(url_of({"ollama", "", "m", std::nullopt}), "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(url_of({"vllm", "", "m", std::nullopt}), "http://127.0.0.1:8080/v1/chat/completions");
  // A base that already ends in /v1 gets only /chat/completions added, while the default address
  // above gets the full path.
  EXPECT_EQ(url_of({"lmstudio", "http://127.0.0.1:1234/v1", "m", std::nullopt}), "http://127.0.0.1:1234/v1/chat/completions");
  EXPECT_TRUE(std::holds_alternative<Refusal>(resolve_local({"ollama", "http://10.0.0.2:11434", "m", std::nullopt}, std::nullopt, none, {})));
}

TEST(AssistantRuntime, CloudReadinessNamesWhatIsMissing) {
  // The costlier OpenAI model is listed first, so the default checked below, at an output cost of
  // 2 against 40, cannot come from taking the first entry. Only "big" has an apiModelId that
  // differs from its id.
  const json catalogue = json::parse(R"({"models":[
    {"provider":"openai","id":"big","apiModelId":"big-1","caps":["chat"],"status":"current","costPer1M":{"output":40}},
    {"provider":"openai","id":"small","caps":["chat"],"status":"current","costPer1M":{"output":2}},
    {"provider":"google","id":"g","caps":["chat"],"status":"current","costPer1M":{"output":1}}]})");
  const CloudModels models = CloudModels::from_catalogue(catalogue);
  EXPECT_EQ(models.default_model("openai"), "small");
  EnvironmentKeys keys([](const char* k) -> const char* { return std::string(k) == "OPENAI_API_KEY" ? "sk-x" : nullptr; });
  const CloudRoute route{"http://127.0.0.1:9", "s3cret"};
  // Reduces a result to one word: the readiness text of a refusal, or READY when a target came
  // back. The last argument is what the ADC check will answer.
  auto badge = [&](CloudChoice c, CloudRoute r, bool adc) {
    auto out = resolve_cloud(c, models, keys, r, [adc] { return adc; }, {});
    return std::holds_alternative<Refusal>(out) ? std::get<Refusal>(out).readiness : std::string("READY");
  };
  EXPECT_EQ(badge({"openai", "big"}, route, false), "READY");
  EXPECT_EQ(badge({"openai", "nope"}, route, false), "MODEL UNSUPPORTED");
  EXPECT_EQ(badge({"anthropic", ""}, route, false), "MODEL UNSUPPORTED");  // nothing listed to default to
  EXPECT_EQ(badge({"google", "g"}, route, false), "ADC CONFIG NEEDED");
  // A passing ADC check changes the reason but does not make the provider ready.
  EXPECT_EQ(badge({"google", "g"}, route, true), "ADC NOT READY");
  // The key and the model are the same as in the READY case, so the missing route alone causes the
  // refusal.
  EXPECT_EQ(badge({"openai", "big"}, CloudRoute{}, false), "PROVIDER UNAVAILABLE");
  EXPECT_EQ(badge({"mistral", ""}, route, false), "PROVIDER UNAVAILABLE");
  // No ADC check is passed here, so resolving an OpenAI model has to work without calling one. The
  // target then carries the apiModelId "big-1" in place of the id that was asked for.
  const Target t = std::get<Target>(resolve_cloud({"openai", "big"}, models, keys, route, nullptr, {}));
  EXPECT_EQ(t.url, "http://127.0.0.1:9/proxy/openai/v1/chat/completions");
  EXPECT_EQ(t.model, "big-1");
  EXPECT_NE(std::find(t.headers.begin(), t.headers.end(), "X-Tarn-Capture: assistant_cloud s3cret"), t.headers.end());
}

}  // namespace
}  // namespace tarn::backend::assistant
