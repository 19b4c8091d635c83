/*
 * Turns WWW-Authenticate values into challenges, picks one and builds the Authorization values
 * that answer it. Header text goes through splitItems into parseChallenges, which groups the items
 * and drops what cannot be answered; ChooseChallenge ranks the rest. An Authenticator then holds
 * the chosen challenge and hashes through DigestResponse. Its request count nc_ changes with every
 * qop answer, so requests answering the same nonce should share one Authenticator.
 */
#include "media/rtsp/auth.h"

#include <openssl/evp.h>

#include <cstdio>
#include <random>

#include "media/rtsp/base64.h"
#include "media/rtsp/message.h"

namespace rtsp {
namespace {

// Gives 32 hex digits for MD5 and 64 for SHA-256. The lower case matters, since DigestResponse
// hashes this text again.
std::string digestHex(DigestAlgorithm algorithm, std::string_view data) {
  const EVP_MD* md = algorithm == DigestAlgorithm::SHA256 ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return HexEncode(out, size);
}

// The generator is per thread, so it needs no lock and is seeded once in each. Eight random bytes
// become 16 hex digits.
std::string randomNonce() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t v = rng();
  return HexEncode(reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

// One comma-separated item: "key=value", "key=\"quoted\"", or a scheme token that opens a new
// challenge, possibly followed by its first parameter ("Digest realm=...").
struct Item {
  // Empty for a plain parameter. An item may have both a scheme and its first key.
  std::string Scheme;
  std::string Key;
  std::string Value;
};

// Digest realm="a, b", stale=TRUE, Basic realm="r" gives three items: Digest with realm, stale
// alone, Basic with realm. Each pass consumes at least one character, so malformed text still ends
// the loop.
std::vector<Item> splitItems(std::string_view s) {
  std::vector<Item> items;
  size_t i = 0;
  // Commas count as space here, so empty list elements vanish and ",,," gives no items.
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  };
  for (skipSpace(); i < s.size(); skipSpace()) {
    Item item;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != ',') ++i;
    std::string_view word = s.substr(start, i - start);
    // A word without '=' after it is a scheme; the next word decides whether a first parameter
    // belongs to it.
    if (i >= s.size() || s[i] != '=') {
      item.Scheme = std::string(word);
      while (i < s.size() && s[i] == ' ') ++i;
      start = i;
      while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != ',') ++i;
      word = s.substr(start, i - start);
      if (i >= s.size() || s[i] != '=') {
        // Rewinding lets the main loop read the token again as a scheme: "Negotiate abc" gives two
        // items with only a scheme.
        if (!word.empty()) i = start;  // a bare token: the next scheme
        items.push_back(std::move(item));
        continue;
      }
    }
    item.Key = std::string(word);
    ++i;  // '='
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // Drops the backslash and keeps the character after it, so an escaped quote does not end
        // the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item.Value += s[i++];
      }
      // Steps over the closing quote; an unterminated value has already run to the end of the
      // text.
      if (i < s.size()) ++i;
    } else {
      start = i;
      while (i < s.size() && s[i] != ',') ++i;
      item.Value = std::string(TrimSpace(s.substr(start, i - start)));
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Basic is exempt because its answer echoes nothing from the challenge.
bool unsafe(const Challenge& c) {
  return c.Scheme == AuthScheme::Digest &&
         (hasControl(c.Realm) || hasControl(c.Nonce) || hasControl(c.Opaque));
}

// A value echoed inside a quoted-string (RFC 9110 section 5.6.4).
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // a"b becomes "a\"b", the reverse of the unescaping in splitItems.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Sets refused when a challenge was dropped for its control characters, so the caller can tell
// that from nothing being offered.
std::vector<Challenge> parseChallenges(const std::vector<std::string_view>& values, bool& refused) {
  std::vector<Challenge> out;
  for (std::string_view value : values) {
    Challenge current;
    bool have = false;
    bool usable = false;
    // Clearing have means a challenge is stored at most once, however often this runs.
    auto flush = [&] {
      if (have && usable) out.push_back(current);
      have = false;
    };
    for (Item& item : splitItems(value)) {
      if (!item.Scheme.empty()) {
        flush();
        current = Challenge{};
        have = true;
        usable = true;
        if (EqualFold(item.Scheme, "Basic")) {
          current.Scheme = AuthScheme::Basic;
        } else if (EqualFold(item.Scheme, "Digest")) {
          current.Scheme = AuthScheme::Digest;
        } else {
          usable = false;
        }
      }
      // Parameters before the first scheme have no challenge to join. Below, a repeated key
      // overwrites the earlier value.
      if (!have || item.Key.empty()) continue;
      if (EqualFold(item.Key, "realm")) {
        current.Realm = item.Value;
      } else if (EqualFold(item.Key, "nonce")) {
        current.Nonce = item.Value;
      } else if (EqualFold(item.Key, "opaque")) {
        current.Opaque = item.Value;
      } else if (EqualFold(item.Key, "stale")) {
        current.Stale = EqualFold(item.Value, "true");
      } else if (EqualFold(item.Key, "algorithm")) {
        if (EqualFold(item.Value, "MD5")) {
          current.Algorithm = DigestAlgorithm::MD5;
        } else if (EqualFold(item.Value, "SHA-256")) {
          current.Algorithm = DigestAlgorithm::SHA256;
        } else {
          // Condemns the whole challenge; its later parameters are still read, then discarded by
          // flush.
          usable = false;  // MD5-sess, SHA-512-256 and the like
        }
      } else if (EqualFold(item.Key, "qop")) {
        for (std::string_view q : ParsePublicHeader(item.Value)) {
          if (EqualFold(q, "auth")) current.QopAuth = true;
        }
      }
    }
    flush();
  }
  // A digest cannot be computed without a nonce. Running this first keeps such challenges from
  // counting as refused.
  std::erase_if(
      out, [](const Challenge& c) { return c.Scheme == AuthScheme::Digest && c.Nonce.empty(); });
  refused = std::erase_if(out, unsafe) > 0;
  return out;
}

}  // namespace

