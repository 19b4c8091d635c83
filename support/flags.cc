/*
 * Parses command lines of the form --name=value or --name value into variables owned by the
 * caller. Registering an option stores a pointer to its variable and records the current value as
 * the default shown in the help. Evaluate adds the built-in switches, runs Parse, which hands each
 * value to set, and turns the result into text and an exit code that HandleCommandLine prints and
 * returns. The variables must outlive the parsing.
 */
#include "support/flags.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace support::flags {
namespace {

// The position gives the power of 1024: K at 0 shifts by 10 bits, T at 3 by 40.
constexpr std::string_view kSizeUnits = "KMGT";

std::string FormatNumber(double v) { return fmt::format("{}", v); }

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used: "12x", " 5" and "+5" are refused, as are empty text and values
  // outside int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseNumber(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "4K" gives shift 10 and 4 << 10 = 4096. Units are upper case only, and a unit without digits is
// refused.
std::optional<uint64_t> ParseSize(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    if (auto unit = kSizeUnits.find(text.back()); unit != std::string_view::npos) {
      shift = 10 * static_cast<int>(unit + 1);
      text.remove_suffix(1);
    }
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Refuses what the shift would push out of 64 bits: for T the largest number is 16777215, so
  // "16777216T" fails.
  if (shift > 0 && v > (UINT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

}  // namespace

// Uses the largest unit that loses nothing, so ParseSize reads the same number back: 1048576 gives
// "1M", 1536 stays "1536". Zero is kept out of the loop, as it divides evenly forever and would
// end as "0T".
std::string FormatSize(uint64_t bytes) {
  int unit = 0;
  while (unit < static_cast<int>(kSizeUnits.size()) && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? std::to_string(bytes) : std::to_string(bytes) + kSizeUnits[unit - 1];
}

Parser::Parser(std::string program, std::string about)
    : program_(std::move(program)), about_(std::move(about)) {}

void Parser::add(Option o) { options_.push_back(std::move(o)); }

// The default is read from *out here, so the variable must be set before it is registered; the
// same holds for Int, Number and Size.
void Parser::Text(std::string name, std::string meta, std::string help, std::string* out) {
  add({std::move(name), std::move(meta), std::move(help), Kind::kText, out, 0, 0, *out});
}

void Parser::Int(std::string name, std::string meta, std::string help, int64_t* out, int64_t min,
                 int64_t max) {
  // The limits share the double fields used by Number; whole numbers up to 2^53 fit them exactly.
  add({std::move(name), std::move(meta), std::move(help), Kind::kInt, out, static_cast<double>(min),
       static_cast<double>(max), std::to_string(*out)});
}

void Parser::Number(std::string name, std::string meta, std::string help, double* out, double min,
                    double max) {
  add({std::move(name), std::move(meta), std::move(help), Kind::kNumber, out, min, max,
       FormatNumber(*out)});
}

void Parser::Switch(std::string name, std::string help, bool* out) {
  // The starting value is not read: the option can only set the variable to true.
  add({std::move(name), "", std::move(help), Kind::kSwitch, out, 0, 0, ""});
}

void Parser::Size(std::string name, std::string meta, std::string help, uint64_t* out) {
  add({std::move(name), std::move(meta), std::move(help), Kind::kSize, out, 0, 0,
       FormatSize(*out)});
}

// o.Kind tells which type o.Out points to, so each cast must match the method that registered it.
// The variable is written only after the value passed its checks.
Status Parser::set(const Option& o, std::string_view value) const {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("option --{}: {}: \"{}\"", o.Name, why, value));
  };
  switch (o.Kind) {
    case Kind::kText:
      *static_cast<std::string*>(o.Out) = std::string(value);
      return {};
    case Kind::kInt: {
      auto v = ParseInt(value);
      if (!v) return bad("not an integer");
      if (static_cast<double>(*v) < o.Min || static_cast<double>(*v) > o.Max) {
        return bad(fmt::format("out of range {}..{}", static_cast<int64_t>(o.Min),
                               static_cast<int64_t>(o.Max)));
      }
      *static_cast<int64_t*>(o.Out) = *v;
      return {};
    }
    case Kind::kNumber: {
      auto v = ParseNumber(value);
      if (!v) return bad("not a number");
      // Written as a negation so that "nan", which from_chars accepts, is refused: every
      // comparison with it is false.
      if (!(*v >= o.Min && *v <= o.Max)) {
        return bad(fmt::format("out of range {}..{}", FormatNumber(o.Min), FormatNumber(o.Max)));
      }
      *static_cast<double*>(o.Out) = *v;
      return {};
    }
    case Kind::kSize: {
      auto v = ParseSize(value);
      if (!v) return bad("not a size (bytes, or a number followed by K, M, G or T)");
      *static_cast<uint64_t*>(o.Out) = *v;
      return {};
    }
    case Kind::kSwitch:
      if (!value.empty()) return bad("takes no value");
      *static_cast<bool*>(o.Out) = true;
      return {};
  }
  return {};
}

// Stops at the first error; options before it have already been stored.
Status Parser::Parse(std::span<const char* const> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) {
      return Fail(fmt::format("unexpected argument \"{}\"", arg));
    }
    arg.remove_prefix(2);
    std::optional<std::string_view> value;
    // Split at the first '=', so "--a=b=c" gives a the value "b=c". "--a=" gives an empty value
    // and does not take the next argument.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const Option* option = nullptr;
    for (const auto& o : options_) {
      // No early exit: of two options with one name the later wins, so the built-in ones Evaluate
      // adds last come first in effect.
      if (o.Name == arg) option = &o;
    }
    if (option == nullptr) return Fail(fmt::format("unknown option --{}", arg));
    if (!value && option->Kind != Kind::kSwitch) {
      if (i + 1 == args.size()) return Fail(fmt::format("option --{} needs a value", arg));
      // The next argument is taken as it is, even when it starts with "--".
      value = args[++i];
    }
    ORV_RETURN_IF_ERROR(set(*option, value.value_or("")));
  }
  return {};
}

