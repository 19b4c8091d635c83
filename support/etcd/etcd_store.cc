/*
 * Translates store operations into JSON requests for etcd's HTTP gateway and its answers back into
 * results. An operation builds a body with keys and values in base64, sends it through call, which
 * picks the endpoint, and hands the answer to Parse, which turns an error object into an error
 * value. Conditional writes are single transactions, so the server does the comparison and the
 * change as one step. The index of the endpoint that last answered is the only state that changes
 * between calls, and a mutex guards it.
 */
#include "support/etcd/etcd_store.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/http/client.h"

namespace support::etcd {

namespace {

using nlohmann::json;

// Bounds what an answer may hold: a listing of every camera and node fits many times over.
constexpr size_t kMaxAnswer = 16 << 20;

std::string Base64(std::string_view s) {
  // Every started group of 3 bytes takes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8. The NUL
  // that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

support::Result<std::string> Unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return support::Fail("etcd: bad base64 length");
  std::string out(3 * s.size() / 4, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return support::Fail("etcd: bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "YQ==" decodes
  // to n = 3, pad is 2, and one byte, "a", remains.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The key just after every key with prefix (etcd's range_end for a prefix).
std::string PrefixEnd(std::string prefix) {
  // The last byte that can grow is raised and whatever follows it is dropped: "/t/nodes/" becomes
  // "/t/nodes0", and "a\xff" becomes "b". The unsigned view matters, as a signed char would never
  // reach 0xff.
  while (!prefix.empty()) {
    auto& c = reinterpret_cast<unsigned char&>(prefix.back());
    if (c < 0xff) {
      ++c;
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

// etcd's gateway writes 64-bit integers as JSON strings.
int64_t Int(const json& j, const char* name) {
  // A missing field reads as 0 because the gateway may omit fields that hold their default.
  // Malformed text also gives 0, including trailing characters as in "12x", so callers that need a
  // real number must reject 0.
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

// Parses an answer, turning a gateway error object into an error value.
support::Result<json> Parse(const std::string& body) {
  // Without exceptions a syntax error comes back as a discarded value, which the next line turns
  // into an ordinary error.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return support::Fail("etcd: answer is not JSON");
  if (j.contains("error") || j.contains("code")) {
    std::string msg = j.value("message", j.value("error", std::string("unknown error")));
    return support::Fail("etcd: " + msg);
  }
  return j;
}

json PutRequest(const std::string& key, const std::string& value, int64_t lease) {
  json put = {{"key", Base64(key)}, {"value", Base64(value)}};
  // Lease 0 means the key is bound to no lease, so the field is left out.
  if (lease != 0) put["lease"] = std::to_string(lease);
  return put;
}

}  // namespace

EtcdStore::EtcdStore(std::vector<std::string> endpoints, std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), timeout_(timeout) {}

support::Result<std::string> EtcdStore::call(const std::string& path, const std::string& body) {
  if (endpoints_.empty()) return support::Fail("etcd: no endpoints");
  size_t first;
  {
    // The lock covers only the read of next_, not the request, so a slow endpoint does not hold up
    // calls from other threads.
    std::lock_guard lock(mu_);
    first = next_;
  }
  std::string lastError;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    // Starts at the last endpoint that answered and wraps round: with 3 endpoints and first = 2
    // the order is 2, 0, 1.
    size_t at = (first + i) % endpoints_.size();
    auto answer = support::http::Fetch({.Url = endpoints_[at] + path,
                                        .Post = body,
                                        .PostJson = true,
                                        .Timeout = timeout_,
                                        .MaxAnswer = kMaxAnswer});
    if (!answer) {
      lastError = endpoints_[at] + ": " + answer.error().Text();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Any HTTP answer counts as reaching the endpoint, even an error status, so the search ends
      // here and the others are not asked.
      next_ = at;
    }
    if (answer->Status != 200) {
      // The message in the body says more than the status, so the number is reported only when the
      // body parses without an error object.
      auto parsed = Parse(answer->Body);
      if (!parsed) return support::Fail(parsed.error());
      return support::Fail("etcd: status " + std::to_string(answer->Status));
    }
    return std::move(answer->Body);
  }
  return support::Fail("etcd unreachable: " + lastError);
}

support::Result<int64_t> EtcdStore::GrantLease(std::chrono::seconds ttl) {
  auto answer = call("/v3/lease/grant", json{{"TTL", std::to_string(ttl.count())}}.dump());
  if (!answer) return support::Fail(answer.error());
  auto j = Parse(*answer);
  if (!j) return support::Fail(j.error());
  int64_t id = Int(*j, "ID");
  // Callers use 0 for "no lease", so an id of 0 must not be passed on as a granted one.
  if (id == 0) return support::Fail("etcd: lease grant without an id");
  return id;
}

support::Result<int64_t> EtcdStore::KeepAlive(int64_t lease) {
  auto answer = call("/v3/lease/keepalive", json{{"ID", std::to_string(lease)}}.dump());
  if (!answer) return support::Fail(answer.error());
  // The gateway streams keep-alive answers; one request gives one line {"result": {...}}.
  auto line = answer->substr(0, answer->find('\n'));
  auto j = Parse(line);
  if (!j) return support::Fail(j.error());
  auto it = j->find("result");
  if (it == j->end() || !it->is_object()) return support::Fail("etcd: keep-alive without result");
  // The remaining seconds; 0 means the lease no longer exists, which is a successful result here
  // and not an error, so callers must check for it.
  return Int(*it, "TTL");
}

support::Status EtcdStore::Revoke(int64_t lease) {
  auto answer = call("/v3/lease/revoke", json{{"ID", std::to_string(lease)}}.dump());
  if (!answer) return support::Fail(answer.error());
  auto j = Parse(*answer);
  if (!j) return support::Fail(j.error());
  return {};
}

support::Status EtcdStore::Put(const std::string& key, const std::string& value, int64_t lease) {
  auto answer = call("/v3/kv/put", PutRequest(key, value, lease).dump());
  if (!answer) return support::Fail(answer.error());
  auto j = Parse(*answer);
  if (!j) return support::Fail(j.error());
  return {};
}

support::Result<bool> EtcdStore::CreateIfAbsent(const std::string& key, const std::string& value,
                                                int64_t lease) {
  // A create revision of 0 means the key does not exist. Comparing and writing in one transaction
  // lets only one of several competing callers create the key.
  json txn = {
      {"compare", json::array({{{"key", Base64(key)},
                                {"result", "EQUAL"},
                                {"target", "CREATE"},
                                {"create_revision", "0"}}})},
      {"success", json::array({{{"request_put", PutRequest(key, value, lease)}}})},
  };
  auto answer = call("/v3/kv/txn", txn.dump());
  if (!answer) return support::Fail(answer.error());
  auto j = Parse(*answer);
  if (!j) return support::Fail(j.error());
  // A failed comparison may leave "succeeded" out altogether, so a missing field means the key was
  // already there.
  return j->value("succeeded", false);
}

support::Result<bool> EtcdStore::DeleteIfValue(const std::string& key, const std::string& value) {
  // The key goes only while it still holds value, so a caller cannot delete an entry that another
  // has since taken over. An absent key fails the comparison and gives false.
  json txn = {
      {"compare", json::array({{{"key", Base64(key)},
                                {"result", "EQUAL"},
                                {"target", "VALUE"},
                                {"value", Base64(value)}}})},
      {"success", json::array({{{"request_delete_range", {{"key", Base64(key)}}}}})},
  };
  auto answer = call("/v3/kv/txn", txn.dump());
  if (!answer) return support::Fail(answer.error());
  auto j = Parse(*answer);
  if (!j) return support::Fail(j.error());
  return j->value("succeeded", false);
}

support::Result<std::vector<KeyValue>> EtcdStore::List(const std::string& prefix) {
  json range = {{"key", Base64(prefix)}, {"range_end", Base64(PrefixEnd(prefix))}};
  auto answer = call("/v3/kv/range", range.dump());
  if (!answer) return support::Fail(answer.error());
  auto j = Parse(*answer);
  if (!j) return support::Fail(j.error());
  std::vector<KeyValue> out;
  auto kvs = j->find("kvs");
  // A range without matches has no "kvs" field; that is an empty listing, not an error.
  if (kvs == j->end()) return out;
  if (!kvs->is_array()) return support::Fail("etcd: bad range answer");
  for (const auto& kv : *kvs) {
    if (!kv.is_object()) return support::Fail("etcd: bad range answer");
    // An empty value may be omitted from the entry, so the default stands for it. One undecodable
    // entry fails the whole listing, so a partial list is never returned.
    auto key = Unbase64(kv.value("key", std::string()));
    auto value = Unbase64(kv.value("value", std::string()));
    if (!key || !value) return support::Fail("etcd: bad key or value in range answer");
    out.push_back({*key, *value, Int(kv, "lease")});
  }
  return out;
}

support::Result<std::vector<std::string>> ParseEndpoints(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty pieces are skipped, so a trailing comma does no harm, while "," alone ends in the
    // error for no endpoints.
    if (one.empty()) continue;
    if (!one.starts_with("http://") && !one.starts_with("https://")) {
      return support::Fail("cluster endpoint is not an http(s) address: " + std::string(one));
    }
    while (one.ends_with('/')) one.remove_suffix(1);
    // Trailing slashes are gone by now because call appends paths that begin with one.
    out.emplace_back(one);
  }
  if (out.empty()) return support::Fail("cluster: no endpoints given");
  return out;
}

}  // namespace support::etcd
