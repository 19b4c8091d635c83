/*
 * Plays the client side of the live stream for tests and judges what was received. A Viewer sends
 * one GET when built, its read calls append everything that arrives to one raw buffer, and the
 * accessors parse that buffer afresh each time, so they also work on a stream that is still
 * running. The free functions take the body with its chunk framing removed and check its boxes, or
 * hand a saved file to ffmpeg.
 */
#include "writer/internal/live/live_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "media/mp4/box_reader_testing.h"
#include "support/testing/subprocess.h"

namespace writer::live::test {

using namespace std::chrono_literals;

Viewer::Viewer(int port, const std::string& path, int rcvbuf) {
  fd_ = support::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Has to come before connect, because TCP settles the window scaling during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT and not ASSERT, since ASSERT returns from the function and a constructor does not allow
  // that.
  EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
}

// Keeps collecting until the time is up or the server closes; it does not return at the first
// data. A caller that wants a quick answer must pass a short time.
bool Viewer::Read(std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout ends this call but leaves the viewer open, so a later Read can go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed.
    if (n <= 0)
      closed_ = true;
    else
      raw_.append(buf, static_cast<size_t>(n));
  }
  return !closed_;
}

void Viewer::ReadToClose() {
  for (int i = 0; i < 100 && Read(100ms); ++i) {
  }
}

// In "HTTP/1.1 200 OK" the code stands at offset 9. Until more than 12 bytes have come the answer
// is 0.
int Viewer::Status() const { return raw_.size() > 12 ? std::stoi(raw_.substr(9, 3)) : 0; }

std::string Viewer::Head() const { return raw_.substr(0, raw_.find("\r\n\r\n") + 4); }

std::vector<uint8_t> Viewer::Body(bool* complete) const {
  std::vector<uint8_t> out;
  size_t pos = raw_.find("\r\n\r\n");
  if (complete) *complete = false;
  if (pos == std::string::npos) return out;
  pos += 4;
  for (;;) {
    size_t eol = raw_.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(raw_.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) {
      if (complete) *complete = true;
      break;
    }
    // The last chunk may have come only in part; what is there is kept and the loop ends.
    size_t take = std::min(n, raw_.size() - (eol + 2));
    out.insert(out.end(), raw_.begin() + static_cast<long>(eol + 2),
               raw_.begin() + static_cast<long>(eol + 2 + take));
    if (take < n) break;
    // Skips the data and the CRLF behind it. With "1f" at offset 100, eol is 102, the 31 data
    // bytes begin at 104 and the next size line at 137.
    pos = eol + 2 + n + 2;
  }
  return out;
}

Fragments Inspect(const std::vector<uint8_t>& body) {
  Fragments f;
  mp4::test::Tree t = mp4::test::ReadBoxes(body);
  f.Error = t.Error;
  const auto& top = t.Root.Children;
  f.InitFirst = top.size() >= 2 && top[0].Type == "ftyp" && top[1].Type == "moov";
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].Type != "moof") continue;
    if (f.Count == 0) {
      // trun (8.8.8): version and flags, sample count, then the optional fields by flag.
      if (const mp4::test::Box* trun = top[i].Find("traf/trun")) {
        mp4::test::Cursor c(trun->Body);
        auto [version, flags] = c.Full();
        c.U32();
        if (flags & 0x1) c.U32();  // data offset
        if (flags & 0x4) c.U32();  // first sample flags
        // Optional fields follow in a fixed order, so those present before the sample flags must
        // be read past to reach them.
        if (flags & 0x100) c.U32();
        if (flags & 0x200) c.U32();
        uint32_t sampleFlags = (flags & 0x400) ? c.U32() : 0;
        f.FirstSync = (sampleFlags & 0x10000) == 0;  // sample_is_non_sync_sample clear
      }
    }
    ++f.Count;
    if (i > 0 && top[i - 1].Type == "prft") ++f.WithPrft;
  }
  return f;
}

std::vector<uint8_t> WholeBoxes(const std::vector<uint8_t>& body) {
  size_t pos = 0;
  while (pos + 8 <= body.size()) {
    uint64_t size = (uint64_t{body[pos]} << 24) | (uint64_t{body[pos + 1]} << 16) |
                    (uint64_t{body[pos + 2]} << 8) | body[pos + 3];
    // Sizes below 8 stop the walk, among them the special values 0 and 1. With boxes of 24, 60 and
    // 40 in 100 bytes, the third would end at 124, so 84 bytes are kept.
    if (size < 8 || pos + size > body.size()) break;
    pos += size;
  }
  return std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(pos));
}

std::string FfmpegErrors(const std::string& path) {
  std::string out = path + ".log";
  std::string cmd = "ffmpeg -nostdin -v error -i " + path + " -f null - >" + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = support::test::ReadFile(out);
  // The exit status is put in front, so a failure without any message still differs from the empty
  // string that means success.
  return rc == 0 ? text : "exit " + std::to_string(rc) + ": " + text;
}

void Save(const std::vector<uint8_t>& body, const std::string& path) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

}  // namespace writer::live::test
