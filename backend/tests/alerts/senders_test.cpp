// Each sender against a local fake provider: the request it makes, signatures, TLS, retries,
// and failures reported as failures.
#include <functional>

#include "center_fixture.hpp"
#include "codec/digest.hpp"
#include "codec/encoding.hpp"

namespace tarn::backend::alerts::testing {
namespace {

std::string form_value(const std::string& body, const std::string& key) {
  httplib::Params p;
  httplib::detail::parse_query_text(body, p);
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

TEST_F(CenterTest, EverySenderMakesItsProvidersRequestAndReportsAcceptanceNotDelivery) {
  const std::string webhook = fake.base() + "/hook";
  // Slack and Discord only ever get https.
  auto https = trusted_https_fake();
  FakeEndpoint& tls = *https;
  struct Case {
    const char* channel;
    std::string recipient;
    std::string path;
    std::function<void(const Seen&)> check;
  } cases[] = {
      {"telegram", "123456", "/bot42:bot-token-xyz/sendMessage",
       [](const Seen& s) {
         const json b = json::parse(s.body);
         EXPECT_EQ(b["chat_id"], "123456");
         EXPECT_NE(b["text"].get<std::string>().find("Tarn test: channel"), std::string::npos);
       }},
      {"ntfy", "tarn-alerts", "/",
       [](const Seen& s) {
         const json b = json::parse(s.body);
         EXPECT_EQ(b["topic"], "tarn-alerts");
         EXPECT_EQ(b["title"], "Tarn test: channel");
       }},
      {"pushover", std::string(30, 'u'), "/1/messages.json",
       [](const Seen& s) {
         EXPECT_EQ(form_value(s.body, "token"), "apptoken123");
         EXPECT_EQ(form_value(s.body, "user"), std::string(30, 'u'));
         EXPECT_EQ(form_value(s.body, "title"), "Tarn test: channel");
       }},
      {"slack", tls.base("https") + "/slack", "/slack",
       [](const Seen& s) { EXPECT_EQ(json::parse(s.body)["text"].get<std::string>().rfind("*Tarn test: channel*", 0), 0u); }},
      {"discord", tls.base("https") + "/discord", "/discord",
       [](const Seen& s) {
         const json b = json::parse(s.body);
         EXPECT_EQ(b["content"].get<std::string>().rfind("**Tarn test: channel**", 0), 0u);
         EXPECT_TRUE(b["allowed_mentions"]["parse"].empty());  // an alert never pings @everyone
       }},
      {"http_webhook", webhook, "/hook",
       [this](const Seen& s) {
         const json b = json::parse(s.body);
         EXPECT_EQ(b["schema"], "tarn.alert");
         EXPECT_EQ(b["version"], 1);
         EXPECT_EQ(b["event_type"], "provider_test");
         EXPECT_EQ(b["occurred_at"], iso_time(clock));
         const std::string ts = std::to_string(clock / 1000);
         EXPECT_EQ(s.header("X-Tarn-Timestamp"), ts);
         EXPECT_EQ(s.header("X-Tarn-Signature"), "sha256=" + codec::hex_lower(codec::hmac_sha256("hook-secret", ts + "." + s.body)));
       }},
      {"sms", "+15551234567", "/2010-04-01/Accounts/AC123/Messages.json",
       [](const Seen& s) {
         EXPECT_EQ(form_value(s.body, "To"), "+15551234567");
         EXPECT_EQ(form_value(s.body, "From"), "+15550001111");
         EXPECT_EQ(s.header("Authorization"), "Basic QUMxMjM6dHdpbGlvLXNlY3JldA==");
       }},
      {"whatsapp", "whatsapp:+15551234567", "/2010-04-01/Accounts/AC123/Messages.json",
       [](const Seen& s) {
         EXPECT_EQ(form_value(s.body, "To"), "whatsapp:+15551234567");
         EXPECT_EQ(form_value(s.body, "From"), "whatsapp:+15550002222");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    FakeEndpoint& provider = c.recipient.rfind("https://", 0) == 0 ? tls : fake;
    provider.clear();
    clock += 60'000;  // past the spacing between test sends
    channel(c.channel, c.recipient);
    const Reply r = center->test(Mode::live, json{{"mode", "live"}, {"channel", c.channel}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const json& d = r.body["deliveries"][c.channel];
    EXPECT_EQ(d["status"], "provider_accepted");
    EXPECT_EQ(d["ok"], true);
    EXPECT_TRUE(d["delivered"].is_null());  // acceptance is never delivery
    EXPECT_EQ(d["detail"].get<std::string>().find("delivered"), std::string::npos);
    const auto seen = provider.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    std::string decoded = seen[0].body;
    if (seen[0].header("Content-Type").find("urlencoded") != std::string::npos) decoded = httplib::detail::decode_url(seen[0].body, true);
    EXPECT_EQ(code_in(decoded).size(), 6u) << decoded;
    c.check(seen[0]);
    EXPECT_EQ(r.body.dump().find("bot-token-xyz"), std::string::npos);
  }
}

TEST_F(CenterTest, RetriesOnceOnServerTroubleButNotOnARefusal) {
  channel("telegram", "123456");
  fake.answer(503, "{}");
  Reply r = center->test(Mode::live, json{{"channel", "telegram"}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(fake.seen().size(), 2u);

  fake.clear();
  clock += 60'000;
  fake.answer(400, R"({"ok":false,"description":"Bad Request: chat not found"})");
  r = center->test(Mode::live, json{{"channel", "telegram"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["deliveries"]["telegram"]["status"], "failed");
  EXPECT_EQ(r.body["deliveries"]["telegram"]["ok"], false);
  EXPECT_NE(r.body["detail"].get<std::string>().find("chat not found"), std::string::npos);
  EXPECT_EQ(fake.seen().size(), 1u);

  // A 200 whose body says it was not sent is a failure too.
  fake.clear();
  clock += 60'000;
  fake.answer(200, R"({"ok":false})");
  fake.answer(200, R"({"ok":false})");
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 502);
  const json status = center->status(Mode::live);
  EXPECT_EQ(status["channels"]["telegram"]["last_failure"]["outcome"], "failed");
  EXPECT_EQ(status.dump().find("bot-token-xyz"), std::string::npos);
}

TEST_F(CenterTest, AnUnreachableProviderIsAFailure) {
  env.telegram_base = "http://127.0.0.1:1";
  make();
  channel("telegram", "123456");
  const Reply r = center->test(Mode::live, json{{"channel", "telegram"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body["detail"].get<std::string>().find("could not be reached"), std::string::npos);
  EXPECT_EQ(r.body["receipt_pending"], false);
}

TEST_F(CenterTest, TlsIsVerifiedAgainstTheTrustedCertificates) {
  const auto cert = std::filesystem::path(dir_) / "cert.pem";
  const auto key = std::filesystem::path(dir_) / "key.pem";
  write_self_signed(cert, key);
  FakeEndpoint tls(cert.string(), key.string());
  env.telegram_base = tls.base("https");
  make();
  channel("telegram", "123456");
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 502);  // unknown issuer
  EXPECT_TRUE(tls.seen().empty());
  env.transport.ca_bundle = cert.string();
  make();
  EXPECT_EQ(center->test(Mode::live, json{{"channel", "telegram"}}).status, 200);
  EXPECT_EQ(tls.seen().size(), 1u);
}

TEST_F(CenterTest, EmailGoesThroughTheSmtpRelay) {
  FakeSmtp smtp;
  env.smtp_url = "smtp://127.0.0.1:" + std::to_string(smtp.port());
  env.smtp_from = "alerts@example.org";
  make();
  channel("email", "me@example.com");
  const Reply r = center->test(Mode::live, json{{"mode", "live"}});  // no channel: the e-mail test
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["deliveries"]["email"]["status"], "provider_accepted");
  const auto t = smtp.transcripts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("MAIL FROM:<alerts@example.org>"), std::string::npos);
  EXPECT_NE(t[0].find("RCPT TO:<me@example.com>"), std::string::npos);
  EXPECT_NE(t[0].find("Subject: Tarn test: channel"), std::string::npos);
  EXPECT_EQ(code_in(t[0]).size(), 6u);
}

TEST_F(CenterTest, MailTlsIsRequiredAndVerified) {
  const auto cert = std::filesystem::path(dir_) / "cert.pem";
  const auto key = std::filesystem::path(dir_) / "key.pem";
  write_self_signed(cert, key);
  TransportOptions trusted;
  trusted.ca_bundle = cert.string();
  trusted.timeout_ms = 5000;
  auto mail = [](const std::string& url) {
    Message m;
    m.title = "Tarn: limit reached";
    m.body = "Spend reached your enforced limit.";
    SenderEnv e;
    e.smtp_url = url;
    e.smtp_from = "alerts@example.org";
    MailMessage msg = build_mail("me@example.com", m, e, "id1");
    msg.require_tls = true;  // as for every relay off this machine
    return msg;
  };
  FakeSmtp plain;
  EXPECT_FALSE(send_mail(mail("smtp://127.0.0.1:" + std::to_string(plain.port())), trusted).transport_ok);
  EXPECT_EQ(plain.transcripts().size(), 1u);
  EXPECT_EQ(plain.transcripts()[0].find("MAIL FROM"), std::string::npos);  // nothing sent in the clear

  FakeSmtp upgrading(FakeSmtp::Tls::starttls, cert.string(), key.string());
  EXPECT_FALSE(send_mail(mail("smtp://127.0.0.1:" + std::to_string(upgrading.port())), TransportOptions{}).transport_ok);
  const OutboundResult up = send_mail(mail("smtp://127.0.0.1:" + std::to_string(upgrading.port())), trusted);
  EXPECT_TRUE(up.transport_ok) << up.error;
  const std::string t = upgrading.transcripts(2).back();
  EXPECT_LT(t.find("[tls]"), t.find("MAIL FROM"));

  FakeSmtp implicit(FakeSmtp::Tls::implicit, cert.string(), key.string());
  const OutboundResult direct = send_mail(mail("smtps://127.0.0.1:" + std::to_string(implicit.port())), trusted);
  EXPECT_TRUE(direct.transport_ok) << direct.error;
  EXPECT_NE(implicit.transcripts().back().find("Subject: Tarn: limit reached"), std::string::npos);
}

TEST_F(CenterTest, ChannelsThatCannotSendSayWhy) {
  struct Case {
    const char* channel;
    std::string recipient;
    const char* prerequisite;
  } cases[] = {
      {"email", "me@example.com", "smtp_unavailable"},
      {"http_webhook", "http://example.com/hook", "webhook_url_invalid"},  // plain http off this machine
      {"slack", "not a url", "webhook_url_invalid"},
      {"slack", fake.base() + "/slack", "webhook_url_invalid"},  // a webhook address is a secret: https only
      {"discord", "http://localhost/api/webhooks/1/x", "webhook_url_invalid"},
      // Link-local and metadata addresses, refused as soon as they are written down (a name that
      // resolves to one is refused when connecting: net/address_policy).
      {"http_webhook", "https://169.254.169.254/latest/meta-data/iam", "webhook_url_invalid"},
      {"slack", "https://[fe80::1]/services/T/B/x", "webhook_url_invalid"},
      {"discord", "https://[fd00:ec2::254]/api/webhooks/1/x", "webhook_url_invalid"},
      {"sms", "5551234", "destination_invalid"},
      {"telegram", "", "destination_missing"},
      {"pushover", "short", "destination_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    clock += 60'000;
    channel(c.channel, c.recipient);
    const Reply r = center->test(Mode::live, json{{"channel", c.channel}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["prerequisite"], c.prerequisite);
    EXPECT_EQ(center->status(Mode::live)["channels"][c.channel]["ready"], false);
  }
  EXPECT_TRUE(fake.seen().empty());
}

}  // namespace
}  // namespace tarn::backend::alerts::testing