std::string Parser::Usage() const {
  std::string text = fmt::format("Usage: {} [OPTION]...\n{}\n\nOptions:\n", program_, about_);
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& o : options_) {
    std::string left = "--" + o.Name + (o.Meta.empty() ? "" : " " + o.Meta);
    std::string right = o.Help;
    if (o.Kind != Kind::kSwitch) right += fmt::format(" (default: {})", o.ShownDefault);
    // The widest left column sets the padding: beside "--verbose" (9), "--port N" (8) gets one
    // more space.
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  for (const auto& [left, right] : rows) {
    text += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
  return text;
}

Outcome Parser::Evaluate(int argc, const char* const* argv, std::string_view version) {
  // Cleared so that an earlier call leaves no trace in this one.
  help_ = version_ = false;
  add({"help", "", "print this text and exit", Kind::kSwitch, &help_, 0, 0, ""});
  add({"version", "", "print the version and exit", Kind::kSwitch, &version_, 0, 0, ""});
  // Skips the program name; an argc of 0 gives an empty span.
  Status st = Parse(std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                                 static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
  Outcome o;
  // An error goes before help, and help before version: "--help --nosuch" ends with code 2.
  if (!st) {
    o = {2, "",
         fmt::format("{}: {}\nTry '{} --help' for more information.\n", program_, st.error().Text(),
                     program_)};
  } else if (help_) {
    o = {0, Usage(), ""};
  } else if (version_) {
    o = {0, fmt::format("{} {}\n", program_, version), ""};
  }
  // Takes the two built-in switches off again, or a second call would list them twice.
  options_.resize(options_.size() - 2);
  return o;
}

std::optional<int> HandleCommandLine(Parser& parser, int argc, const char* const* argv,
                                     std::string_view version) {
  Outcome o = parser.Evaluate(argc, argv, version);
  std::fputs(o.Out.c_str(), stdout);
  std::fputs(o.Err.c_str(), stderr);
  // Pushes the buffered text out now, before the caller acts on the exit code.
  std::fflush(stdout);
  return o.Exit;
}

}  // namespace support::flags
