#pragma once
// A throwaway TLS identity for the loopback stand-ins: a fresh key and a
// self-signed certificate (its own authority) for some names, made at test
// time. Shared by HttpServer and the deploy channel's stand-in.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::testing {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server context for `names` (host names, or IP addresses such as
// 127.0.0.1 and ::1) and the certificate in PEM, for a client to trust.
Result<std::pair<SslCtx, std::string>, std::string> throwaway_tls(const std::vector<std::string>& names);

}  // namespace quelvo::testing
