// Web push payload encryption against the published example, the VAPID token, and a push
// through the notification centre to a local push service that decrypts what it receives.
#include "alerts/web_push.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include "center_fixture.hpp"
#include "codec/encoding.hpp"

namespace tarn::backend::alerts::testing {
namespace {

std::string b64(const std::string& s) { return *codec::base64url_decode(s); }

const std::string kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
const std::string kUaPublic = "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
const std::string kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

EVP_PKEY* key_from(const std::string* priv, const std::string* pub) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  BIGNUM* d = priv ? BN_bin2bn(reinterpret_cast<const unsigned char*>(priv->data()), 32, nullptr) : nullptr;
  if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  if (pub) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(d);
  return key;
}

// The browser's side: what a subscribed user agent does with a push body.
std::optional<std::string> decrypt(const std::string& body, const std::string& ua_priv, const std::string& ua_pub,
                                   const std::string& auth) {
  if (body.size() < 21) return std::nullopt;
  const std::string salt = body.substr(0, 16);
  const std::size_t idlen = static_cast<unsigned char>(body[20]);
  const std::string as_pub = body.substr(21, idlen);
  const std::string sealed = body.substr(21 + idlen);
  EVP_PKEY* mine = key_from(&ua_priv, &ua_pub);
  EVP_PKEY* theirs = key_from(nullptr, &as_pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  size_t len = 32;
  std::string shared(32, '\0');
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, theirs);
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(shared.data()), &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  const std::string ikm = hmac(hmac(auth, shared), std::string("WebPush: info\0", 14) + ua_pub + as_pub + '\x01');
  const std::string prk = hmac(salt, ikm);
  const std::string cek = hmac(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).substr(0, 16);
  const std::string nonce = hmac(prk, std::string("Content-Encoding: nonce\0\x01", 25)).substr(0, 12);
  if (sealed.size() < 17) return std::nullopt;
  std::string plain(sealed.size() - 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data() + plain.size()));
  const bool ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok || plain.empty() || plain.back() != '\x02') return std::nullopt;
  plain.pop_back();
  return plain;
}

TEST(WebPush, EncryptionMatchesThePublishedExampleByteForByte) {
  auto body = encrypt_push_payload("When I grow up, I want to be a watermelon", b64(kUaPublic), b64(kAuth),
                                   b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"), b64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(codec::base64url(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
            "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
  // A fresh key and salt each time, and what the browser reads back is the payload.
  auto a = encrypt_push_payload("hello", b64(kUaPublic), b64(kAuth));
  auto b = encrypt_push_payload("hello", b64(kUaPublic), b64(kAuth));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt(*a, b64(kUaPrivate), b64(kUaPublic), b64(kAuth)), "hello");
  EXPECT_FALSE(encrypt_push_payload("x", b64(kAuth), b64(kAuth)));        // not a point
  EXPECT_FALSE(encrypt_push_payload("x", b64(kUaPublic), b64(kUaPublic)));  // auth of the wrong size
}

struct VapidPair {
  std::string pub, priv;
};
VapidPair vapid_pair() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  unsigned char pub[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  unsigned char priv[32];
  BN_bn2binpad(d, priv, 32);
  BN_free(d);
  EVP_PKEY_free(k);
  return {codec::base64url(std::string(reinterpret_cast<char*>(pub), len)), codec::base64url(std::string(reinterpret_cast<char*>(priv), 32))};
}

bool verify_es256(const std::string& input, const std::string& raw_sig, const std::string& pub) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* key = key_from(nullptr, &pub);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  return ok;
}

TEST(WebPush, VapidTokenIsAnEs256JwtForThePushServicesOrigin) {
  const VapidPair keys = vapid_pair();
  auto header = vapid_authorization("https://push.example.net/send/abc?x=1", keys.pub, keys.priv, "mailto:me@example.org", 1'800'000'000);
  ASSERT_TRUE(header) << header.error();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*header, m, std::regex(R"(vapid t=([^.]+)\.([^.]+)\.([^,]+), k=(.+))")));
  EXPECT_EQ(json::parse(*codec::base64url_decode(m[1].str())), json({{"typ", "JWT"}, {"alg", "ES256"}}));
  EXPECT_EQ(json::parse(*codec::base64url_decode(m[2].str())),
            json({{"aud", "https://push.example.net"}, {"exp", 1'800'043'200}, {"sub", "mailto:me@example.org"}}));
  EXPECT_EQ(m[4], keys.pub);
  const std::string sig = *codec::base64url_decode(m[3].str());
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify_es256(m[1].str() + "." + m[2].str(), sig, *codec::base64url_decode(keys.pub)));
  EXPECT_FALSE(verify_es256(m[1].str() + "." + m[1].str(), sig, *codec::base64url_decode(keys.pub)));
  EXPECT_FALSE(vapid_authorization("https://p.example/x", vapid_pair().pub, keys.priv, "mailto:a@b.c", 0));  // not a pair
}

TEST_F(CenterTest, APushReachesThePushServiceEncryptedAndSigned) {
  const auto cert = std::filesystem::path(dir_) / "cert.pem";
  const auto key = std::filesystem::path(dir_) / "key.pem";
  write_self_signed(cert, key);
  FakeEndpoint push(cert.string(), key.string());
  const VapidPair vapid = vapid_pair();
  env.vapid_public_key = vapid.pub;
  env.vapid_private_key = vapid.priv;
  env.transport.ca_bundle = cert.string();
  // The real sender, as the backend wires it.
  make([e = env](const json& s, const Message& m) { return send_web_push(s, m, e); });

  const json sub{{"subscription", {{"endpoint", push.base("https") + "/push/abc"}, {"keys", {{"p256dh", kUaPublic}, {"auth", kAuth}}}}}};
  ASSERT_EQ(center->web_push_subscribe(Mode::live, sub).status, 200);
  settings["live"]["warning_notifications"]["channels"]["web_push"] = json{{"enabled", true}};
  json body{{"mode", "live"}, {"event_key", "live:kill_switch_engaged:notifications"}, {"event_type", "global_kill_switch_engaged"},
            {"severity", "enforcement"}, {"title", "Tarn: enforcement active"}, {"message", "Kill switch is active."},
            {"channels", {"web_push"}}};
  const Reply r = center->dispatch(Mode::live, body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["deliveries"]["web_push"]["status"], "provider_accepted");
  const auto seen = push.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/push/abc");
  EXPECT_EQ(seen[0].header("Content-Encoding"), "aes128gcm");
  EXPECT_EQ(seen[0].header("Urgency"), "high");
  EXPECT_EQ(seen[0].header("Authorization").rfind("vapid t=", 0), 0u);
  auto plain = decrypt(seen[0].body, b64(kUaPrivate), b64(kUaPublic), b64(kAuth));
  ASSERT_TRUE(plain);
  const json payload = json::parse(*plain);
  EXPECT_EQ(payload["title"], "Tarn: enforcement active");
  EXPECT_EQ(payload["severity"], "enforcement");
  EXPECT_EQ(payload["event_key"], "live:kill_switch_engaged:notifications");

  // A subscription the push service has dropped is a failure, not a delivery.
  push.answer(410, "{}");
  body["event_key"] = "another";
  const Reply gone = center->dispatch(Mode::live, body);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body["deliveries"]["web_push"]["status"], "failed");
}

}  // namespace
}  // namespace tarn::backend::alerts::testing
