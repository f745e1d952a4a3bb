/*
 * Makes a P-256 key and a self-signed certificate in memory, and returns a server context holding
 * both, with the certificate as PEM. Once the key exists, errors are kept in failure instead of
 * returned at once, so that one call to done frees the key and certificate on success and failure
 * alike.
 */
#include "throwaway_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quelvo::testing {
namespace {

std::string openssl_error(std::string_view what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

// A fresh P-256 key and a self-signed certificate for `names` (also its own
// authority, so a client trusts it when given it as its CA file).
}  // namespace

Result<std::pair<SslCtx, std::string>, std::string> throwaway_tls(const std::vector<std::string>& names) {
  if (names.empty()) return fail(std::string("a TLS stand-in needs at least one host name"));
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail(openssl_error("key"));
  X509* cert = X509_new();
  auto done = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  std::string failure;
  // The field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit, so the serial fits in eight DER bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  // Starting an hour back tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, subject);
  std::string san;
  for (const auto& n : names) {
    in6_addr v6{};
    in_addr v4{};
    // Clients match an address against IP entries, not DNS ones: localhost and ::1 give
    // DNS:localhost,IP:::1.
    const bool ip = ::inet_pton(AF_INET, n.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, n.c_str(), &v6) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so ext is freed in each round.
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) failure = openssl_error("certificate extension");
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the fields and extensions because the signature covers them.
  if (failure.empty() && X509_sign(cert, key, EVP_sha256()) == 0) failure = openssl_error("signing");
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references, so done may release ours afterwards.
  if (failure.empty() && (!ctx || SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
                          SSL_CTX_use_PrivateKey(ctx.get(), key) != 1))
    failure = openssl_error("server context");
  std::string pem;
  if (failure.empty()) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO and must be copied before it is freed.
    pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  done();
  if (!failure.empty()) return fail(std::move(failure));
  return std::pair{std::move(ctx), std::move(pem)};
}

}  // namespace quelvo::testing
