// Usage members read from a JSON answer as it passes, whatever the pieces it arrives in.
#include "proxy/answer_scan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn::proxy {
namespace {

bool wanted(std::string_view key) { return key == "usage" || key == "model"; }

std::string scanned(const std::string& answer, std::size_t piece, std::size_t max_member = 1u << 20) {
  AnswerScan scan(wanted, max_member);
  for (std::size_t at = 0; at < answer.size(); at += piece) scan.feed(std::string_view(answer).substr(at, piece));
  return scan.kept();
}

TEST(AnswerScan, KeepsTheWantedMembersInAnyPiecesAndSkipsTheRest) {
  const std::string text(5000, 'a');
  struct Case {
    std::string answer;
    std::string kept;  // as JSON, compared parsed; empty: nothing
  } cases[] = {
      {R"({"id":"x","choices":[{"message":{"content":")" + text + R"(\"}}"}}],"model":"m-1","usage":{"prompt_tokens":5,"completion_tokens":7}})",
       R"({"model":"m-1","usage":{"prompt_tokens":5,"completion_tokens":7}})"},
      {R"( { "usage" : 12 , "model":"m" , "n": [1,{"usage":3}], "s":"}\"{" } )", R"({"usage":12,"model":"m"})"},
      {R"({"usage":{"a":[1,2,{"b":"]}"}]},"x":null})", R"({"usage":{"a":[1,2,{"b":"]}"}]}})"},
      {R"([{"usage":{"t":1},"model":"a"},{"usage":{"t":2}}])", R"([{"usage":{"t":2}}])"},  // a list: the last object
      {R"({"usage":true})", R"({"usage":true})"},
      {"not json", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, c.answer.size() + 1}) {
      const std::string got = scanned(c.answer, piece);
      if (c.kept.empty()) {
        EXPECT_EQ(got, "") << c.answer.substr(0, 40);
      } else {
        EXPECT_EQ(nlohmann::json::parse(got, nullptr, false), nlohmann::json::parse(c.kept)) << got << " piece " << piece;
      }
    }
  }
}

TEST(AnswerScan, AMemberPastTheBoundIsDroppedNotKeptCut) {
  const std::string answer = R"({"model":")" + std::string(100, 'm') + R"(","usage":{"t":1}})";
  EXPECT_EQ(nlohmann::json::parse(scanned(answer, 7, 32)), nlohmann::json::parse(R"({"usage":{"t":1}})"));
}

}  // namespace
}  // namespace tarn::proxy
