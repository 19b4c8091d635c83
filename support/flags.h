// Command-line options of the programs: "--name value" or "--name=value". Every option has a
// default, so a program started without arguments runs as it always did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::flags {

struct Outcome {
  std::optional<int> Exit;  // the exit status when the program must end now
  std::string Out;          // what goes to standard output
  std::string Err;          // what goes to standard error
};

class Parser {
 public:
  // program names the program in the usage text; about says in a line what it does.
  Parser(std::string program, std::string about);

  // Each option writes its value to *out, which holds the default until then and must outlive
  // Parse. meta names the value in the usage text ("PATH", "N").
  void Text(std::string name, std::string meta, std::string help, std::string* out);
  // An integer within [min, max].
  void Int(std::string name, std::string meta, std::string help, int64_t* out, int64_t min,
           int64_t max);
  // A decimal number within [min, max].
  void Number(std::string name, std::string meta, std::string help, double* out, double min,
              double max);
  // An option without a value: given, it sets *out to true.
  void Switch(std::string name, std::string help, bool* out);
  // A size in bytes, optionally followed by K, M, G or T (powers of 1024).
  void Size(std::string name, std::string meta, std::string help, uint64_t* out);

  // args are the arguments after the program name. Fails on an unknown option, a missing or bad
  // value, or an argument that is not an option.
  Status Parse(std::span<const char* const> args);

  // Parse with --help and --version added: the usage (--help) or "<program> <version>"
  // (--version) to print and exit status 0; the error and a hint, status 2; or no exit status
  // when the program should run.
  Outcome Evaluate(int argc, const char* const* argv, std::string_view version);

  std::string Usage() const;

 private:
  enum class Kind { kText, kInt, kNumber, kSize, kSwitch };
  struct Option {
    std::string Name;
    std::string Meta;
    std::string Help;
    Parser::Kind Kind;
    void* Out;
    double Min = 0;
    double Max = 0;
    std::string ShownDefault;
  };
  void add(Option o);
  Status set(const Option& o, std::string_view value) const;

  std::string program_;
  std::string about_;
  std::vector<Option> options_;
  bool help_ = false;
  bool version_ = false;
};

// Evaluate, with its texts printed; the exit status when the program must end now.
std::optional<int> HandleCommandLine(Parser& parser, int argc, const char* const* argv,
                                     std::string_view version);

// A size in the form Size options read: "1G", "512M", "100".
std::string FormatSize(uint64_t bytes);

}  // namespace support::flags
