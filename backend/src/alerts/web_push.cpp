#include "alerts/web_push.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

#include "codec/digest.hpp"
#include "codec/encoding.hpp"

namespace tarn::backend::alerts {

using nlohmann::json;

namespace {

template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// A P-256 key from its parts: a private scalar, a public point, or both.
Pkey ec_key(const std::string* priv, const std::string* pub) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* d = nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  if (priv) {
    d = BN_bin2bn(reinterpret_cast<const unsigned char*>(priv->data()), static_cast<int>(priv->size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  if (pub) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* key = nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  return Pkey(key);
}

std::optional<std::string> public_point(EVP_PKEY* key) {
  unsigned char buf[133];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(buf), len);
}

// The public point of a private scalar (d·G).
std::optional<std::string> point_of(const std::string& priv) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(priv.data()), static_cast<int>(priv.size()), nullptr);
  EC_POINT* p = EC_POINT_new(group);
  std::optional<std::string> out;
  if (group && d && p && EC_POINT_mul(group, p, d, nullptr, nullptr, nullptr) == 1) {
    unsigned char buf[65];
    if (EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) == 65)
      out = std::string(reinterpret_cast<char*>(buf), 65);
  }
  EC_POINT_free(p);
  BN_clear_free(d);
  EC_GROUP_free(group);
  return out;
}

std::optional<std::string> ecdh(EVP_PKEY* mine, EVP_PKEY* theirs) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return std::nullopt;
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string origin_of(const std::string& url) {
  const auto p = url.find("://");
  if (p == std::string::npos) return "";
  const auto end = url.find('/', p + 3);
  return url.substr(0, end);
}

}  // namespace

Result<std::string> encrypt_push_payload(const std::string& plaintext, const std::string& ua_public,
                                         const std::string& auth_secret, std::optional<std::string> as_private,
                                         std::optional<std::string> salt_in) {
  if (ua_public.size() != 65 || ua_public[0] != '\x04') return fail("the subscription key is not a P-256 point");
  if (auth_secret.size() != 16) return fail("the subscription's auth secret is not 16 bytes");
  if (plaintext.size() > 3000) return fail("the push payload is too large");
  Pkey mine;
  std::optional<std::string> as_public;
  if (as_private) {
    as_public = point_of(*as_private);
    if (as_public) mine = ec_key(&*as_private, &*as_public);
  } else {
    mine = Pkey(EVP_EC_gen("P-256"));
    if (mine) as_public = public_point(mine.get());
  }
  Pkey theirs = ec_key(nullptr, &ua_public);
  if (!mine || !as_public || !theirs) return fail("the push keys could not be prepared");
  auto shared = ecdh(mine.get(), theirs.get());
  if (!shared) return fail("the push key agreement failed");
  const std::string salt = salt_in.value_or(random_bytes(16));

  const std::string prk_key = codec::hmac_sha256(auth_secret, *shared);
  const std::string ikm = codec::hmac_sha256(prk_key, std::string("WebPush: info\0", 14) + ua_public + *as_public + '\x01');
  const std::string prk = codec::hmac_sha256(salt, ikm);
  const std::string cek = codec::hmac_sha256(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).substr(0, 16);
  const std::string nonce = codec::hmac_sha256(prk, std::string("Content-Encoding: nonce\0\x01", 25)).substr(0, 12);

  const std::string record = plaintext + '\x02';  // the last (and only) record's delimiter
  std::string sealed(record.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                                    reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                              reinterpret_cast<const unsigned char*>(record.data()), static_cast<int>(record.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(sealed.data()) + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + total) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return fail("the push payload could not be encrypted");
  sealed.resize(static_cast<std::size_t>(total) + 16);
  const std::string rs("\x00\x00\x10\x00", 4);  // record size 4096
  return salt + rs + static_cast<char>(as_public->size()) + *as_public + sealed;
}

Result<std::string> vapid_authorization(const std::string& endpoint, const std::string& public_key_b64,
                                        const std::string& private_key_b64, const std::string& subject, std::int64_t now_s) {
  auto pub = codec::base64url_decode(public_key_b64);
  auto priv = codec::base64url_decode(private_key_b64);
  if (!pub || pub->size() != 65 || !priv || priv->size() != 32) return fail("the VAPID keys are not a P-256 key pair");
  if (point_of(*priv) != *pub) return fail("the VAPID public key does not belong to the private key");
  Pkey key = ec_key(&*priv, &*pub);
  if (!key) return fail("the VAPID key could not be loaded");
  const std::string header = codec::base64url(R"({"typ":"JWT","alg":"ES256"})");
  const std::string claims = codec::base64url(json{{"aud", origin_of(endpoint)}, {"exp", now_s + 12 * 3600}, {"sub", subject}}.dump());
  const std::string input = header + "." + claims;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t der_len = 0;
  std::string der(80, '\0');
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSignUpdate(md, input.data(), input.size()) == 1 &&
            EVP_DigestSignFinal(md, nullptr, &der_len) == 1 && der_len <= der.size() &&
            EVP_DigestSignFinal(md, reinterpret_cast<unsigned char*>(der.data()), &der_len) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return fail("the VAPID token could not be signed");
  // JWS wants r and s as two 32-byte numbers, not the DER sequence the library writes.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) return fail("the VAPID signature could not be read");
  unsigned char rs[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  return "vapid t=" + input + "." + codec::base64url(std::string(reinterpret_cast<char*>(rs), 64)) + ", k=" + codec::base64url(*pub);
}

std::string push_payload(const Message& m) {
  return json{{"title", m.title}, {"message", m.body}, {"body", m.body}, {"event_key", m.event_key},
              {"severity", m.severity}, {"event_type", m.event_type}}
      .dump();
}

OutboundResult send_web_push(const json& subscription, const Message& m, const SenderEnv& env) {
  OutboundResult fail_result;
  const std::string endpoint = subscription.value("endpoint", "");
  const json keys = subscription.value("keys", json::object());
  auto ua = codec::base64url_decode(keys.value("p256dh", ""));
  auto auth = codec::base64url_decode(keys.value("auth", ""));
  if (!usable_web_url(endpoint) || !ua || !auth) {
    fail_result.error = "the subscription is not usable";
    return fail_result;
  }
  Message shown = m;
  if (!m.receipt_code.empty()) shown.body += "\nReceipt code: " + m.receipt_code;
  auto body = encrypt_push_payload(push_payload(shown), *ua, *auth);
  if (!body) {
    fail_result.error = body.error();
    return fail_result;
  }
  auto authorization = vapid_authorization(endpoint, env.vapid_public_key, env.vapid_private_key, env.vapid_subject,
                                           m.occurred_ms / 1000);
  if (!authorization) {
    fail_result.error = authorization.error();
    return fail_result;
  }
  OutboundRequest req;
  req.url = endpoint;
  req.body = *body;
  req.headers = {"Content-Type: application/octet-stream", "Content-Encoding: aes128gcm", "TTL: 86400",
                 std::string("Urgency: ") + (m.severity == "warning" || m.severity == "test" ? "normal" : "high"),
                 "Authorization: " + *authorization};
  return perform_http(req, env.transport);
}

}  // namespace tarn::backend::alerts
