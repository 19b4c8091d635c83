// Client side of HTTP authentication as RTSP uses it: Basic (RFC 7617) and Digest with MD5 or
// SHA-256 and qop=auth (RFC 7616, compatible with RFC 2617 servers that send no qop).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace rtsp {

enum class AuthScheme { Basic, Digest };
enum class DigestAlgorithm { MD5, SHA256 };

struct Challenge {
  AuthScheme Scheme = AuthScheme::Basic;
  std::string Realm;
  std::string Nonce;
  std::string Opaque;
  DigestAlgorithm Algorithm = DigestAlgorithm::MD5;
  bool QopAuth = false;  // the server offered qop "auth"
  bool Stale = false;
};

// Parses the challenges of every WWW-Authenticate value; one value may hold several.
// Challenges of schemes or algorithms this client cannot answer are left out, and so are Digest
// challenges whose realm, nonce or opaque hold a control character: those values are echoed in
// our Authorization header, where a CR or LF would end it and begin a header of the server's.
std::vector<Challenge> ParseChallenges(const std::vector<std::string_view>& values);

// The error of ChooseChallenge when only challenges with control characters were offered.
const support::Error& ErrUnsafeChallenge();

// The strongest challenge: Digest SHA-256, then Digest MD5, then Basic.
[[nodiscard]] support::Result<Challenge> ChooseChallenge(
    const std::vector<std::string_view>& values);

// The "response" value of RFC 7616 section 3.4.1; qop empty means the RFC 2069 form.
std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce,
                           std::string_view qop);

// Makes Authorization values for one challenge; counts nc across requests (RFC 7616 3.4).
class Authenticator {
 public:
  using NonceSource = std::function<std::string()>;
  Authenticator(std::string user, std::string password, Challenge challenge,
                NonceSource cnonce = {});
  std::string Authorization(std::string_view method, std::string_view uri);

 private:
  std::string user_;
  std::string password_;
  Challenge challenge_;
  NonceSource cnonce_;
  uint32_t nc_ = 0;
};

}  // namespace rtsp