std::vector<Challenge> ParseChallenges(const std::vector<std::string_view>& values) {
  bool refused = false;
  return parseChallenges(values, refused);
}

// Built on first use and shared, so callers can test an error against it with Is.
const support::Error& ErrUnsafeChallenge() {
  static const support::Error e("authentication challenge with control characters refused");
  return e;
}

support::Result<Challenge> ChooseChallenge(const std::vector<std::string_view>& values) {
  bool refused = false;
  auto all = parseChallenges(values, refused);
  auto rank = [](const Challenge& c) {
    if (c.Scheme == AuthScheme::Basic) return 0;
    return c.Algorithm == DigestAlgorithm::SHA256 ? 2 : 1;
  };
  const Challenge* best = nullptr;
  for (const Challenge& c : all) {
    // Strictly greater, so the first offered wins among equals.
    if (best == nullptr || rank(c) > rank(*best)) best = &c;
  }
  if (best == nullptr && refused) return support::Fail(ErrUnsafeChallenge());
  if (best == nullptr) return support::Fail("no supported authentication method offered");
  // Returns a copy, as best points into the local vector.
  return *best;
}

// Hashes HA1:nonce:nc:cnonce:qop:HA2, where HA1 covers user, realm and password and HA2 method and
// uri. nc is hashed as text, so it must be the same eight digits that the header carries.
std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce,
                           std::string_view qop) {
  std::string a1 = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  std::string ha1 = digestHex(algorithm, a1);
  std::string ha2 = digestHex(algorithm, std::string(method) + ":" + std::string(uri));
  // Here nc and cnonce are ignored.
  if (qop.empty()) return digestHex(algorithm, ha1 + ":" + std::string(nonce) + ":" + ha2);
  return digestHex(algorithm, ha1 + ":" + std::string(nonce) + ":" + std::string(nc) + ":" +
                                  std::string(cnonce) + ":" + std::string(qop) + ":" + ha2);
}

// An empty cnonce source falls back to randomNonce; passing one makes the output repeatable.
Authenticator::Authenticator(std::string user, std::string password, Challenge challenge,
                             NonceSource cnonce)
    : user_(std::move(user)),
      password_(std::move(password)),
      challenge_(std::move(challenge)),
      cnonce_(cnonce ? std::move(cnonce) : NonceSource(randomNonce)) {}

// A Digest value covers the method and uri, so it fits only that request; a Basic value is the
// same for all.
std::string Authenticator::Authorization(std::string_view method, std::string_view uri) {
  if (challenge_.Scheme == AuthScheme::Basic) {
    return "Basic " + Base64Encode(user_ + ":" + password_);
  }
  std::string alg = challenge_.Algorithm == DigestAlgorithm::SHA256 ? "SHA-256" : "MD5";
  std::string out = "Digest username=" + quoted(user_) + ", realm=" + quoted(challenge_.Realm) +
                    ", nonce=" + quoted(challenge_.Nonce) + ", uri=" + quoted(uri);
  if (challenge_.QopAuth) {
    // Eight hex digits and the terminator, enough for any 32-bit count.
    char nc[9];
    // Incremented before use, so the first request sends 00000001.
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    // Fetched once, because the hash and the header must carry the same value.
    std::string cnonce = cnonce_();
    // The hash takes the raw user and realm; only the header text is escaped.
    out += ", response=\"" +
           DigestResponse(challenge_.Algorithm, user_, challenge_.Realm, password_, method, uri,
                          challenge_.Nonce, nc, cnonce, "auth") +
           "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  } else {
    out += ", response=\"" +
           DigestResponse(challenge_.Algorithm, user_, challenge_.Realm, password_, method, uri,
                          challenge_.Nonce, "", "", "") +
           "\"";
  }
  out += ", algorithm=" + alg;
  if (!challenge_.Opaque.empty()) out += ", opaque=" + quoted(challenge_.Opaque);
  return out;
}

}  // namespace rtsp
